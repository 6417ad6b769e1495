/*
 * Looks the variable up afresh at each call, caching nothing.
 */
#include "app/testmode.h"

#include <QtGlobal>

bool isTestMode()
{
    return qEnvironmentVariableIsSet("TOLVANE_TEST_MODE");
}
