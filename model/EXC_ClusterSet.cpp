/*
 * Keeps clusters in two structures at once: hash chains of pool elements, searched by address, and
 * a linked list, searched by key. An insert takes an element from the executor's pool, fills it
 * from the set's defaults and links it into both; a delete tears down its ports, unlinks it from
 * both and gives the element back. The select functions try an exact find first, then the default
 * cluster, a role taken by inserting the null address. EXC_iCSInit has to run before the rest,
 * which rely on its executor pointer and empty chains.
 */
#include "EXC_ClusterSet.h"

#include "../include/EXC_Executor.h"
#include "../include/EXC_List.h"
#include "../runtime/EXC_MemoryPool.h"
#include "EXC_Cluster.h"

namespace {

EXC_Cluster* prv_Cluster(EXC_MemoryPoolElement* pmpe) { return EXC_MPData<EXC_Cluster>(pmpe); }

void prv_LinkCluster(EXC_ClusterSet* pcs, EXC_Cluster* pclus) {
    EXC_ListPush<&EXC_Cluster::pclusNext, &EXC_Cluster::pclusPrev>(pcs->pclusHead, pclus);
}

void prv_UnlinkCluster(EXC_ClusterSet* pcs, EXC_Cluster* pclus) {
    EXC_ListUnlink<&EXC_Cluster::pclusNext, &EXC_Cluster::pclusPrev>(pcs->pclusHead, pclus);
}

EXC_MemoryPoolElement* prv_FindElementByAddress(EXC_ClusterSet* pcs, u32 ulAddress) {
    for (EXC_MemoryPoolElement* pmpe = pcs->apmpeClusterHash[EXC_CSBucketOf(ulAddress)]; pmpe != nullptr;
         pmpe = pmpe->pmpeNext) {
        if (prv_Cluster(pmpe)->ulAddress == ulAddress) return pmpe;
    }
    return nullptr;
}

}  // namespace

int EXC_iCSInit(EXC_ClusterSet* pcs, EXC_Executor* pexecutor, u32 ulMaxNumberOfClusters, u32 ulMaxNumberOfPorts,
                u32 ulMaxNumberOfServers, u32 ulStaleTimeout, u32 ulStickyTime, u16 usAffinityKind,
                i16 sWeightBound, u8 ucType, u8 ucReplicate) {
    // Expects a set without clusters: the heads are simply cleared, so elements still linked would
    // not go back to the pool.
    pcs->pexecutor = pexecutor;
    pcs->ulNumClusters = 0;
    pcs->ulMaxNumberOfClusters = ulMaxNumberOfClusters;
    pcs->ulMaxNumberOfPorts = ulMaxNumberOfPorts;
    pcs->ulMaxNumberOfServers = ulMaxNumberOfServers;
    pcs->ulStaleTimeout = ulStaleTimeout;
    pcs->ulStickyTime = ulStickyTime;
    pcs->usAffinityKind = usAffinityKind;
    pcs->sWeightBound = sWeightBound;
    pcs->ucType = ucType;
    pcs->ucReplicate = ucReplicate;
    pcs->pclusDefault = nullptr;
    pcs->pclusHead = nullptr;
    for (EXC_MemoryPoolElement*& pmpe : pcs->apmpeClusterHash) pmpe = nullptr;
    return 0;
}

int EXC_CSFindCluster(EXC_ClusterSet* pcs, u32 ulAddress, EXC_Cluster** ppclus) {
    EXC_MemoryPoolElement* pmpe = prv_FindElementByAddress(pcs, ulAddress);
    *ppclus = prv_Cluster(pmpe);
    return pmpe != nullptr ? 0 : EXC_CS_NO_CLUSTER;
}

int EXC_CSFindClusterByKey(EXC_ClusterSet* pcs, u32 ulKey, EXC_Cluster** ppclus) {
    for (EXC_Cluster* pclus = pcs->pclusHead; pclus != nullptr; pclus = pclus->pclusNext) {
        if (pclus->ulKey == ulKey) {
            *ppclus = pclus;
            return 0;
        }
    }
    *ppclus = nullptr;
    return EXC_CS_NO_CLUSTER;
}

int EXC_CSSelectCluster(EXC_ClusterSet* pcs, u32 ulAddress, EXC_Cluster** ppclus) {
    if (EXC_CSFindCluster(pcs, ulAddress, ppclus) == 0) return 0;
    *ppclus = pcs->pclusDefault;
    return *ppclus != nullptr ? 0 : EXC_CS_NO_CLUSTER;
}

// A result of 0 does not prove that the key exists, since the default cluster may carry another
// key. Insert and delete by key therefore use the find without fall-back.
int EXC_CSSelectClusterByKey(EXC_ClusterSet* pcs, u32 ulKey, EXC_Cluster** ppclus) {
    if (EXC_CSFindClusterByKey(pcs, ulKey, ppclus) == 0) return 0;
    *ppclus = pcs->pclusDefault;
    return *ppclus != nullptr ? 0 : EXC_CS_NO_CLUSTER;
}

int EXC_CSInsertCluster(EXC_ClusterSet* pcs, u32 ulAddress, u32 ulKey, const char* pszName, EXC_Cluster** ppclus) {
    *ppclus = nullptr;
    if (ulAddress == pcs->pexecutor->ulNFA) return EXC_CS_OWN_ADDRESS;
    // With a limit of 100, the insert that finds 99 clusters passes and the next is refused; a
    // limit of 0 refuses all.
    if (pcs->ulNumClusters >= pcs->ulMaxNumberOfClusters) return EXC_CS_FULL;
    EXC_Cluster* pclusExisting = nullptr;
    // Keys must be unique because deletion identifies a cluster by its key; a repeated address is
    // not refused.
    if (EXC_CSFindClusterByKey(pcs, ulKey, &pclusExisting) == 0) return EXC_CS_KEY_EXISTS;
    EXC_MemoryPoolElement* pmpe = EXC_MPTake(&pcs->pexecutor->mpClusters);
    if (pmpe == nullptr) return EXC_CS_POOL_EMPTY;

    EXC_Cluster* pclus = prv_Cluster(pmpe);
    if (EXC_CInit(pclus, pcs->pexecutor, ulAddress, ulKey, pszName, pcs->ulMaxNumberOfPorts,
                  pcs->ulMaxNumberOfServers, pcs->ulStickyTime, pcs->usAffinityKind, pcs->sWeightBound, pcs->ucType,
                  pcs->ucReplicate, pcs->ulStaleTimeout, pcs->ulSharedBandwidth) != 0) {
        // Nothing is linked or counted yet, so returning the element undoes the insert.
        EXC_MPReturn(pmpe);
        return EXC_CS_INIT_FAILED;
    }
    // Linked only once initialised: the receive path may look the bucket up.
    EXC_MPListPush(pcs->apmpeClusterHash[EXC_CSBucketOf(ulAddress)], pmpe);
    prv_LinkCluster(pcs, pclus);
    ++pcs->ulNumClusters;

    if (ulAddress == EXC_NULL_ADDRESS) pcs->pclusDefault = pclus;
    *ppclus = pclus;
    return 0;
}

int EXC_CSDeleteCluster(EXC_ClusterSet* pcs, EXC_Cluster* pclus) {
    if (pclus == nullptr) return EXC_CS_NO_CLUSTER;
    EXC_MemoryPoolElement** ppmpeBucket = &pcs->apmpeClusterHash[EXC_CSBucketOf(pclus->ulAddress)];
    // The chain is searched by key, as clusters in it may share an address.
    EXC_MemoryPoolElement* pmpe = *ppmpeBucket;
    while (pmpe != nullptr && prv_Cluster(pmpe)->ulKey != pclus->ulKey) pmpe = pmpe->pmpeNext;
    if (pmpe == nullptr) return EXC_CS_NO_CLUSTER;
    // From here on the record found in the chain is used, whichever pointer the caller passed.
    pclus = prv_Cluster(pmpe);

    // One hold across the teardown and the unlinking: the packet path never
    // sees a cluster whose ports are being freed.
    EXC_LockGuard g(pcs->pexecutor->lockExecutor);
    (void)EXC_CDeleteLocked(pclus);
    prv_UnlinkCluster(pcs, pclus);
    EXC_MPListUnlink(*ppmpeBucket, pmpe);
    --pcs->ulNumClusters;
    // Only the deleted cluster loses the default role; a newer address-0
    // cluster that holds it keeps it.
    if (pcs->pclusDefault == pclus) pcs->pclusDefault = nullptr;
    EXC_MPReturn(pmpe);
    return 0;
}

int EXC_CSDeleteClusterByKey(EXC_ClusterSet* pcs, u32 ulKey) {
    EXC_Cluster* pclus = nullptr;
    if (EXC_CSFindClusterByKey(pcs, ulKey, &pclus) != 0) return EXC_CS_NO_CLUSTER;
    return EXC_CSDeleteCluster(pcs, pclus);
}

int EXC_CSDelete(EXC_ClusterSet* pcs) {
    EXC_LockGuard g(pcs->pexecutor->lockExecutor);
    for (EXC_MemoryPoolElement*& pmpeBucket : pcs->apmpeClusterHash) {
        while (pmpeBucket != nullptr) {
            EXC_MemoryPoolElement* pmpe = pmpeBucket;
            (void)EXC_CDeleteLocked(prv_Cluster(pmpe));
            // The next pointer is read before the element goes back to the pool, which may then
            // reuse it.
            pmpeBucket = pmpe->pmpeNext;
            EXC_MPReturn(pmpe);
        }
    }
    // The list needs no unlinking one by one, since every cluster on it has just been returned
    // through its bucket.
    pcs->pclusHead = nullptr;
    pcs->pclusDefault = nullptr;
    pcs->ulNumClusters = 0;
    return 0;
}
