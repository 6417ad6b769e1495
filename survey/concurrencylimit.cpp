#include "survey/concurrencylimit.h"

#include <algorithm>

ConcurrencyLimit::ConcurrencyLimit(int ceiling) : maximum(std::max(1, ceiling)), limit(maximum) {}

void ConcurrencyLimit::rateLimited()
{
    limit = std::max(1, limit / 2);
    successesInRow = 0;
}

void ConcurrencyLimit::succeeded()
{
    if (limit >= maximum)
        return;
    if (++successesInRow >= successesToRaise) {
        ++limit;
        successesInRow = 0;
    }
}
