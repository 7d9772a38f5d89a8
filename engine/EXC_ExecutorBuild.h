// The steps that build and release the executor's parts. Start-up runs them
// in its fixed order; tests build machines with the same functions.
#pragma once

#include "../include/EXC_Executor.h"

// The eleven pools with their compiled-in sizes. 0, or -12 after freeing
// every pool when one cannot be built.
[[nodiscard]] int EXC_EInitPools(EXC_Executor* pe, u32 ulConnectionChunks);
void EXC_EFreePools(EXC_Executor* pe);

// Element sizes of the pools whose object kinds are not built yet.
constexpr u32 EXC_POOL_PENDING_ELEMENT_SIZE = 512;
