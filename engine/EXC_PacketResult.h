// Filling and dumping packet result records.
#pragma once

#include "../include/EXC_HPRC.h"

// Log names of the selector codes and of the two results that reach the
// binding; "unknown" for any other value.
const char* EXC_HPRCModName(i32 iMod);
const char* EXC_HPRCDstName(i32 iDst);
const char* EXC_HPRCResultName(int iRC);

// Every filler appends through this: it writes the operation at index
// iNumOperations and counts it, or refuses and logs when the record is full.
[[nodiscard]] int EXC_HPRCAppendOperation(HPRC* phprc, const SPRC* psprc);

void EXC_HPRCLogDebug(int iLevel, int iRC, const HPRC* phprc);
void EXC_SPRCLogDebug(int iLevel, const SPRC* psprc);
