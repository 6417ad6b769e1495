#pragma once

// How many requests of a run may be in flight: lowered when the service says
// it gets too many, raised again step by step while it answers, never above
// the chosen number.
class ConcurrencyLimit
{
public:
    explicit ConcurrencyLimit(int ceiling);

    // Successes in a row after which the limit rises by one.
    static constexpr int successesToRaise = 10;

    int current() const { return limit; }
    int ceiling() const { return maximum; }

    // A 429: halve, at least 1.
    void rateLimited();
    void succeeded();

private:
    int maximum;
    int limit;
    int successesInRow = 0;
};
