#include "EXC_Rule.h"

#include <cstring>

#include "../include/EXC_Bytes.h"
#include "../include/EXC_List.h"
#include "../include/EXC_Settings.h"
#include "../runtime/EXC_Log.h"
#include "EXC_Cluster.h"
#include "EXC_PatternNode.h"
#include "EXC_Port.h"
#include "EXC_ServerSet.h"

namespace {

// Index 1 is set 1; any other index is set 0.
EXC_ServerSet* prv_getServerSetPerIndex(EXC_Rule* prule, u8 ucIndex) {
    return ucIndex == 1 ? &prule->assSets[1] : &prule->assSets[0];
}

// pruleLeftOut names a rule the cluster's recalculation is to disregard, or is null. A rule
// without a port or cluster has no such figure to refresh.
void prv_ResetLongestACStickytime(EXC_Rule* prule, EXC_Rule* pruleLeftOut) {
    if (prule->pport != nullptr && prule->pport->pclus != nullptr)
        EXC_CResetLongestACStickytime(prule->pport->pclus, pruleLeftOut);
}

// Moves the rule one neighbour at a time to its place by priority: toward
// the head past greater priorities, then toward the tail past smaller ones.
// Equal priorities never pass each other.
void prv_PlaceByPriority(EXC_Rule* prule) {
    // A reference to the port's own head pointer, so that a swap at the front of the list also
    // updates the port.
    EXC_Rule*& rpruleHead = prule->pport->pruleHead;
    while (prule->prulePrev != nullptr && prule->prulePrev->iPriority > prule->iPriority) {
        EXC_ListSwapWithNext<&EXC_Rule::pruleNext, &EXC_Rule::prulePrev>(rpruleHead, prule->prulePrev);
    }
    // For a list 7, 1, 5, 9 where the 7 was just added, the first loop does nothing and this one
    // passes 1 and 5 and stops before 9. At most one of the two loops moves the rule, provided the
    // other rules are already in order.
    while (prule->pruleNext != nullptr && prule->pruleNext->iPriority < prule->iPriority) {
        EXC_ListSwapWithNext<&EXC_Rule::pruleNext, &EXC_Rule::prulePrev>(rpruleHead, prule);
    }
}

}  // namespace

// Prepares the element but does not put it in the port's list; both links are left null for the
// caller to join it. The port must not be null, as its number is read at once.
int EXC_RInit(EXC_Rule* prule, EXC_Port* pport, const char* pszName, i32 iPriority, u32 ulId) {
    // The name may fill its field without a terminator, so it is logged with an explicit length.
    EXC_LOG(1, EXC_DBG_RULE, "RInit(): port=%d name=%s priority=%d id=%d(0x%X)\n", pport->usPort,
            EXC_LogText{pszName, static_cast<u32>(EXC_RULE_NAME_SIZE)}, iPriority, ulId, ulId);
    prule->pport = pport;
    EXC_CopyTextField(prule->szName, pszName, EXC_RULE_NAME_SIZE);
    std::memset(prule->szHashID, 0, EXC_HASH_ID_SIZE);
    prule->ulId = ulId;
    prule->iPriority = iPriority;
    // The type stays unset until an update carries the type flag.
    prule->ucType = EXC_RULE_UNSET;
    prule->ulHits = 0;
    prule->ulScope = 0;
    prule->ulConnectionsPerSecond = 0;
    prule->ulActiveConnections = 0;
    prule->ulBytesTransferred = 0;
    prule->ulBytesPerSecond = 0;
    prule->ulAffinityKind = EXC_AFFINITY_NONE;
    prule->ulStickyTime = 0;
    prule->ulUserValue = 1;
    prule->ppnPattern = nullptr;
    prule->pruleNext = nullptr;
    prule->prulePrev = nullptr;
    EXC_SSInit(&prule->assSets[0], prule);
    EXC_SSInit(&prule->assSets[1], prule);
    return 0;
}

int EXC_RUpdateRule(EXC_Rule* prule, u8* puc) {
    int r = 0;
    if (EXC_TakeSetFlag(puc, EXC_RSET_F_TYPE)) {
        prule->ucType = EXC_Ld8(puc, EXC_RSET_TYPE);
        // Only set 0 of a CPS rule carries the flag.
        EXC_SSRefreshAllAboveCPSMaxFlag(&prule->assSets[0]);
        EXC_SSRefreshAllAboveCPSMaxFlag(&prule->assSets[1]);
    }
    if (EXC_TakeSetFlag(puc, EXC_RSET_F_BEGIN_RANGE)) prule->ulBeginRange = EXC_Ld32(puc, EXC_RSET_BEGIN_RANGE);
    if (EXC_TakeSetFlag(puc, EXC_RSET_F_END_RANGE)) {
        prule->ulEndRange = EXC_Ld32(puc, EXC_RSET_END_RANGE);
        EXC_SSCalculateServerLinkCPSMaxima(&prule->assSets[0]);
    }
    if (EXC_Ld8(puc, EXC_RSET_F_PATTERN) != 0) {
        EXC_CopyTextField(prule->szPattern, reinterpret_cast<const char*>(puc + EXC_RSET_PATTERN), EXC_PATTERN_SIZE);
        EXC_PNDestroyPatternNode(prule->ppnPattern);
        prule->ppnPattern = nullptr;
        // The parser stops at the field's end when the text fills it.
        const char* pcCursor = prule->szPattern;
        prule->ppnPattern = EXC_PNCreatePatternNode(&pcCursor, nullptr);
        if (prule->ppnPattern == nullptr) r = EXC_R_PATTERN_REFUSED;
        else EXC_St8(puc, EXC_RSET_F_PATTERN, 0);
    }
    if (EXC_TakeSetFlag(puc, EXC_RSET_F_TOS)) {
        prule->ucTOSMustBeZero = EXC_Ld8(puc, EXC_RSET_TOS_ZERO);
        prule->ucTOSMustBeOne = EXC_Ld8(puc, EXC_RSET_TOS_ONE);
    }
    if (EXC_TakeSetFlag(puc, EXC_RSET_F_BANDWIDTH_SCOPE)) {
        prule->ulBandwidthScope = EXC_Ld32(puc, EXC_RSET_BANDWIDTH_SCOPE);
    }
    if (EXC_TakeSetFlag(puc, EXC_RSET_F_SCOPE)) prule->ulScope = EXC_Ld32(puc, EXC_RSET_SCOPE);
    if (EXC_TakeSetFlag(puc, EXC_RSET_F_PRIORITY)) {
        prule->iPriority = static_cast<i32>(EXC_Ld32(puc, EXC_RSET_PRIORITY));
        if (prule->pport != nullptr && prule->iPriority > prule->pport->iHighestRulePriority)
            prule->pport->iHighestRulePriority = prule->iPriority;
    }
    // A new rule starts at the head of the list whatever its priority, so
    // every update puts the rule in its place; one in place stays.
    if (prule->pport != nullptr) prv_PlaceByPriority(prule);
    if (EXC_TakeSetFlag(puc, EXC_RSET_F_AFFINITY_KIND)) {
        prule->ulAffinityKind = EXC_Ld32(puc, EXC_RSET_AFFINITY_KIND);
        prv_ResetLongestACStickytime(prule, nullptr);
    }
    if (EXC_TakeSetFlag(puc, EXC_RSET_F_USER_VALUE)) prule->ulUserValue = EXC_Ld32(puc, EXC_RSET_USER_VALUE);
    if (EXC_TakeSetFlag(puc, EXC_RSET_F_STICKY_TIME)) {
        prule->ulStickyTime = EXC_Ld32(puc, EXC_RSET_STICKY_TIME);
        if (prule->ulAffinityKind == EXC_AFFINITY_ACTIVE_COOKIE) prv_ResetLongestACStickytime(prule, nullptr);
    }
    if (EXC_TakeSetFlag(puc, EXC_RSET_F_COOKIE_NAME)) {
        EXC_CopyTextField(prule->szCookieName, reinterpret_cast<const char*>(puc + EXC_RSET_COOKIE_NAME),
                          EXC_COOKIE_NAME_SIZE);
    }
    // At most 32 characters and the terminator.
    EXC_CopyTextField(prule->szHashID, reinterpret_cast<const char*>(puc + EXC_RSET_HASH_ID), EXC_HASH_ID_SIZE - 1);
    prule->szHashID[EXC_HASH_ID_SIZE - 1] = '\0';
    EXC_LOG(5, EXC_DBG_NONE, "EXC_RUpdateRule: szHashID set to %s\n", prule->szHashID);
    return r;
}

// Cluster key, port number, name, hash text and set flags are not written, so the caller's buffer
// keeps whatever it held there.
void EXC_RGetRuleSettings(const EXC_Rule* prule, u8* puc) {
    EXC_St8(puc, EXC_RSET_TYPE, prule->ucType);
    EXC_St32(puc, EXC_RSET_BEGIN_RANGE, prule->ulBeginRange);
    EXC_St32(puc, EXC_RSET_END_RANGE, prule->ulEndRange);
    EXC_St32(puc, EXC_RSET_SCOPE, prule->ulScope);
    EXC_St32(puc, EXC_RSET_AFFINITY_KIND, prule->ulAffinityKind);
    // Stored as 64 bits so that the whole 8-byte field is defined.
    EXC_St64(puc, EXC_RSET_STICKY_TIME, prule->ulStickyTime);
    EXC_St32(puc, EXC_RSET_PRIORITY, static_cast<u32>(prule->iPriority));
    EXC_St32(puc, EXC_RSET_BANDWIDTH_SCOPE, prule->ulBandwidthScope);
    EXC_St32(puc, EXC_RSET_USER_VALUE, prule->ulUserValue);
    EXC_CopyTextField(puc + EXC_RSET_PATTERN, prule->szPattern, EXC_PATTERN_SIZE);
    EXC_St8(puc, EXC_RSET_TOS_ZERO, prule->ucTOSMustBeZero);
    EXC_St8(puc, EXC_RSET_TOS_ONE, prule->ucTOSMustBeOne);
    EXC_St32(puc, EXC_RSET_NUM_SERVERS, prule->assSets[0].ulNumServers);
    EXC_CopyTextField(puc + EXC_RSET_COOKIE_NAME, prule->szCookieName, EXC_COOKIE_NAME_SIZE);
}

int EXC_RUseServer(EXC_Rule* prule, u32 ulServerIdKey, u8 ucSetIndex, EXC_ServerLink** ppsl) {
    *ppsl = nullptr;
    EXC_Server* pserver = nullptr;
    // Searching the rule's own port means a key known only to another port is refused, and the
    // lookup's code is passed on.
    const int rSel = EXC_PSelectServer(prule->pport, ulServerIdKey, &pserver);
    if (rSel != 0) return rSel;
    EXC_ServerSet* pss = prv_getServerSetPerIndex(prule, ucSetIndex);
    const int r = EXC_SSInsertServerLink(pss, pserver, ppsl);
    if (r != 0) return r;
    // Compares the set and not the index, since any index other than 1 means set 0: index 7 also
    // needs the recalculation.
    if (pss == &prule->assSets[0]) EXC_SSCalculateServerLinkCPSMaxima(pss);
    return 0;
}

int EXC_RDropServer(EXC_Rule* prule, u8 ucSetIndex, EXC_Server* pserver) {
    EXC_ServerSet* pss = prv_getServerSetPerIndex(prule, ucSetIndex);
    const int r = EXC_SSDeleteServerLink(pss, pserver);
    if (r != 0) return r;
    // The maxima were worked out with the removed server still linked, so they are renewed after a
    // successful removal only.
    if (pss == &prule->assSets[0]) EXC_SSCalculateServerLinkCPSMaxima(pss);
    return 0;
}

int EXC_RMarkServerDown(EXC_Rule* prule, EXC_Server* pserver) {
    EXC_ServerLink* psl = nullptr;
    (void)EXC_SSSelectServerLink(&prule->assSets[0], pserver, &psl);
    return 0;
}

int EXC_RMarkServerUp(EXC_Rule* prule, EXC_Server* pserver) {
    EXC_ServerLink* psl = nullptr;
    (void)EXC_SSSelectServerLink(&prule->assSets[0], pserver, &psl);
    return 0;
}

int EXC_RDelete(EXC_Rule* prule) {
    EXC_PNDestroyPatternNode(prule->ppnPattern);
    prule->ppnPattern = nullptr;
    EXC_SSDelete(&prule->assSets[0]);
    EXC_SSDelete(&prule->assSets[1]);
    // The rule is not unlinked here and may still be in the port's list, so it is named as the one
    // to leave out; otherwise its sticky time could still count.
    if (prule->ulAffinityKind == EXC_AFFINITY_ACTIVE_COOKIE) prv_ResetLongestACStickytime(prule, prule);
    return 0;
}

// The sum uses each server's total, so a server linked by two rules counts in full for both.
// Servers with 3000 and 1500 bytes over 30 seconds give 150; the division drops any remainder, and
// an interval of 0 gives a rate of 0.
void EXC_RCalculateBPS(int iLevel, EXC_Rule* prule, u32 ulSeconds) {
    u32 ulSum = 0;
    for (EXC_ServerLink* psl = prule->assSets[0].pslHead; psl != nullptr; psl = psl->pslNext)
        ulSum += psl->pserver->ulBytesTransferred;
    prule->ulBytesTransferred = ulSum;
    prule->ulBytesPerSecond = ulSeconds != 0 ? ulSum / ulSeconds : 0;
    EXC_LOG(iLevel, EXC_DBG_NONE, "RCBPS: rule %s bt=%d bps=%d\n", prule->szName, prule->ulBytesTransferred,
            prule->ulBytesPerSecond);
}
