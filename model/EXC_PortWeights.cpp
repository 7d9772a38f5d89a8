// Weight figures of a port, marking servers down and up, cross-port
// affinity and the sticky-mask conversion.
#include "EXC_PortWeights.h"

#include "../engine/EXC_ConnectionRemoval.h"
#include "EXC_AffinityTable.h"
#include "EXC_Cluster.h"
#include "EXC_Port.h"
#include "EXC_PortInternal.h"
#include "EXC_Rule.h"
#include "EXC_ServerSet.h"

namespace {

// The port a master number leads to; the fall-back to port 0 must not make
// port 0 its own master.
int prv_iFindMaster(EXC_Port* pport, u16 usMasterPort, EXC_Port** ppportMaster) {
    *ppportMaster = nullptr;
    // Stays null unless the lookup fills it in, and the null test below relies on that. A port
    // outside a cluster has no peers to search.
    EXC_Port* pportFound = nullptr;
    if (pport->pclus == nullptr || EXC_CSelectPort(pport->pclus, usMasterPort, &pportFound) != 0 ||
        pportFound == nullptr || pportFound == pport)
        return EXC_CPA_NO_MASTER;
    *ppportMaster = pportFound;
    return 0;
}

// Every server key of a is one of b.
bool prv_bKeysContained(EXC_Port* a, EXC_Port* b) {
    // Containment runs one way only, so equality takes two calls with the arguments swapped. An
    // empty a is contained in any b.
    for (EXC_Server* ps = a->pserverHead; ps != nullptr; ps = ps->pserverNext) {
        EXC_Server* psFound = nullptr;
        if (EXC_PSelectServer(b, ps->ulServerIdKey, &psFound) != 0) return false;
    }
    return true;
}

}  // namespace

// Run this after any change to a weight or to the bound: the round robin takes its starting level
// and its end conditions from these figures. Weights 5, 0 and -1 give a maximum of 5, two servers
// down and bAllZero 0.
void EXC_PSetMaxWeight(EXC_Port* pport) {
    i32 lMax = 0;
    i32 lLocalMax = 0;
    u32 ulDown = 0;
    for (EXC_Server* ps = pport->pserverHead; ps != nullptr; ps = ps->pserverNext) {
        const i32 w = ps->sWeight;
        if (w <= 0) ++ulDown;
        if (w > lMax) lMax = w;
        if (ps->ucType == EXC_SERVER_LOCAL && w > lLocalMax) lLocalMax = w;
    }
    // The round robin tests this count for equality with ulNumServers, so a larger value would
    // never match and must be capped.
    pport->ulNumNodesDown = ulDown > pport->ulNumServers ? pport->ulNumServers : ulDown;
    // Also taken for a port with no servers. The maximum must stay positive here: a bound of 20
    // gives 10, and a bound of 1 gives 1 instead of 0.
    if (lMax == 0) {
        pport->lMaxWeight = EXC_PIdleMaxWeight(pport->sWeightBound);
        pport->bAllZero = 1;
    } else {
        pport->lMaxWeight = lMax;
        pport->bAllZero = 0;
    }
    // Set as well when the port has no local server at all.
    pport->bAllLocalsZero = lLocalMax == 0 ? 1 : 0;
    for (EXC_Rule* pr = pport->pruleHead; pr != nullptr; pr = pr->pruleNext) {
        EXC_SSSetMaxWeight(&pr->assSets[0]);
        EXC_SSSetMaxWeight(&pr->assSets[1]);
    }
}

int EXC_PSetWeightBound(EXC_Port* pport, i16 sBound) {
    // One unsigned comparison covers both ends: 0 becomes 65535 and is refused, 100 becomes 99 and
    // passes, 101 becomes 100 and is refused.
    if (static_cast<u16>(sBound - 1) > 99) return EXC_PW_BOUND_REFUSED;
    pport->sWeightBound = sBound;
    // lMaxWeight is still the figure from before the change, so the walk is skipped when no weight
    // can exceed the new bound. Servers marked down keep their -1, and their saved weight is
    // capped only when they come back up.
    if (sBound < pport->lMaxWeight) {
        for (EXC_Server* ps = pport->pserverHead; ps != nullptr; ps = ps->pserverNext)
            if (ps->sWeight > sBound) ps->sWeight = sBound;
    }
    EXC_PSetMaxWeight(pport);
    return 0;
}

int EXC_PMarkServerDown(EXC_Port* pport, EXC_Server* pserver) {
    if (pserver->sWeight == -1) return 0;
    for (EXC_Rule* pr = pport->pruleHead; pr != nullptr; pr = pr->pruleNext) EXC_RMarkServerDown(pr, pserver);
    pserver->sSavedWeight = pserver->sWeight;
    pserver->sWeight = -1;
    EXC_PSetMaxWeight(pport);
    EXC_CTRemoveServer(EXC_CTOfMachine(), pserver);
    EXC_PReleaseHalfOpen(pport, pserver);
    EXC_ATRemoveServer(pport->pat, pserver);
    return 0;
}

int EXC_PMarkServerUp(EXC_Port* pport, EXC_Server* pserver) {
    if (pserver->sWeight != -1) return 0;
    // The bound may have dropped while the server was down: a saved 30 under a bound of 20 returns
    // as 20. A saved 0 returns as 0 and still counts as down.
    pserver->sWeight = pserver->sSavedWeight < pport->sWeightBound ? pserver->sSavedWeight : pport->sWeightBound;
    pserver->sSavedWeight = -1;
    for (EXC_Rule* pr = pport->pruleHead; pr != nullptr; pr = pr->pruleNext) EXC_RMarkServerUp(pr, pserver);
    EXC_PSetMaxWeight(pport);
    return 0;
}

int EXC_PSetAffinityTableCPA(EXC_Port* pport, u16 usMasterPort) {
    if (usMasterPort == pport->usPort) {
        if (pport->pportCPAMaster != nullptr && pport->pat != &pport->myAT) return EXC_PRemovePortFromMaster(pport);
        return EXC_CPA_NOT_SLAVE;
    }
    if (pport->pportCPAMaster == nullptr && pport->pat == &pport->myAT && pport->pportCPASlaves == nullptr) {
        const int rc = EXC_PCompareAllServers(pport, usMasterPort);
        if (rc != 0) return rc;
        return EXC_PAddPortToMaster(pport, usMasterPort);
    }
    return pport->pat != &pport->myAT ? EXC_CPA_NO_OWN_TABLE : EXC_CPA_IS_MASTER;
}

int EXC_PCompareAllServers(EXC_Port* pport, u16 usMasterPort) {
    EXC_Port* pportMaster = nullptr;
    const int rc = prv_iFindMaster(pport, usMasterPort, &pportMaster);
    if (rc != 0) return rc;
    if (!prv_bKeysContained(pport, pportMaster) || !prv_bKeysContained(pportMaster, pport))
        return EXC_CPA_SERVERS_DIFFER;
    return 0;
}

int EXC_PAddPortToMaster(EXC_Port* pport, u16 usMasterPort) {
    EXC_Port* pportMaster = nullptr;
    const int rc = prv_iFindMaster(pport, usMasterPort, &pportMaster);
    if (rc != 0) return rc;
    if (pport->ulStickyTime != 0 && pport->ulStickyTime == pportMaster->ulStickyTime &&
        pport->ulStickyClientAddrMask == pportMaster->ulStickyClientAddrMask) {
        if (pportMaster->pportCPAMaster != nullptr) return EXC_CPA_MASTER_IS_SLAVE;
        // A sticky master whose table could not be made has nothing to share.
        if (pportMaster->pat == nullptr) return EXC_CPA_NO_MASTER;
        pport->pportCPAMaster = pportMaster;
        pport->pportCPASlaves = pportMaster->pportCPASlaves;
        pportMaster->pportCPASlaves = pport;
        EXC_ATDeallocateHashtableContents(&pport->myAT);
        pport->pat = pportMaster->pat;
        return 0;
    }
    if (pport->ulStickyTime == 0 && pportMaster->ulStickyTime == 0) return EXC_CPA_NOT_STICKY;
    return EXC_CPA_STICKY_DIFFERS;
}

int EXC_PRemovePortFromMaster(EXC_Port* pport) {
    EXC_Port* pportMaster = pport->pportCPAMaster;
    if (pportMaster == nullptr) return EXC_CPA_NOT_SLAVE;
    EXC_Port* pportPred = pportMaster;
    while (pportPred->pportCPASlaves != nullptr && pportPred->pportCPASlaves != pport)
        pportPred = pportPred->pportCPASlaves;
    if (pportPred->pportCPASlaves != pport) return EXC_CPA_NOT_SLAVE;
    pportPred->pportCPASlaves = pport->pportCPASlaves;
    // The shared table must not keep naming this port's servers: their later
    // removal cleans only the port's own table.
    for (EXC_Server* ps = pport->pserverHead; ps != nullptr; ps = ps->pserverNext)
        EXC_ATRemoveServer(pportMaster->pat, ps);
    pport->pportCPAMaster = nullptr;
    pport->pportCPASlaves = nullptr;
    pport->pat = &pport->myAT;
    EXC_ATDeallocateHashtableContents(&pport->myAT);
    return 0;
}

void EXC_PRemoveSlavesFromPort(EXC_Port* pport) {
    while (pport->pportCPASlaves != nullptr) {
        if (EXC_PRemovePortFromMaster(pport->pportCPASlaves) != 0) break;
    }
}

u32 EXC_PStickyBitsToMask(u32 ulBits) {
    // Length 0 would shift a 32-bit value by 32, which is undefined. Length 24 gives 0xFFFFFF00
    // before the byte swap.
    if (ulBits < 1 || ulBits > 32) return 0;
    return htonltmp(0xFFFFFFFFu << (32 - ulBits));
}

u32 EXC_PMaskToStickyBits(u32 ulMask) {
    const u32 ulHost = htonltmp(ulMask);
    // Compares with each possible prefix, so a mask with a gap, such as 0xFF00FF00 in host order,
    // matches none and gives 0.
    for (u32 n = 1; n <= 32; ++n)
        if (ulHost == 0xFFFFFFFFu << (32 - n)) return n;
    return 0;
}
