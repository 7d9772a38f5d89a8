#include "EXC_CounterAudit.h"

#include <map>
#include <set>
#include <sstream>

#include "../../engine/EXC_ConnectionRecord.h"
#include "../../engine/EXC_ConnectionTable.h"
#include "../../engine/EXC_EngineState.h"
#include "../../include/EXC_ExecutorState.h"
#include "../../model/EXC_ModelTypes.h"

namespace {

struct Counts {
    u32 ulActive = 0;
    u32 ulFinished = 0;
    u32 ulHalfOpen = 0;
};

// A true result also promises a non-null pserver, which the tally follows without a further check.
bool IsCounted(const EXC_ConnectionRecord* pcr) {
    if (pcr->pserver == nullptr || (pcr->tcpflgmsk & EXC_CRF_ADVISOR) != 0) return false;
    if (EXC_CRIsServerSide(pcr)) return pcr->ucCurrentTCPState != CLOSD;
    return pcr->ucCurrentTCPState != LISTN;
}

void Compare(std::ostringstream& os, const char* what, const void* obj, u32 key, const char* field, u32 fromTable,
             u32 counter) {
    // A match writes nothing, so an empty stream means that the audit passed.
    if (fromTable == counter) return;
    os << what << ' ' << obj << " key " << key << ' ' << field << ": table " << fromTable << ", counter " << counter
       << '\n';
}

}  // namespace

std::string EXC_AuditCounters() {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_ConnectionTable* pct = pctTheVXConnectionTable;
    std::ostringstream os;
    EXC_LockGuard ge(pe->lockExecutor);
    EXC_LockGuard gt(pe->lockConnectionTable);

    std::map<const EXC_Server*, Counts> servers;
    std::map<const EXC_Port*, Counts> ports;
    if (pe->pcs != nullptr) {
        for (EXC_Cluster* pclus = pe->pcs->pclusHead; pclus != nullptr; pclus = pclus->pclusNext) {
            for (EXC_Port* pport = pclus->pportHead; pport != nullptr; pport = pport->pportNext) {
                // Naming the key creates a zero entry, so a port or server without records is
                // compared too. A leftover counter of 3 then shows as table 0, counter 3.
                ports[pport];
                for (EXC_Server* ps = pport->pserverHead; ps != nullptr; ps = ps->pserverNext) servers[ps];
            }
        }
    }

    // All records are gathered before any is judged, because a partner may sit in a later bucket.
    std::set<const EXC_ConnectionRecord*> inTable;
    for (EXC_MemoryPoolElement* head : pct->apmpeBucket)
        for (EXC_MemoryPoolElement* pmpe = head; pmpe != nullptr; pmpe = pmpe->pmpeNext)
            inTable.insert(EXC_MPData<EXC_ConnectionRecord>(pmpe));

    u64 ullFinished = 0;
    for (const EXC_ConnectionRecord* pcr : inTable) {
        if (pcr->pcrNAT != nullptr) {
            // The partner is looked up by address first and followed only when it is in the table,
            // since a pointer to a record outside it may be stale.
            if (inTable.count(pcr->pcrNAT) == 0) {
                os << "record " << pcr << " names partner " << pcr->pcrNAT << " outside the table\n";
            } else if (pcr->pcrNAT->pcrNAT != pcr) {
                os << "record " << pcr << " names partner " << pcr->pcrNAT << " which does not name it back\n";
            }
        }
        if (pcr->pserver != nullptr && servers.count(pcr->pserver) == 0) {
            os << "record " << pcr << " names server " << pcr->pserver << " outside the model\n";
            // The server is not followed, and indexing the map with it would add an entry that the
            // comparison below reads through. The record is therefore left out of every tally, the
            // executor's finished total included.
            continue;
        }
        if (IsCounted(pcr)) {
            Counts& cs = servers[pcr->pserver];
            Counts& cp = ports[pcr->pserver->pport];
            if (EXC_CRIsOpenState(pcr->ucCurrentTCPState)) {
                ++cs.ulActive;
                ++cp.ulActive;
            } else {
                ++cs.ulFinished;
                // Finished records are tallied per server and for the executor, but not per port.
                ++ullFinished;
            }
        }
        // Tested apart from IsCounted, as the flag alone says that a count is held. A record in a
        // wrong state is reported and still tallied.
        if (pcr->bHalfOpenHeld != 0) {
            // A count is held only while the connection is half-open.
            if (!EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState)) {
                os << "record " << pcr << " in state " << int(pcr->ucCurrentTCPState) << " flags 0x" << std::hex
                   << int(pcr->tcpflgmsk) << std::dec << " holds a half-open count\n";
            }
            // With pportHalfOpen set, the count belongs to that port alone; otherwise it belongs
            // to the server and the server's port, so both tallies rise by one.
            if (pcr->pportHalfOpen != nullptr) {
                ++ports[pcr->pportHalfOpen].ulHalfOpen;
            } else {
                ++servers[pcr->pserver].ulHalfOpen;
                ++ports[pcr->pserver->pport].ulHalfOpen;
            }
        }
    }

    for (const auto& [ps, c] : servers) {
        Compare(os, "server", ps, ps->ulServerIdKey, "active", c.ulActive, ps->ulActiveConnections);
        Compare(os, "server", ps, ps->ulServerIdKey, "finished", c.ulFinished, ps->ulFINishedConnections);
        Compare(os, "server", ps, ps->ulServerIdKey, "half-open", c.ulHalfOpen, ps->ulNumHalfOpen);
    }
    for (const auto& [pp, c] : ports) {
        // usPort is in network order; the report shows the host value.
        const u32 key = EXC_ntohs(pp->usPort);
        Compare(os, "port", pp, key, "active", c.ulActive, pp->ulActiveConnections);
        Compare(os, "port", pp, key, "half-open", c.ulHalfOpen, pp->ulNumHalfOpen);
    }
    if (ullFinished != pe->ullFinConnections.load()) {
        os << "executor finished: table " << ullFinished << ", counter " << pe->ullFinConnections.load() << '\n';
    }
    return os.str();
}
