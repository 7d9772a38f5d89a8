// Filling and dumping packet result records.
#pragma once

#include "../include/EXC_HPRC.h"

// Log names of the selector codes and of the two results that reach the
// binding; "unknown" for any other value.
const char* EXC_HPRCModName(i32 iMod);
const char* EXC_HPRCDstName(i32 iDst);
const char* EXC_HPRCResultName(int iRC);

// Appends a copy of a built operation: at index iNumOperations, counted, or
// refused and logged when the record is full.
[[nodiscard]] int EXC_HPRCAppendOperation(HPRC* phprc, const SPRC* psprc);

// The log line of a refused append.
void EXC_HPRCLogRefused(i32 iNumOperations, i32 iMod, i32 iDst);

// The append for fillers that write the operation in place: the slot at
// iNumOperations, zeroed, with iMod and iDst set and counted; or null when
// the record is full, after the same log line as EXC_HPRCAppendOperation.
// The one bound check of the record is here.
[[nodiscard]] inline SPRC* EXC_HPRCAppendSlot(HPRC* phprc, i32 iMod, i32 iDst) {
    const i32 n = phprc->iNumOperations;
    if (n < 0 || n >= EXC_HPRC_MAX_OPERATIONS) [[unlikely]] {
        EXC_HPRCLogRefused(n, iMod, iDst);
        return nullptr;
    }
    SPRC* ps = &phprc->sprc[n];
    *ps = SPRC{};
    ps->iMod = iMod;
    ps->iDst = iDst;
    phprc->iNumOperations = n + 1;
    return ps;
}

void EXC_HPRCLogDebug(int iLevel, int iRC, const HPRC* phprc);
void EXC_SPRCLogDebug(int iLevel, const SPRC* psprc);
