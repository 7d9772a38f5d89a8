#include "EXC_RuleEvaluation.h"

#include <cassert>
#include <cstring>

#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_Time.h"
#include "EXC_PatternNode.h"
#include "EXC_Port.h"
#include "EXC_ServerSet.h"

namespace {

// Limits the ids gathered from the URI and all Cookie headers together; later ids are ignored, so
// the list can live on the stack.
constexpr int kMaxCloneIds = 64;
constexpr char kCookie[] = "Cookie";
constexpr i32 kCookieLength = 6;
constexpr char kJSessionId[] = "jsessionid=";
constexpr i32 kJSessionIdLength = 11;

// The entries point into the request text and have no terminator of their own. They hold only
// while the request buffer does, and must be read with iLength.
struct CloneIdList {
    u32 ulCount;
    struct {
        const char* pc;
        i32 iLength;
    } aEntry[kMaxCloneIds];
};

// The length is compared first, so a longer name such as "Cookie2" fails without its text being
// read.
bool prv_IsCookieHeader(const EXC_CDHTTP* pcd, int i) {
    return pcd->aulHeaderNameLength[i] == static_cast<u32>(kCookieLength) &&
           EXC_strncasecmp(pcd->apcHeaderName[i], kCookie, kCookieLength) == 0;
}

// A packet that arrived by wide-area GRE is never given a remote server.
// Any non-zero bGre counts as GRE, so that the round robin's give-up and its
// test of each server always agree and the search ends.
bool prv_AllowedForGre(const EXC_Server* ps, u8 bGre) { return bGre == 0 || ps->ucType == EXC_SERVER_LOCAL; }

void prv_parseForJSessionID(const char* pcText, i32 iLength, CloneIdList* plist) {
    const i32 p = EXC_contains_caseinsensitive(kJSessionId, pcText, kJSessionIdLength, iLength);
    if (p < 0) return;
    const char* s = pcText + p + kJSessionIdLength;
    i32 rem = iLength - p - kJSessionIdLength;
    i32 c = EXC_contains("?", s, 1, rem);
    if (c >= 0) rem = c;
    c = EXC_contains(";", s, 1, rem);
    if (c >= 0) rem = c;
    // The session part before the first ':' is not a clone id.
    c = EXC_contains(":", s, 1, rem);
    if (c >= 0) {
        s += c + 1;
        rem -= c + 1;
    }
    while (rem > 0 && plist->ulCount < static_cast<u32>(kMaxCloneIds)) {
        c = EXC_contains(":", s, 1, rem);
        if (c >= 0) {
            plist->aEntry[plist->ulCount++] = {s, c};
            s += c + 1;
            rem -= c + 1;
        } else {
            plist->aEntry[plist->ulCount++] = {s, rem};
            rem = 0;
        }
    }
}

// One Cookie header value: name=value pairs separated by ';' and blanks.
// The name compares byte for byte, the server's value as a substring.
int prv_cookiemuncher(const char* pcText, const char* pcName, const char* pcValue, i32 iTextLength,
                      i32 iNameLength, i32 iValueLength) {
    i32 pos = 0;
    while (pos < iTextLength) {
        const i32 e = EXC_contains("=", pcText + pos, 1, iTextLength - pos);
        if (e < 0) return 0;
        const i32 vstart = pos + e + 1;
        const i32 semi = EXC_contains(";", pcText + vstart, 1, iTextLength - vstart);
        i32 vlen;
        i32 next;
        if (semi >= 0) {
            vlen = semi;
            next = vstart + semi + 1;
            while (next < iTextLength && pcText[next] == ' ') ++next;
        } else {
            vlen = iTextLength - vstart;
            next = iTextLength;
        }
        if (e == iNameLength && std::memcmp(pcText + pos, pcName, static_cast<std::size_t>(iNameLength)) == 0 &&
            EXC_contains(pcValue, pcText + vstart, iValueLength, vlen) >= 0)
            return 1;
        pos = next;
    }
    return 0;
}

int prv_iscookiepresent(const EXC_CDHTTP* pcd, const char* pszCookieName, const char* pszCookieValue) {
    const i32 iNameLength = EXC_strlen(pszCookieName, EXC_COOKIE_NAME_SIZE);
    const i32 iValueLength = EXC_strlen(pszCookieValue, EXC_COOKIE_VALUE_SIZE);
    const int n = EXC_CDHeaderCount(pcd);
    for (int i = 0; i < n; ++i) {
        if (!prv_IsCookieHeader(pcd, i)) continue;
        if (prv_cookiemuncher(pcd->apcHeaderValue[i], pszCookieName, pszCookieValue,
                              static_cast<i32>(pcd->aulHeaderValueLength[i]), iNameLength, iValueLength) != 0)
            return 1;
    }
    return 0;
}

// Both ends belong to the range: 8 to 17 accepts 8 and 17. A begin above the end accepts nothing.
// The comparison is unsigned.
bool prv_InRange(const EXC_Rule* prule, u32 ulValue) {
    EXC_LOG(4, EXC_DBG_NONE, "prule->ulBeginRange is %d\n", prule->ulBeginRange);
    EXC_LOG(4, EXC_DBG_NONE, "prule->ulEndRange is %d\n", prule->ulEndRange);
    EXC_LOG(4, EXC_DBG_NONE, "ulRuleVariable is %d\n", ulValue);
    return prule->ulBeginRange <= ulValue && ulValue <= prule->ulEndRange;
}

// The port's count of open connections is never above what its servers hold.
u32 prv_PortActiveConnections(EXC_Port* pport) {
    u32 ulSum = 0;
    for (const EXC_Server* ps = pport->pserverHead; ps != nullptr; ps = ps->pserverNext) ulSum += ps->ulActiveConnections;
    // Corrects the stored count as a side effect, and only downwards: with servers holding 4 and
    // 5, a port count of 12 becomes 9 while 7 stays 7.
    if (pport->ulActiveConnections > ulSum) pport->ulActiveConnections = ulSum;
    return pport->ulActiveConnections;
}

// The rate must lie strictly below the limit, so a rate equal to it fails. A limit of 0 leaves the
// rule unsatisfied, as does a missing cluster or a scope other than 0 and 1.
bool prv_SharedBandwidthBelowLimit(const EXC_Rule* prule) {
    if (prule->ulBandwidthScope == 0) {
        const EXC_Executor* pe = peTheVXExecutor;
        return pe->ulBandwidthLimit != 0 && pe->ulBytesPerSecond < pe->ulBandwidthLimit;
    }
    if (prule->ulBandwidthScope == 1) {
        const EXC_Cluster* pclus = prule->pport->pclus;
        return pclus != nullptr && pclus->ulSharedBandwidth != 0 && pclus->ulBytesPerSecond < pclus->ulSharedBandwidth;
    }
    return false;
}

// Apart from bAllAboveCPSMax, these are the figures on which the round robin gives up. Change the
// two together, or a rule may offer a set from which nothing can be chosen.
bool prv_Usable(const EXC_ServerSet* pss, u8 bGre) {
    if (pss->ulNumServers == 0 || pss->ulNumNodesDown == pss->ulNumServers || pss->bAllZero != 0) return false;
    return bGre == 0 || (pss->bAllLocalsZero == 0 && pss->ulNumNodesLocal != 0);
}

}  // namespace

// The set is settled before the condition is tested, so a rule with no set to offer costs no
// comparison and counts no hit. Of the refusals, the one for bAllAboveCPSMax returns without
// writing *ppss. pcd is passed to the pattern match and not used otherwise.
u8 EXC_RIsSatisfied(EXC_Rule* prule, IPDP* pipdp, EXC_ServerSet** ppss, u8 bGre, EXC_CDHTTP* pcd) {
    EXC_ServerSet* pss0 = &prule->assSets[0];
    EXC_ServerSet* pss1 = &prule->assSets[1];
    EXC_ServerSet* pssOffered = pss0;
    // Set 1 stands in when set 0 has servers but cannot be used. If set 0 is empty and set 1 has
    // nothing up, evaluation still goes on with the empty set 0: the rule can be satisfied, and
    // the set choosers then return 0.
    if (pss0->ulNumServers != 0) {
        if (!prv_Usable(pss0, bGre)) {
            if (EXC_SSHasUpServer(pss1) == 0) {
                *ppss = nullptr;
                EXC_LOG(4, EXC_DBG_NONE, "All servers down on rule\n");
                return 0;
            }
            pssOffered = pss1;
        }
    } else if (EXC_SSHasUpServer(pss1) != 0) {
        pssOffered = pss1;
    }

    EXC_LOG(4, EXC_DBG_NONE, "Rule type is %d\n", prule->ucType);
    bool bSatisfied = false;
    switch (prule->ucType) {
        case EXC_RULE_ALWAYS:
            bSatisfied = true;
            break;
        case EXC_RULE_CLIENT_ADDR:
            bSatisfied = prv_InRange(prule, htonltmp(pipdp->sa));
            break;
        case EXC_RULE_CLIENT_PORT:
            bSatisfied = prv_InRange(prule, EXC_ntohs(pipdp->sp));
            break;
        case EXC_RULE_TIME: {
            const u32 ulOffset = peTheVXExecutor->ulTimeOffset;
            EXC_LOG(1, EXC_DBG_NONE, "R -QTR  %8d", ulOffset);
            // Whole hours, wrapped to a day: a difference of 90000 gives 25 and then hour 1. As
            // the range includes its end, an end of 17 covers the entire hour 17.
            bSatisfied = prv_InRange(prule, ((getVxTime() - ulOffset) / 3600u) % 24u);
            break;
        }
        case EXC_RULE_CPS:
            if (prule->ulScope == 0) {
                bSatisfied = prv_InRange(prule, prule->pport->ulConnectionsPerSecond);
            } else if (prule->ulScope == 1) {
                bSatisfied = prv_InRange(prule, prule->ulConnectionsPerSecond);
            } else if (prule->ulScope == 2) {
                // Set 0 all at its maxima refuses the rule, whichever set was offered.
                if (pss0->bAllAboveCPSMax == 1) return 0;
                bSatisfied = prv_InRange(prule, prule->ulConnectionsPerSecond);
            }
            // Any other scope has no value to compare: not satisfied.
            break;
        case EXC_RULE_ACTIVE_CONNS:
            // Scope 0 reads the port's count, lowered first to what its servers hold; any other
            // scope reads the rule's own count.
            bSatisfied = prv_InRange(prule, prule->ulScope == 0 ? prv_PortActiveConnections(prule->pport)
                                                                : prule->ulActiveConnections);
            break;
        case EXC_RULE_BPS:
            bSatisfied = prv_InRange(prule, prule->ulScope == 0 ? prule->pport->ulBytesPerSecond : prule->ulBytesPerSecond);
            break;
        case EXC_RULE_CONTENT:
            bSatisfied = prule->ppnPattern != nullptr && EXC_PNPatternMatch(prule->ppnPattern, pcd) == 1;
            break;
        case EXC_RULE_TOS: {
            const u8 tos = pipdp->tos;
            // Bits in neither mask are ignored. With 0x10 required set and 0x08 required clear,
            // 0x12 passes, while 0x18 fails because its complement lacks 0x08. Two zero masks
            // accept every packet.
            bSatisfied = (tos & prule->ucTOSMustBeOne) == prule->ucTOSMustBeOne &&
                         (prule->ucTOSMustBeZero & static_cast<u8>(~tos)) == prule->ucTOSMustBeZero;
            break;
        }
        case EXC_RULE_SHARED_BW:
            bSatisfied = prv_SharedBandwidthBelowLimit(prule);
            break;
        default:
            break;
    }
    if (!bSatisfied) {
        *ppss = nullptr;
        return 0;
    }
    // Counted before a server is chosen, so a hit does not prove that one was found.
    ++prule->ulHits;
    *ppss = pssOffered;
    return 1;
}

// Weighted round robin: lLoopCount is a threshold that falls by one per pass over the list, and a
// pass returns the servers whose weight reaches it. Weights A=3 and B=1 give A, A, A, B per cycle.
u8 EXC_SSChooseServerRoundRobin(EXC_ServerSet* pss, EXC_Server** ppserver, u8 bGre) {
    if (pss->ulNumServers == 0 || pss->pslHead == nullptr) {
        *ppserver = nullptr;
        return 0;
    }
#ifndef NDEBUG
    // With current figures a cycle that does not give up finds a server, so
    // the search ends within the passes left of this cycle and one more.
    const u64 ulPasses = static_cast<u64>(pss->lLoopCount > 0 ? pss->lLoopCount : 0) +
                         2u * static_cast<u64>(pss->lMaxWeight > 0 ? pss->lMaxWeight : 1) + 2u;
    // Example: 3 servers, lLoopCount 2 and lMaxWeight 5 give 2 + 10 + 2 = 14 passes and a bound of
    // 4 * 14 = 56 steps.
    const u64 ulBound = (static_cast<u64>(pss->ulNumServers) + 1u) * ulPasses;
    u64 ulSteps = 0;
#endif
    for (;;) {
#ifndef NDEBUG
        assert(++ulSteps <= ulBound && "set round robin: figures not current");
#endif
        if (pss->pslNextLoginNode == nullptr) {
            pss->pslNextLoginNode = pss->pslHead;
            // A pass has ended. The give-up figures are read only when the threshold runs out and
            // is renewed, so a change in them takes effect at the next cycle.
            if (--pss->lLoopCount <= 0) {
                pss->lLoopCount = pss->lMaxWeight;
                if (pss->ulNumNodesDown == pss->ulNumServers || pss->bAllZero != 0 ||
                    (bGre != 0 && (pss->bAllLocalsZero != 0 || pss->ulNumNodesLocal == 0)) ||
                    pss->bAllAboveCPSMax == 1) {
                    *ppserver = nullptr;
                    return 0;
                }
            }
        }
        EXC_ServerLink* psl = pss->pslNextLoginNode;
        EXC_Server* ps = psl->pserver;
        // Moved on before the test, so the next call resumes behind this server whether or not it
        // is taken.
        pss->pslNextLoginNode = psl->pslNext;
        // While the threshold is at least 1, servers with weight 0 or -1 never reach it.
        if (static_cast<i32>(ps->sWeight) >= pss->lLoopCount && prv_AllowedForGre(ps, bGre)) {
            *ppserver = ps;
            return 1;
        }
    }
}

u8 EXC_SSChooseServerURI(EXC_ServerSet* pss, EXC_Server** ppserver, EXC_CDHTTP* pcd, u8 bGre) {
    const u32 ulUp = pss->ulNumServers - pss->ulNumNodesDown;
    if (ulUp == 0 || pcd == nullptr || pss->ulNumServers == 0) {
        *ppserver = nullptr;
        return 0;
    }
    const char* pcPath = nullptr;
    const i32 iLength = EXC_FindURI(pcd->pcURI, &pcPath, static_cast<i32>(pcd->ulURILength));
    const u32 h = EXC_ulHashURI(pcPath, iLength);

    EXC_Server* pserver = nullptr;
    u32 i = 0;
    EXC_ServerLink* psl = pss->pslHead;
    for (const u32 ulAt = h % pss->ulNumServers; psl != nullptr && i < ulAt; psl = psl->pslNext) ++i;
    if (psl != nullptr && psl->pserver->sWeight > 0) {
        pserver = psl->pserver;
    } else {
        const u32 ulAt = h % ulUp;
        i = 0;
        for (psl = pss->pslHead; psl != nullptr; psl = psl->pslNext) {
            if (psl->pserver->sWeight <= 0) continue;
            if (i++ == ulAt) break;
        }
        if (psl == nullptr) return 0;
        pserver = psl->pserver;
    }
    // A remote pick is no choice for a GRE packet; the set round robin decides.
    if (!prv_AllowedForGre(pserver, bGre)) {
        *ppserver = nullptr;
        return 0;
    }
    *ppserver = pserver;
    return 1;
}

u8 EXC_SSChooseServerJSessionID(EXC_Rule* prule, EXC_Server** ppserver, EXC_CDHTTP* pcd, u8 bGre) {
    if (pcd == nullptr) return 0;
    CloneIdList list;
    list.ulCount = 0;
    prv_parseForJSessionID(pcd->pcURI, static_cast<i32>(pcd->ulURILength), &list);
    const int n = EXC_CDHeaderCount(pcd);
    for (int i = 0; i < n; ++i) {
        if (prv_IsCookieHeader(pcd, i))
            prv_parseForJSessionID(pcd->apcHeaderValue[i], static_cast<i32>(pcd->aulHeaderValueLength[i]), &list);
    }
    for (u32 e = 0; e < list.ulCount; ++e) {
        for (EXC_ServerSet& ss : prule->assSets) {
            u32 k = 0;
            for (EXC_ServerLink* psl = ss.pslHead; psl != nullptr && k < ss.ulNumServers; psl = psl->pslNext, ++k) {
                EXC_Server* ps = psl->pserver;
                if (ps->sWeight <= 0 || !prv_AllowedForGre(ps, bGre)) continue;
                const i32 iCloneLength = EXC_strlen(ps->CloneID, EXC_CLONE_ID_SIZE);
                if (EXC_contains(ps->CloneID, list.aEntry[e].pc, iCloneLength, list.aEntry[e].iLength) == 0) {
                    *ppserver = ps;
                    return 1;
                }
            }
        }
    }
    return 0;
}

// Searches set 0 before set 1, in list order. Since values match as substrings, the first server
// that fits wins when several do.
u8 EXC_SSChooseServerPassiveCookie(EXC_Rule* prule, EXC_Server** ppserver, const char* pszCookieName,
                                   EXC_CDHTTP* pcd, u8 bGre) {
    *ppserver = nullptr;
    if (pcd == nullptr) return 0;
    for (EXC_ServerSet& ss : prule->assSets) {
        for (EXC_ServerLink* psl = ss.pslHead; psl != nullptr; psl = psl->pslNext) {
            EXC_Server* ps = psl->pserver;
            // A quiesced server at weight 0 still receives clients that carry its cookie, while -1
            // excludes it even then.
            const bool bEligible = ps->sWeight > 0 || (ps->ulQuiesced == 1 && ps->sWeight != -1);
            if (!bEligible || !prv_AllowedForGre(ps, bGre)) continue;
            if (prv_iscookiepresent(pcd, pszCookieName, ps->CookieValue) != 0) {
                *ppserver = ps;
                return 1;
            }
        }
    }
    return 0;
}

// Keeps no position and looks only at the sign of the weight, so list order decides and the same
// server is returned until its weight falls to 0 or below.
u8 EXC_SSChooseServerFirstUp(EXC_ServerSet* pss, EXC_Server** ppserver, u8 bGre) {
    u32 k = 0;
    for (EXC_ServerLink* psl = pss->pslHead; psl != nullptr && k < pss->ulNumServers; psl = psl->pslNext, ++k) {
        EXC_Server* ps = psl->pserver;
        if (ps->sWeight <= 0) continue;
        if (bGre == 0 || (bGre == 1 && ps->ucType == EXC_SERVER_LOCAL)) {
            *ppserver = ps;
            return 1;
        }
    }
    return 0;
}

i32 EXC_FindURI(const char* pcURI, const char** ppcPath, i32 iLength) {
    *ppcPath = pcURI;
    if (iLength <= 0) return 0;
    if (pcURI[0] == '/') return iLength;
    for (i32 i = 0; i < iLength; ++i) {
        if (pcURI[i] == '/') return iLength;
        if (pcURI[i] != ':' || i + 3 >= iLength) continue;
        if (pcURI[i + 1] != '/' || pcURI[i + 2] != '/') return iLength;
        for (i32 j = i + 3; j < iLength; ++j) {
            if (pcURI[j] == '/') {
                *ppcPath = pcURI + j;
                return iLength - j;
            }
        }
        *ppcPath = "/";
        return 1;
    }
    return iLength;
}

u32 EXC_ulRotateLeft(u32 x, u32 k) { return (x << k) | (x >> (32u - k)); }

u32 EXC_ulHashURI(const char* pcText, i32 iLength) {
    u32 h = 0;
    for (i32 i = 0; i < iLength; ++i) h = h + EXC_ulRotateLeft(h, 19) + static_cast<u8>(pcText[i]);
    h *= 0x62531966u;
    return EXC_ulRotateLeft(h, 21);
}

// Changes ASCII letters alone and ignores the locale. Negative char values pass through unchanged,
// whereas the C library's tolower is undefined for most of them.
int EXC_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Gives no ordering, so it cannot serve for sorting. With n at 0, two non-null strings count as
// equal.
int EXC_strncasecmp(const char* a, const char* b, i32 n) {
    if (a == nullptr || b == nullptr) return -1;
    for (i32 i = 0; i < n; ++i) {
        if (a[i] == '\0' || b[i] == '\0') return -1;
        if (EXC_tolower(a[i]) != EXC_tolower(b[i])) return -1;
    }
    return 0;
}

i32 EXC_strlen(const char* s, u32 ulMax) {
    if (s == nullptr) return 0;
    u32 n = 0;
    while (n < ulMax && s[n] != '\0' && s[n] != '\r' && s[n] != '\n') ++n;
    return static_cast<i32>(n);
}

namespace {

// Tries each start at which the whole needle still fits, so no read passes either length; neither
// text needs a terminator. Callers rely on 0 meaning a match at the very start and on both
// failures being negative.
template <typename Eq>
i32 prv_Find(const char* pcNeedle, const char* pcHaystack, i32 nl, i32 hl, Eq eq) {
    if (pcNeedle == nullptr || pcHaystack == nullptr || nl < 1 || hl < 1) return -2;
    if (nl > hl) return -1;
    for (i32 i = 0; i + nl <= hl; ++i) {
        i32 k = 0;
        while (k < nl && eq(pcHaystack[i + k], pcNeedle[k])) ++k;
        if (k == nl) return i;
    }
    return -1;
}

}  // namespace

i32 EXC_contains(const char* pcNeedle, const char* pcHaystack, i32 iNeedleLength, i32 iHaystackLength) {
    return prv_Find(pcNeedle, pcHaystack, iNeedleLength, iHaystackLength, [](char x, char y) { return x == y; });
}

i32 EXC_contains_caseinsensitive(const char* pcNeedle, const char* pcHaystack, i32 iNeedleLength,
                                 i32 iHaystackLength) {
    return prv_Find(pcNeedle, pcHaystack, iNeedleLength, iHaystackLength,
                    [](char x, char y) { return EXC_tolower(x) == EXC_tolower(y); });
}
