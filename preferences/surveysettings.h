#pragma once

// The survey settings as stored, each brought into its range (the default
// when missing or not a number).
int parallelRequestsSetting();
int requestTimeoutSecondsSetting();
