// Memory for the units above the runtime, which never call the kernel's
// allocator themselves: plain blocks taken without sleeping, and the
// reserve of affinity bucket blocks (PateTable in the executor record).
#pragma once

#include <cstddef>

#include "../include/EXC_Executor.h"

// A block of n bytes taken without sleeping (any context), or null.
[[nodiscard]] void* EXC_Alloc(std::size_t n);
// Gives back a block from EXC_Alloc or EXC_GetPate; null is ignored.
void EXC_Free(const void* p);

// Refills the block reserve up to its 40 slots; the first failed
// allocation ends the refill.
void EXC_FillPateTable();
// A block from the reserve (last in, first out), else a fresh one, else
// null. The block belongs to the caller, who gives it back with EXC_Free.
[[nodiscard]] void* EXC_GetPate();
// Frees the blocks still in the reserve (teardown).
void EXC_EFreePateTable(EXC_Executor* pe);
