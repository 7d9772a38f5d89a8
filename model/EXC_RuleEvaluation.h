// Rule evaluation against a packet and its parsed request, the server-set
// choosers, and the small text functions they share with the request parser
// and the proxy.
#pragma once

#include "../include/EXC_CDHTTP.h"
#include "../runtime/EXC_IPDataPacket.h"
#include "EXC_ModelTypes.h"

// Everything here runs inside the rule walk with lockExecutor held.

// Non-zero when the rule applies; *ppss then holds the set to choose from.
// Read *ppss only after a non-zero result. pcd may be null.
u8 EXC_RIsSatisfied(EXC_Rule* prule, IPDP* pipdp, EXC_ServerSet** ppss, u8 bGre, EXC_CDHTTP* pcd);

// Choosers: 1 and *ppserver, or 0. A packet with bGre 1 never gets a remote
// server.
u8 EXC_SSChooseServerRoundRobin(EXC_ServerSet* pss, EXC_Server** ppserver, u8 bGre);
u8 EXC_SSChooseServerURI(EXC_ServerSet* pss, EXC_Server** ppserver, EXC_CDHTTP* pcd, u8 bGre);
u8 EXC_SSChooseServerJSessionID(EXC_Rule* prule, EXC_Server** ppserver, EXC_CDHTTP* pcd, u8 bGre);
u8 EXC_SSChooseServerPassiveCookie(EXC_Rule* prule, EXC_Server** ppserver, const char* pszCookieName,
                                   EXC_CDHTTP* pcd, u8 bGre);
u8 EXC_SSChooseServerFirstUp(EXC_ServerSet* pss, EXC_Server** ppserver, u8 bGre);

// The path of a URI, absolute forms reduced to their path; returns its length.
i32 EXC_FindURI(const char* pcURI, const char** ppcPath, i32 iLength);
u32 EXC_ulRotateLeft(u32 x, u32 k);
u32 EXC_ulHashURI(const char* pcText, i32 iLength);

int EXC_tolower(int c);
// ASCII case-insensitive compare of n bytes: 0 equal, -1 otherwise (also
// when either string ends before n).
int EXC_strncasecmp(const char* a, const char* b, i32 n);
// Bytes before the first NUL, CR or LF, at most ulMax (the field's size).
i32 EXC_strlen(const char* s, u32 ulMax);
// Index of the first occurrence of the needle in the haystack; -1 absent,
// -2 bad arguments (null, or a length below 1).
i32 EXC_contains(const char* pcNeedle, const char* pcHaystack, i32 iNeedleLength, i32 iHaystackLength);
i32 EXC_contains_caseinsensitive(const char* pcNeedle, const char* pcHaystack, i32 iNeedleLength,
                                 i32 iHaystackLength);
