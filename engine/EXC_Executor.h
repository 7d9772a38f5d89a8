// Executor record: compiled-in defaults, the lock records with their order,
// and the reserve of affinity bucket blocks.
#pragma once

#include "../include/EXC_Executor.h"
#include "../include/EXC_Module.h"

// Points every lock record at its own lock and names it for the order checker.
void EXC_EInitLocks(EXC_Executor* pe);
// Stores the compiled-in defaults (the record is zero before).
void EXC_ESetDefaults(EXC_Executor* pe);
// The lock order the module keeps; installed in the stand-in's checker.
int EXC_ELockOrderRule(const int* held, int nHeld, int wanted);

// Refills the block reserve up to its 40 slots.
void prv_EXC_FillPateTable();
// A block from the reserve (last in, first out), else a fresh one, else null.
[[nodiscard]] void* EXC_GetPate();
// Frees the blocks still in the reserve (teardown).
void EXC_EFreePateTable(EXC_Executor* pe);
