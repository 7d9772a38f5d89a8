// Helpers for settings records: set flags and fixed-size text fields.
#pragma once

#include <cstddef>
#include <cstring>

#include "EXC_Bytes.h"
#include "EXC_Types.h"

// True when the set flag at offFlag asks for its field. The flag is cleared:
// the caller applies the field whatever it holds.
inline bool EXC_TakeSetFlag(u8* puc, std::size_t offFlag) {
    if (EXC_Ld8(puc, offFlag) == 0) return false;
    EXC_St8(puc, offFlag, 0);
    return true;
}

// Copies a text into a field of ulSize bytes up to its terminator and
// zero-fills the rest; a text that fills the field keeps no terminator, and
// no text gives an empty field.
inline void EXC_CopyTextField(void* pDst, const char* pszSrc, std::size_t ulSize) {
    u8* pucDst = static_cast<u8*>(pDst);
    const std::size_t n = pszSrc != nullptr ? strnlen(pszSrc, ulSize) : 0;
    if (n != 0) std::memcpy(pucDst, pszSrc, n);
    std::memset(pucDst + n, 0, ulSize - n);
}
