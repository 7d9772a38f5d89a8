/*
 * Keeps a rule's set of servers as a list of links whose memory comes from the executor's link
 * pool. Each link sits on two lists that must change together: pslHead threads the links, and
 * pmpeLinkHead threads the pool elements that carry them. Inserting or deleting a link ends in a
 * full recount of the weight figures, which in turn refreshes the CPS flag, so the figures are
 * never adjusted step by step.
 */
#include "EXC_ServerSet.h"

#include "../include/EXC_List.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_MemoryPool.h"
#include "EXC_PortWeights.h"

namespace {

// A set of no port's rule idles at 1.
i32 prv_lIdleMaxWeight(const EXC_ServerSet* pss) {
    const EXC_Port* pport = pss->prule != nullptr ? pss->prule->pport : nullptr;
    return pport != nullptr ? EXC_PIdleMaxWeight(pport->sWeightBound) : 1;
}

}  // namespace

// Overwrites both list heads without returning any links, so a set that still holds links must go
// through EXC_SSDelete first.
int EXC_SSInit(EXC_ServerSet* pss, EXC_Rule* prule) {
    pss->ulNumServers = 0;
    pss->prule = prule;
    pss->ulNumNodesDown = 0;
    pss->ulNumNodesLocal = 0;
    pss->bAllZero = 1;
    pss->bAllLocalsZero = 0;
    pss->bAllAboveCPSMax = 0;
    // Reads pss->prule, so the rule has to be stored before this line.
    pss->lMaxWeight = prv_lIdleMaxWeight(pss);
    pss->pslNextLoginNode = nullptr;
    pss->lLoopCount = pss->lMaxWeight;
    pss->pmpeLinkHead = nullptr;
    pss->pslHead = nullptr;
    return 0;
}

int EXC_SSSelectServerLink(EXC_ServerSet* pss, EXC_Server* pserver, EXC_ServerLink** ppsl) {
    for (EXC_ServerLink* psl = pss->pslHead; psl != nullptr; psl = psl->pslNext) {
        if (psl->pserver == pserver) {
            *ppsl = psl;
            return 0;
        }
    }
    *ppsl = nullptr;
    return EXC_SS_NOT_LINKED;
}

int EXC_SSInsertServerLink(EXC_ServerSet* pss, EXC_Server* pserver, EXC_ServerLink** ppsl) {
    EXC_ServerLink* pslFound = nullptr;
    // Looking for a duplicate before taking an element means a refused insert costs the pool
    // nothing.
    if (EXC_SSSelectServerLink(pss, pserver, &pslFound) == 0) {
        *ppsl = nullptr;
        return EXC_SS_ALREADY_LINKED;
    }
    EXC_MemoryPoolElement* pmpe = EXC_MPTake(&peTheVXExecutor->mpServerLinks);
    if (pmpe == nullptr) {
        *ppsl = nullptr;
        return EXC_SS_LINK_POOL_EMPTY;
    }
    EXC_MPListPush(pss->pmpeLinkHead, pmpe);

    EXC_ServerLink* psl = EXC_MPData<EXC_ServerLink>(pmpe);
    psl->pserver = pserver;
    // The link has no limit until EXC_SSCalculateServerLinkCPSMaxima shares out the rule's range
    // again; the shares of the older links are not changed here either.
    psl->ulCPSMaximum = EXC_CPS_UNLIMITED;
    EXC_ListPush<&EXC_ServerLink::pslNext, &EXC_ServerLink::pslPrev>(pss->pslHead, psl);
    if (pss->ulNumServers == 0) pss->pslNextLoginNode = psl;
    // Must precede the recount, which caps the down servers at this number: a first server of
    // weight 0 would otherwise give 1 down out of 0 and trip the valve.
    ++pss->ulNumServers;
    // Also recounts the local servers: a type change after linking must
    // reach the set too.
    EXC_SSSetMaxWeight(pss);
    *ppsl = psl;
    return 0;
}

int EXC_SSDeleteServerLink(EXC_ServerSet* pss, EXC_Server* pserver) {
    EXC_ServerLink* psl = nullptr;
    if (EXC_SSSelectServerLink(pss, pserver, &psl) != 0) return EXC_SS_NOT_LINKED;
    EXC_MemoryPoolElement* pmpe = EXC_MPElementOf(psl);

    // Step the login cursor off the link while its pslNext still leads to the rest of the list.
    if (pss->pslNextLoginNode == psl) pss->pslNextLoginNode = psl->pslNext;
    EXC_ListUnlink<&EXC_ServerLink::pslNext, &EXC_ServerLink::pslPrev>(pss->pslHead, psl);
    // Deleting the last link wraps the cursor to the head: with A, B, C and the cursor on C,
    // deleting C leaves it on A. An emptied set leaves it null.
    if (pss->pslNextLoginNode == nullptr) pss->pslNextLoginNode = pss->pslHead;

    if (pss->ulNumServers != 0) --pss->ulNumServers;
    EXC_SSSetMaxWeight(pss);

    EXC_MPListUnlink(pss->pmpeLinkHead, pmpe);
    EXC_MPReturn(pmpe);
    return 0;
}

void EXC_SLDelete(EXC_ServerLink*) {}

int EXC_SSDelete(EXC_ServerSet* pss) {
    EXC_MemoryPoolElement* pmpe = pss->pmpeLinkHead;
    while (pmpe != nullptr) {
        // Read the successor first, since the element belongs to the pool once it is returned.
        EXC_MemoryPoolElement* pmpeNext = pmpe->pmpeNext;
        EXC_SLDelete(EXC_MPData<EXC_ServerLink>(pmpe));
        EXC_MPReturn(pmpe);
        pmpe = pmpeNext;
    }
    pss->pmpeLinkHead = nullptr;
    pss->pslHead = nullptr;
    pss->pslNextLoginNode = nullptr;
    pss->ulNumServers = 0;
    return 0;
}

// Both maxima start at 0, so a negative weight counts as down and cannot lower them. Weights 5, 0
// and a local 3 give a maximum of 5, a local maximum of 3, one server down and one local.
void EXC_SSSetMaxWeight(EXC_ServerSet* pss) {
    i32 lMax = 0;
    i32 lLocalMax = 0;
    u32 ulDown = 0;
    u32 ulLocal = 0;
    for (EXC_ServerLink* psl = pss->pslHead; psl != nullptr; psl = psl->pslNext) {
        const i32 w = psl->pserver->sWeight;
        if (w <= 0) ++ulDown;
        if (w > lMax) lMax = w;
        if (psl->pserver->ucType == EXC_SERVER_LOCAL) {
            ++ulLocal;
            if (w > lLocalMax) lLocalMax = w;
        }
    }
    if (ulDown > pss->ulNumServers) {
        ulDown = pss->ulNumServers;
        EXC_LOG(1, EXC_DBG_NONE, "EXC_SSSetMaxWeight(): safety valve 2.\n");
    }
    pss->ulNumNodesDown = ulDown;
    pss->ulNumNodesLocal = ulLocal;
    if (lMax == 0) {
        pss->lMaxWeight = prv_lIdleMaxWeight(pss);
        pss->bAllZero = 1;
        EXC_LOG(1, EXC_DBG_NONE, "EXC_SSSetMaxWeight(): bAllZero=TRUE. ulNumNodesDown=%d\n", pss->ulNumNodesDown);
    } else {
        pss->lMaxWeight = lMax;
        pss->bAllZero = 0;
        EXC_LOG(1, EXC_DBG_NONE, "EXC_SSSetMaxWeight(): bAllZero=FALSE. ulNumNodesDown=%d\n", pss->ulNumNodesDown);
    }
    // Also 1 when the set links no local server at all.
    pss->bAllLocalsZero = lLocalMax == 0 ? 1 : 0;
    // The set round robin gives up on this flag, so it follows the weights.
    EXC_SSRefreshAllAboveCPSMaxFlag(pss);
}

int EXC_SSHasUpServer(EXC_ServerSet* pss) {
    for (EXC_ServerLink* psl = pss->pslHead; psl != nullptr; psl = psl->pslNext) {
        if (psl->pserver->sWeight > 0) return 1;
    }
    return 0;
}

void EXC_SSCalculateServerLinkCPSMaxima(EXC_ServerSet* pss) {
    const EXC_Rule* prule = pss->prule;
    if (prule != nullptr && prule->ucType == EXC_RULE_CPS && prule->ulEndRange != 0 && pss->ulNumServers != 0) {
        // Whole division over all links, down servers included: a range end of 100 over 3 servers
        // gives 33 each and drops the remainder. For other rules, or a range end of 0, the maxima
        // stay as they were.
        const u32 ulShare = prule->ulEndRange / pss->ulNumServers;
        for (EXC_ServerLink* psl = pss->pslHead; psl != nullptr; psl = psl->pslNext) psl->ulCPSMaximum = ulShare;
    }
    EXC_SSRefreshAllAboveCPSMaxFlag(pss);
}

// Starts from "all above" and stops at the first up server with room or without a limit. A rate
// equal to the maximum counts as above, so 33 against 33 is full. With no up server, or no link,
// the flag ends as 1.
void EXC_SSCalculateAllAboveCPSMaxFlag(EXC_ServerSet* pss) {
    u8 bAll = 1;
    for (EXC_ServerLink* psl = pss->pslHead; psl != nullptr && bAll == 1; psl = psl->pslNext) {
        const EXC_Server* ps = psl->pserver;
        if (ps->sWeight <= 0) {
            EXC_LOG(5, EXC_DBG_NONE, "EXC_SSCalculateAllAboveCPSMaxFlag: Skipping down server (%s).\n", ps->szName);
            continue;
        }
        if (psl->ulCPSMaximum == EXC_CPS_UNLIMITED) {
            EXC_LOG(5, EXC_DBG_NONE, "EXC_SSCalculateAllAboveCPSMaxFlag: Unlimited CPS server (%s) found.\n",
                    ps->szName);
            bAll = 0;
        } else if (ps->ulConnectionsPerSecond < psl->ulCPSMaximum) {
            EXC_LOG(5, EXC_DBG_NONE, "EXC_SSCalculateAllAboveCPSMaxFlag: Server (%s) below max.\n", ps->szName);
            bAll = 0;
        }
    }
    if (bAll == 1) EXC_LOG(5, EXC_DBG_NONE, "EXC_SSCalculateAllAboveCPSMaxFlag: All servers maxed out in ServerSet.\n");
    pss->bAllAboveCPSMax = bAll;
}

void EXC_SSRefreshAllAboveCPSMaxFlag(EXC_ServerSet* pss) {
    const EXC_Rule* prule = pss->prule;
    if (prule != nullptr && prule->ucType == EXC_RULE_CPS && pss == &prule->assSets[0]) {
        EXC_SSCalculateAllAboveCPSMaxFlag(pss);
    } else {
        pss->bAllAboveCPSMax = 0;
    }
}
