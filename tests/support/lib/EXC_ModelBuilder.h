// Builds model objects on the current machine the way the commands do
// (locks, pool top-up), for tests of every unit that needs clusters, ports,
// servers or rules.
#pragma once

#include "../../../include/EXC_ExecutorState.h"
#include "../../../model/EXC_ModelTypes.h"

class EXC_ModelBuilder {
public:
    // Builds the cluster set (start-up defaults), the connection table and
    // the return-address table when the machine has no cluster set yet, and gives the machine the own address
    // ulNFA (0 keeps the current one).
    explicit EXC_ModelBuilder(u32 ulNFA = kNFA);

    static constexpr u32 kNFA = EXC_IpAddr(192, 0, 2, 250);

    EXC_ClusterSet* CS() const { return peTheVXExecutor->pcs; }

    // Each adds under lockCommand and lockExecutor and reports a refusal
    // of the model (EXC_SupportFailure). Ports are given in host order.
    EXC_Cluster* Cluster(u32 ulAddress, u32 ulKey, const char* pszName = "cluster");
    EXC_Port* Port(EXC_Cluster* pclus, u16 usPortHost);
    EXC_Server* Server(EXC_Port* pport, u32 ulKey, u32 ulAddress, const char* pszName = "server");
    EXC_Rule* Rule(EXC_Port* pport, const char* pszName);
    // Links a server into set 0 or 1 of a rule.
    void Link(EXC_Rule* prule, EXC_Server* pserver, u8 ucSet = 0);

    // Elements of the pool in use now, and all its elements.
    static u32 InUse(const EXC_MemoryPool& mp);
    static u32 Capacity(const EXC_MemoryPool& mp);
};
