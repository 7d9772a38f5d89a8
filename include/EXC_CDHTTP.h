// One parsed HTTP request head, read by the rules and the set choosers.
// Every text is a pointer with a length and is never NUL-terminated; a text
// lies in a buffered packet or in the module's request buffer and is valid
// only for the choice it was parsed for.
#pragma once

#include "EXC_Types.h"

// The request line counts 3 texts and each header 2; the parser stops at
// this many.
constexpr int EXC_CD_MAX_TEXTS = 200;
constexpr int EXC_CD_MAX_HEADERS = 200;

// The module's request buffer: the room for the tokens of one parse that
// span packets.
constexpr std::size_t EXC_CD_BIG_BUFFER_SIZE = 65536;

struct EXC_CDHTTP {
    char* pcMethod;
    u32 ulMethodLength;
    char* pcURI;
    u32 ulURILength;
    char* pcVersion;
    u32 ulVersionLength;
    char* pcHost;  // null and 0 without a Host header
    u32 ulHostLength;
    i32 iNumHeaders;
    char* apcHeaderName[EXC_CD_MAX_HEADERS];
    u32 aulHeaderNameLength[EXC_CD_MAX_HEADERS];
    char* apcHeaderValue[EXC_CD_MAX_HEADERS];
    u32 aulHeaderValueLength[EXC_CD_MAX_HEADERS];
};

// The headers recorded, bounded by the arrays whatever the count says.
inline int EXC_CDHeaderCount(const EXC_CDHTTP* pcd) {
    const i32 n = pcd->iNumHeaders;
    return n < 0 ? 0 : (n > EXC_CD_MAX_HEADERS ? EXC_CD_MAX_HEADERS : n);
}
