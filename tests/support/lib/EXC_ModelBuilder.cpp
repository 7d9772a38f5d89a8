/*
 * Adds clusters, ports, servers and rules to the cluster set of peTheVXExecutor, the executor the
 * adding methods work on, which is why the constructor insists on a cluster set being there.
 * Objects are built from the top down: a port goes into a cluster, servers and rules go into a
 * port, and Link then joins a rule to a server. A model call that returns non-zero ends in
 * EXC_SupportFailure.
 */
#include "EXC_ModelBuilder.h"

#include "../../../engine/EXC_ConnectionTable.h"
#include "../../../model/EXC_Cluster.h"
#include "../../../model/EXC_ClusterSet.h"
#include "../../../model/EXC_Port.h"
#include "../../../model/EXC_ReturnAddressTable.h"
#include "../../../model/EXC_Rule.h"
#include "../../../runtime/EXC_MemoryPool.h"
#include "EXC_SupportFailure.h"

namespace {

// The default argument takes its location where Refused is called, so a report names the line of
// this builder that failed, not the line of the test.
void Refused(int iRc, const std::string& what, EXC_SourceLocation where = EXC_SourceLocation::current()) {
    if (iRc != 0) EXC_SupportFailure(what + " refused with " + std::to_string(iRc), where);
}

}  // namespace

EXC_ModelBuilder::EXC_ModelBuilder(u32 ulNFA) {
    EXC_Executor* pe = peTheVXExecutor;
    if (ulNFA != 0) pe->ulNFA = ulNFA;
    if (pe->pcs == nullptr) EXC_SupportFailure("the executor has no cluster set");
}

EXC_Cluster* EXC_ModelBuilder::Cluster(u32 ulAddress, u32 ulKey, const char* pszName) {
    EXC_Executor* pe = peTheVXExecutor;
    // lockCommand comes first, then lockExecutor, as in the other adding methods; the guards
    // release them in reverse order.
    EXC_LockGuard gc(pe->lockCommand);
    EXC_LockGuard ge(pe->lockExecutor);
    // Stays null when the model refuses without writing it, and the caller gets that null once an
    // installed failure handler returns.
    EXC_Cluster* pclus = nullptr;
    Refused(EXC_CSInsertCluster(pe->pcs, ulAddress, ulKey, pszName, &pclus), "cluster key " + std::to_string(ulKey));
    return pclus;
}

EXC_Port* EXC_ModelBuilder::Port(EXC_Cluster* pclus, u16 usPortHost) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_LockGuard gc(pe->lockCommand);
    EXC_LockGuard ge(pe->lockExecutor);
    EXC_Port* pport = nullptr;
    Refused(EXC_CInsertPort(pclus, EXC_htons(usPortHost), &pport), "port " + std::to_string(usPortHost));
    return pport;
}

EXC_Server* EXC_ModelBuilder::Server(EXC_Port* pport, u32 ulKey, u32 ulAddress, const char* pszName) {
    EXC_Executor* pe = peTheVXExecutor;
    // The server pool holds one element per chunk: grow it as the add
    // command does, outside the locks.
    EXC_MPCheckSpace(&pe->mpServers, 1, EXC_MP_LOCK_EXECUTOR);
    EXC_LockGuard gc(pe->lockCommand);
    EXC_LockGuard ge(pe->lockExecutor);
    // A made-up, locally administered address that ends in the low byte of the key, so keys 1 and
    // 257 share one.
    const u8 aucMac[6] = {0x02, 0, 0, 0, 0, static_cast<u8>(ulKey)};
    EXC_Server* pserver = nullptr;
    Refused(EXC_PInsertServer(pport, pszName, ulKey, ulAddress, pport->usPort, aucMac, nullptr, nullptr, &pserver),
            "server key " + std::to_string(ulKey));
    return pserver;
}

EXC_Rule* EXC_ModelBuilder::Rule(EXC_Port* pport, const char* pszName) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_MPCheckSpace(&pe->mpRules, 1, EXC_MP_LOCK_EXECUTOR);
    EXC_LockGuard gc(pe->lockCommand);
    EXC_LockGuard ge(pe->lockExecutor);
    EXC_Rule* prule = nullptr;
    Refused(EXC_PInsertRule(pport, pszName, &prule), std::string("rule ") + pszName);
    return prule;
}

void EXC_ModelBuilder::Link(EXC_Rule* prule, EXC_Server* pserver, u8 ucSet) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_MPCheckSpace(&pe->mpServerLinks, 1, EXC_MP_LOCK_EXECUTOR);
    EXC_LockGuard gc(pe->lockCommand);
    EXC_LockGuard ge(pe->lockExecutor);
    EXC_ServerLink* psl = nullptr;
    Refused(EXC_RUseServer(prule, pserver->ulServerIdKey, ucSet, &psl),
            "link of server key " + std::to_string(pserver->ulServerIdKey));
}

u32 EXC_ModelBuilder::InUse(const EXC_MemoryPool& mp) {
    u32 n = 0;
    // Adds up the chunks of the list: chunks with 3 and 5 used elements give 8, a pool without
    // chunks gives 0.
    for (const EXC_MemoryPoolChunk* pmpc = mp.pmpcFirst; pmpc != nullptr; pmpc = pmpc->pmpcNext.load()) {
        n += pmpc->ulNumInUse.load();
    }
    return n;
}

u32 EXC_ModelBuilder::Capacity(const EXC_MemoryPool& mp) {
    u32 n = 0;
    for (const EXC_MemoryPoolChunk* pmpc = mp.pmpcFirst; pmpc != nullptr; pmpc = pmpc->pmpcNext.load()) {
        n += pmpc->ulNumElements;
    }
    return n;
}
