#include "EXC_Cluster.h"

#include <cstring>

#include "../include/EXC_Bytes.h"
#include "../include/EXC_Executor.h"
#include "../include/EXC_HaFsmLookup.h"
#include "../include/EXC_List.h"
#include "../include/EXC_Settings.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_MemoryPool.h"
#include "EXC_Port.h"

namespace {

EXC_Port* prv_Port(EXC_MemoryPoolElement* pmpe) { return EXC_MPData<EXC_Port>(pmpe); }

// Returns the element rather than the port, since deletion needs it for unlinking and for the
// return to the pool.
EXC_MemoryPoolElement* prv_FindPortElement(EXC_Cluster* pclus, u16 usPort) {
    for (EXC_MemoryPoolElement* pmpe = pclus->pmpePortHead; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
        if (prv_Port(pmpe)->usPort == usPort) return pmpe;
    }
    return nullptr;
}

void prv_LinkPort(EXC_Cluster* pclus, EXC_Port* pport) {
    EXC_ListPush<&EXC_Port::pportNext, &EXC_Port::pportPrev>(pclus->pportHead, pport);
}

void prv_UnlinkPort(EXC_Cluster* pclus, EXC_Port* pport) {
    EXC_ListUnlink<&EXC_Port::pportNext, &EXC_Port::pportPrev>(pclus->pportHead, pport);
}

}  // namespace

int EXC_CInit(EXC_Cluster* pclus, EXC_Executor* pexecutor, u32 ulAddress, u32 ulKey, const char* pszName,
              u32 ulMaxNumberOfPorts, u32 ulMaxNumberOfServers, u32 ulStickyTime, u16 usAffinityKind,
              i16 sWeightBound, u8 ucType, u8 ucReplicate, u32 ulStaleTimeout, u32 ulSharedBandwidth) {
    // Every counter, list and pointer starts empty whatever the element held.
    *pclus = EXC_Cluster{};
    pclus->pexecutor = pexecutor;
    pclus->ulAddress = ulAddress;
    pclus->ulKey = ulKey;
    // Up to 65 bytes, zero-filled; a full-length name has no terminator.
    EXC_CopyTextField(pclus->szName, pszName, EXC_NAME_SIZE);
    pclus->ulMaxNumberOfPorts = ulMaxNumberOfPorts;
    pclus->ulMaxNumberOfServers = ulMaxNumberOfServers;
    pclus->ulStickyTime = ulStickyTime;
    pclus->usAffinityKind = usAffinityKind;
    pclus->sWeightBound = sWeightBound;
    pclus->ucType = ucType;
    pclus->ucReplicate = ucReplicate;
    pclus->ulStaleTimeout = ulStaleTimeout;
    pclus->ulSharedBandwidth = ulSharedBandwidth;
    // Starting value for the owner match in EXC_CIsFsmForwardingForCluster, until a settings
    // record replaces it.
    pclus->ulFsmAddr = pexecutor->ulNFA;
    pclus->aulProportions[0] = 50;
    pclus->aulProportions[1] = 50;
    return 0;
}

// An exact number wins over the fall-back: with ports 80 and 0 present, a lookup of 80 gives its
// own port and a lookup of 443 gives port 0. On failure *ppport is null.
int EXC_CSelectPort(EXC_Cluster* pclus, u16 usPort, EXC_Port** ppport) {
    for (EXC_Port* pport = pclus->pportHead; pport != nullptr; pport = pport->pportNext) {
        if (pport->usPort == usPort) {
            *ppport = pport;
            return 0;
        }
    }
    *ppport = pclus->pportDefault;
    return *ppport != nullptr ? 0 : EXC_C_NO_PORT;
}

int EXC_CPortExist(EXC_Cluster* pclus, u16 usPort) {
    return prv_FindPortElement(pclus, usPort) != nullptr ? 0 : EXC_C_NO_PORT;
}

// The limit is tested before the duplicate, so with a limit of 8 and 8 ports present, adding a
// number that already exists gives -4, not -3. *ppport stays null on every failure.
int EXC_CInsertPort(EXC_Cluster* pclus, u16 usPort, EXC_Port** ppport) {
    *ppport = nullptr;
    if (pclus->ulNumPorts >= pclus->ulMaxNumberOfPorts) return EXC_C_FULL_OF_PORTS;
    if (EXC_CPortExist(pclus, usPort) == 0) return EXC_C_PORT_EXISTS;
    EXC_MemoryPoolElement* pmpe = EXC_MPTake(&pclus->pexecutor->mpPorts);
    if (pmpe == nullptr) return EXC_C_PORT_POOL_EMPTY;

    EXC_MPListPush(pclus->pmpePortHead, pmpe);

    EXC_Port* pport = prv_Port(pmpe);
    // The cluster's current values become the new port's starting values. EXC_CUpdateCluster
    // writes only the cluster's own fields, so it does not go back over ports made here.
    if (EXC_PInit(pport, usPort, pclus, pclus->ulMaxNumberOfServers, pclus->ulStaleTimeout, pclus->ulStickyTime,
                  pclus->usAffinityKind, pclus->sWeightBound, pclus->ucType, EXC_METHOD_MAC,
                  pclus->ucReplicate) != 0) {
        EXC_LOG(1, EXC_DBG_NONE, "cip: PInit failed\n");
        if (pmpe->pmpeNext != nullptr) EXC_LOG(1, EXC_DBG_NONE, "cip: unchaining non-null\n");
        // Only the element list needs undoing: the typed list, the count and the shortcuts are not
        // touched until initialisation has succeeded.
        EXC_MPListUnlink(pclus->pmpePortHead, pmpe);
        EXC_MPReturn(pmpe);
        return EXC_C_PORT_INIT_FAILED;
    }

    prv_LinkPort(pclus, pport);
    ++pclus->ulNumPorts;
    // Compared without conversion, so usFtpControlPort must be in the same byte order as usPort.
    if (usPort == pclus->pexecutor->usFtpControlPort) pclus->pportFTP = pport;
    if (usPort == 0) pclus->pportDefault = pport;
    *ppport = pport;
    return 0;
}

int EXC_CDeletePort(EXC_Cluster* pclus, u16 usPort) {
    EXC_MemoryPoolElement* pmpe = prv_FindPortElement(pclus, usPort);
    if (pmpe == nullptr) return EXC_C_NO_PORT;
    EXC_Port* pport = prv_Port(pmpe);
    {
        // One hold across teardown and unlinking: the port stays findable
        // while its connection records are removed (they are matched through
        // the port lookup), and nothing on the packet path sees it half gone.
        EXC_LockGuard g(pclus->pexecutor->lockExecutor);
        (void)EXC_PDeleteLocked(pport);
        prv_UnlinkPort(pclus, pport);
        EXC_MPListUnlink(pclus->pmpePortHead, pmpe);
        --pclus->ulNumPorts;
        // Cleared under the same hold, so no lookup can fall back to a port
        // whose element is already back in the pool.
        if (pclus->pportFTP == pport) pclus->pportFTP = nullptr;
        if (pclus->pportDefault == pport) pclus->pportDefault = nullptr;
        EXC_MPReturn(pmpe);
    }
    return 0;
}

// The record is consumed as it is read: applied flags are cleared in the caller's buffer, so a
// second pass over the same buffer changes nothing. Fields whose flag is zero keep their value.
int EXC_CUpdateCluster(EXC_Cluster* pclus, u8* pucSettings) {
    u8* p = pucSettings;
    // Lowering the limit removes no port. With 6 ports and a new limit of 4, EXC_CInsertPort
    // refuses until three deletions bring the count to 3.
    if (EXC_TakeSetFlag(p, EXC_CSET_F_MAX_PORTS)) pclus->ulMaxNumberOfPorts = EXC_Ld32(p, EXC_CSET_MAX_PORTS);
    if (EXC_TakeSetFlag(p, EXC_CSET_F_MAX_SERVERS)) pclus->ulMaxNumberOfServers = EXC_Ld32(p, EXC_CSET_MAX_SERVERS);
    if (EXC_TakeSetFlag(p, EXC_CSET_F_STICKY_TIME)) pclus->ulStickyTime = EXC_Ld32(p, EXC_CSET_STICKY_TIME);
    if (EXC_TakeSetFlag(p, EXC_CSET_F_AFFINITY_KIND)) pclus->usAffinityKind = EXC_Ld16(p, EXC_CSET_AFFINITY_KIND);
    if (EXC_TakeSetFlag(p, EXC_CSET_F_WEIGHT_BOUND))
        pclus->sWeightBound = static_cast<i16>(EXC_Ld16(p, EXC_CSET_WEIGHT_BOUND));
    if (EXC_TakeSetFlag(p, EXC_CSET_F_TYPE)) pclus->ucType = EXC_Ld8(p, EXC_CSET_TYPE);
    if (EXC_TakeSetFlag(p, EXC_CSET_F_REPLICATE)) pclus->ucReplicate = EXC_Ld8(p, EXC_CSET_REPLICATE);
    if (EXC_TakeSetFlag(p, EXC_CSET_F_STALE_TIMEOUT)) pclus->ulStaleTimeout = EXC_Ld32(p, EXC_CSET_STALE_TIMEOUT);
    if (EXC_TakeSetFlag(p, EXC_CSET_F_PROPORTIONS)) {
        // One flag covers all four entries, read from offsets 0x2c, 0x30, 0x34 and 0x38.
        for (std::size_t i = 0; i < 4; ++i) pclus->aulProportions[i] = EXC_Ld32(p, EXC_CSET_PROPORTIONS + 4 * i);
    }
    if (EXC_TakeSetFlag(p, EXC_CSET_F_SHARED_BW)) pclus->ulSharedBandwidth = EXC_Ld32(p, EXC_CSET_SHARED_BW);
    // Raw copy: the address stays in network order.
    if (EXC_TakeSetFlag(p, EXC_CSET_F_FSM_ADDR)) pclus->ulFsmAddr = EXC_Ld32(p, EXC_CSET_FSM_ADDR);
    return 0;
}

// Empties the cluster but leaves its own element and list links alone; the cluster set handles
// those afterwards.
int EXC_CDeleteLocked(EXC_Cluster* pclus) {
    // Ports stay linked until all are torn down: record removal matches
    // records through the cluster's port lookup and its port-0 fall-back.
    for (EXC_MemoryPoolElement* pmpe = pclus->pmpePortHead; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
        (void)EXC_PDeleteLocked(prv_Port(pmpe));
    }
    while (pclus->pmpePortHead != nullptr) {
        EXC_MemoryPoolElement* pmpe = pclus->pmpePortHead;
        // The head moves on before the element is returned, because after that its pmpeNext no
        // longer belongs to this list.
        pclus->pmpePortHead = pmpe->pmpeNext;
        EXC_MPReturn(pmpe);
    }
    // The typed list is dropped whole, so the ports need no unlinking one by one; the caller's
    // hold hides the steps in between.
    pclus->pportHead = nullptr;
    pclus->pportDefault = nullptr;
    pclus->pportFTP = nullptr;
    pclus->ulNumPorts = 0;
    return 0;
}

int EXC_CDelete(EXC_Cluster* pclus) {
    EXC_LockGuard g(pclus->pexecutor->lockExecutor);
    return EXC_CDeleteLocked(pclus);
}

void EXC_CCalculateBPS(int iLevel, EXC_Cluster* pclus, u32 ulSeconds) {
    // Rebuilt from zero on each pass, so ports deleted since the last one drop out of the total.
    pclus->ulBytesTransferred = 0;
    for (EXC_Port* pport = pclus->pportHead; pport != nullptr; pport = pport->pportNext) {
        EXC_PCalculateBPS(iLevel, pport, ulSeconds);
        pclus->ulBytesTransferred += pport->ulBytesTransferred;
    }
    // Whole-number division: 1000 bytes over 3 seconds gives 333. An interval of 0 gives a rate of
    // 0 instead of a division by zero.
    pclus->ulBytesPerSecond = ulSeconds != 0 ? pclus->ulBytesTransferred / ulSeconds : 0;
    EXC_LOG(iLevel, EXC_DBG_NONE, "CCBPS: clus 0x%X bt=%d bps=%d\n", pclus->ulAddress, pclus->ulBytesTransferred,
            pclus->ulBytesPerSecond);
}

int EXC_CIsFsmForwardingForCluster(EXC_Cluster* pclus) {
    EXC_Executor* pe = peTheVXExecutor;
    return pe == nullptr ? -1 : EXC_CIsFsmForwardingForClusterOf(pe, pclus);
}

// Starting again from zero lets the maximum go down as well as up. With active-cookie rules of 30,
// 60 and 45, leaving out the 60 gives 45; with no such rule left the result is 0.
int EXC_CResetLongestACStickytime(EXC_Cluster* pclus, EXC_Rule* prule) {
    pclus->ulLongestACStickyTime = 0;
    for (EXC_Port* pport = pclus->pportHead; pport != nullptr; pport = pport->pportNext) {
        for (EXC_Rule* pr = pport->pruleHead; pr != nullptr; pr = pr->pruleNext) {
            // Compared by pointer, so a rule still on its port's list can be discounted; a null
            // prule leaves none out.
            if (pr == prule || pr->ulAffinityKind != EXC_AFFINITY_ACTIVE_COOKIE) continue;
            if (pr->ulStickyTime > pclus->ulLongestACStickyTime) pclus->ulLongestACStickyTime = pr->ulStickyTime;
        }
    }
    EXC_LOG(1, EXC_DBG_NONE, "EXC_CRLACS: Saving a stickytime of %d.\n", pclus->ulLongestACStickyTime);
    return 0;
}
