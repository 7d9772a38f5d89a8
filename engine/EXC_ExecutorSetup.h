// Setting up the executor record: its compiled-in defaults and its lock
// records with their order.
#pragma once

#include "../include/EXC_Executor.h"

// Points every lock record at its own lock and names it for the order checker.
void EXC_EInitLocks(EXC_Executor* pe);
// The settings and counters with their compiled-in defaults.
void EXC_ESetDefaults(EXC_Executor* pe);
// The lock order the module keeps; installed in the stand-in's checker.
int EXC_ELockOrderRule(const int* held, int nHeld, int wanted);

