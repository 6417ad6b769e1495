#pragma once

// Test mode is on while TOLVANE_TEST_MODE is set, whatever its value. It is
// asked at every point of use, so a test may switch it on and off.
bool isTestMode();
