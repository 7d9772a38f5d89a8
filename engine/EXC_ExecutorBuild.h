// Start-up and teardown of the executor record.
#pragma once

#include "../include/EXC_Executor.h"

// Record-pool chunks the build makes (177 records each).
constexpr u32 EXC_RECORD_CHUNKS_AT_LOAD = 400;

// Builds the executor of the current machine; peTheVXExecutor and the
// other global pointers are set before. 0, or the pool code (-16, -17) of
// the first pool or element not obtained; every pool is then released. A
// log that cannot be had leaves the log off without failing the build.
[[nodiscard]] int EXC_EInit(EXC_Executor* pe);
// The same build with another number of record chunks (tests, which
// rarely need 400).
[[nodiscard]] int EXC_EInitWithRecordChunks(EXC_Executor* pe, u32 ulRecordChunks);
// Releases what EXC_EInit obtained, after the handlers, the hook and the
// timer are gone. The record itself stays readable.
void EXC_EDelete(EXC_Executor* pe);
