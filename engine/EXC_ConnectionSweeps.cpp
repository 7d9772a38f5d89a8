#include "EXC_ConnectionSweeps.h"
#include "EXC_ConnectionRecordInternal.h"

#include "../include/EXC_HaRecord.h"
#include "../include/EXC_LogTypes.h"
#include "../include/EXC_ExecutorState.h"
#include "../runtime/EXC_RuntimeState.h"
#include "EXC_EngineState.h"
#include "../model/EXC_ModelTypes.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_Time.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_ConnectionTableInternal.h"

namespace {

// Times are compared signed, so that a stamp on either side of a wrap of
// the clock still compares by its distance.
bool prv_before(u32 ulTime, u32 ulLimit) { return static_cast<i32>(ulTime - ulLimit) < 0; }

// Either half of a connection may be reset: both have the failed server.
bool prv_wantsReset(const EXC_ConnectionRecord* pcr) {
    const EXC_Server* pserver = pcr->pserver;
    if (pserver == nullptr || pserver->pport == nullptr) return false;
    return pserver->pport->bResetOnServerDown == 1 && pcr->bResetQueued == 0 && pserver->sWeight <= 0 &&
           pserver->ulQuiesced == 0 && pcr->ucCurrentTCPState > SNRCV && !EXC_CRIsAdvisor(pcr);
}

void prv_queueReset(EXC_ResetList& rl, EXC_ConnectionRecord* pcr) {
    EXC_ResetEntry& e = rl.entries[rl.ulCount.load()];
    e.ulClusterAddr = pcr->ulClusterAddr;
    e.ulClientAddr = pcr->clientAddr;
    e.ulAck = pcr->ack;
    e.ulSeq = pcr->seq;
    e.usClusterPort = pcr->ulClusterPort;
    e.usClientPort = pcr->usClientPort;
    ++rl.ulCount;
    pcr->bResetQueued = 1;
    ++pcr->pserver->pport->ulResetsSent;
    EXC_DbgInc(EXC_DBGW_RESETS);
}

// The other half, when it names this record back; a replaced half belongs
// to another connection.
EXC_ConnectionRecord* prv_partnerOf(const EXC_ConnectionRecord* pcr) {
    EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
    return pcrNat != nullptr && pcrNat->pcrNAT == pcr ? pcrNat : nullptr;
}

// The partner of a deleted record expires when it is examined, in this
// sweep or the next.
void prv_expirePartner(EXC_ConnectionRecord* pcr) {
    EXC_ConnectionRecord* pcrNat = prv_partnerOf(pcr);
    if (pcrNat == nullptr) return;
    pcrNat->ts = 0;
    pcrNat->pcrNAT = nullptr;
}

// A record that ends before its handshake is through gives its half-open
// count back, operator records too: they took one for their SYN like any
// other. An idle operator record holds none, and a port whose limit was
// switched off has had its counts cleared.
void prv_giveHalfOpen(EXC_ConnectionRecord* pcr) {
    if ((pcr->tcpflgmsk & EXC_CRF_IDLE) != 0 || EXC_CRIsServerSide(pcr) ||
        !EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState))
        return;
    const EXC_Port* pport = pcr->pserver != nullptr ? pcr->pserver->pport : pcr->pportHalfOpen;
    if (pport == nullptr || pport->ulMaxHalfOpen == 0) return;
    EXC_CRClearHalfOpen(pcr);
}

struct prv_Sweep {
    EXC_ConnectionTable* pct;
    u32 ulNow;
    u32 ulCutoff;  // closing and server-less records idle since before it are gone
    u32 ulKept;
    u32 ulFreed;
};

bool prv_idleTooLong(const EXC_ConnectionRecord* pcr, const prv_Sweep& sw, u32 ulLimit) {
    const u8 s = pcr->ucCurrentTCPState;
    if (s > ESTBD) return prv_before(pcr->ts, sw.ulCutoff);
    if (s == ESTBD) return prv_before(pcr->ts, sw.ulNow - ulLimit);
    return prv_before(pcr->ts, sw.ulNow - EXC_CT_HALF_OPEN_TIMEOUT);
}

bool prv_partnerIdleTooLong(const EXC_ConnectionRecord* pcrNat, const prv_Sweep& sw, u32 ulLimit) {
    if (pcrNat == nullptr) return false;
    if (pcrNat->ucCurrentTCPState > ESTBD) return prv_before(pcrNat->ts, sw.ulCutoff);
    return prv_before(pcrNat->ts, sw.ulNow - ulLimit);
}

void prv_delete(prv_Sweep& sw, EXC_ConnectionRecord* pcr) {
    // Only a client half owes the client's affinity; a server half leaves it
    // to its client half, which expires after it.
    (void)EXC_CTUnlinkRecord(sw.pct, pcr, EXC_CT_GIVE_AFFINITY);
    ++sw.ulFreed;
}

void prv_sweepServerRecord(prv_Sweep& sw, EXC_ConnectionRecord* pcr) {
    EXC_Server* pserver = pcr->pserver;
    HaFsm* pfsm = EXC_CRGetFsmForPcr(pcr);
    const u8 ucState = pfsm->settings.state.load();
    const u8 ucSubstate = pfsm->settings.substate.load();
    u32 ulLimit = pserver->pport != nullptr ? pserver->pport->ulStaleTimeout : 0;
    if (ucState == VX_STANDBY && ucSubstate == VX_SYNCHRONIZED) ulLimit *= 2;
    EXC_ConnectionRecord* pcrNat = prv_partnerOf(pcr);
    const bool bOperator = (pcr->tcpflgmsk & (EXC_CRF_IDLE | EXC_CRF_ADVISOR)) != 0;

    if (prv_idleTooLong(pcr, sw, ulLimit) || prv_partnerIdleTooLong(pcrNat, sw, ulLimit)) {
        EXC_LOG(3, EXC_DBG_NONE, "----GC2 pcr(%d) %x(%d)->%x(%d) [%s,%s,%s] use %x\n", pcr->ts, pcr->clientAddr,
                pcr->usClientPort, pcr->ulClusterAddr, pcr->ulClusterPort, EXC_CRIsServerSide(pcr) ? "S" : "C",
                EXC_CRStateName(pcr->ucPreviousTCPState), EXC_CRStateName(pcr->ucCurrentTCPState),
                EXC_SListenerAddr(pserver));
        prv_giveHalfOpen(pcr);
        if (!bOperator) {
            const bool bClosing = !EXC_CRIsOpenState(pcr->ucCurrentTCPState);
            // A standby counts closing records in from its partner and
            // never out: dropping them there moves nothing.
            if (EXC_CRIsCounted(pcr) && !(bClosing && ucState == VX_STANDBY)) {
                if (bClosing) EXC_LOG(5, EXC_DBG_NONE, "FIN--7\n");
                EXC_CTCounterRelease(pcr);
            }
            (void)EXC_CRQueueHaRecord(pfsm, HA_REC_EXPIRE, pcr);
            prv_expirePartner(pcr);
        }
        prv_delete(sw, pcr);
        return;
    }

    ++sw.ulKept;
    const i32 iHalfLimit = static_cast<i32>(ulLimit / 2);
    if (!bOperator && ucState == VX_ACTIVE && ucSubstate == VX_SYNCHRONIZED &&
        static_cast<i32>(sw.ulNow - pcr->tib) >= iHalfLimit) {
        pcr->tcpflgmsk = static_cast<u8>(pcr->tcpflgmsk | EXC_CRF_KEEPALIVE);
        (void)EXC_CRQueueHaRecord(pfsm, pcrNat != nullptr ? HA_REC_ADD_NAT : HA_REC_ADD, pcr, pcrNat);
        pcr->tib = sw.ulNow;
    }
}

// A content-routing record still waiting for its server.
void prv_sweepServerlessRecord(prv_Sweep& sw, EXC_ConnectionRecord* pcr) {
    EXC_LOG(3, EXC_DBG_NONE, "GC - no server pcr(%d) %x(%d)->%x(%d) [%s,%s]\n", pcr->ts, pcr->clientAddr,
            pcr->usClientPort, pcr->ulClusterAddr, pcr->ulClusterPort, EXC_CRStateName(pcr->ucPreviousTCPState),
            EXC_CRStateName(pcr->ucCurrentTCPState));
    EXC_ConnectionRecord* pcrNat = prv_partnerOf(pcr);
    if (!prv_before(pcr->ts, sw.ulCutoff) && (pcrNat == nullptr || !prv_before(pcrNat->ts, sw.ulCutoff))) {
        ++sw.ulKept;
        return;
    }
    // Its SYN took a half-open count on the port: an unanswered handshake
    // must not keep it.
    prv_giveHalfOpen(pcr);
    prv_expirePartner(pcr);
    prv_delete(sw, pcr);
}

}  // namespace

void EXC_CTFindResets(EXC_ConnectionTable* pct) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_LockGuard ge(pe->lockExecutor);
    EXC_ResetList& rl = pe->rlResets;
    // Resets to clients go by the client router; without one nothing could
    // send them, and a record marked queued would never be reset.
    if (rl.bEnabled == 0 || rl.ulCount.load() != 0 || (rl.bScanRequested == 0 && rl.bScanInProgress == 0) ||
        pe->ulClientRouterAddr == EXC_NULL_ADDRESS)
        return;
    const u32 now = getVxTime();
    if (rl.bScanRequested != 0) EXC_DbgSet(EXC_DBGW_RESET_SCAN_START, now);
    rl.bScanRequested = 0;
    rl.bScanInProgress = 1;

    EXC_LockGuard gt(pe->lockConnectionTable);
    for (EXC_MemoryPoolElement* pmpeHead : pct->apmpeBucket) {
        for (EXC_MemoryPoolElement* pmpe = pmpeHead; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
            EXC_ConnectionRecord* pcr = EXC_MPData<EXC_ConnectionRecord>(pmpe);
            if (!prv_wantsReset(pcr)) continue;
            prv_queueReset(rl, pcr);
            // Full: the next tick that finds the list sent walks again from
            // the first bucket, passing over the records queued already.
            if (rl.ulCount.load() >= EXC_RESET_LIST_SIZE) return;
        }
    }
    rl.bScanInProgress = 0;
    EXC_DbgSet(EXC_DBGW_RESET_SCAN_END, now);
}

void EXC_CTGarbageCollect(EXC_ConnectionTable* pct) {
    EXC_LOG(3, EXC_DBG_NONE, "EXC_CTGarbageCollect entry.\n");
    EXC_Executor* pe = peTheVXExecutor;
    const u32 now = getVxTime();
    const bool bManyClosing = static_cast<i64>(pe->ullFinConnections.load()) >= static_cast<i64>(pe->ulMaxFinConnections);
    if (!bManyClosing && static_cast<i32>(now - pct->ulLastSweepTime) <= EXC_CT_SWEEP_SPACING) return;

    prv_Sweep sw{pct, now, now - pe->ulFinTimeout, 0, 0};
    {
        EXC_LockGuard ge(pe->lockExecutor);
        EXC_LockGuard gt(pe->lockConnectionTable);
        for (EXC_MemoryPoolElement* pmpeHead : pct->apmpeBucket) {
            EXC_MemoryPoolElement* pmpe = pmpeHead;
            while (pmpe != nullptr) {
                // A sweep deletes only the record in hand; its partner is
                // marked, never unlinked here.
                EXC_MemoryPoolElement* pmpeNext = pmpe->pmpeNext;
                EXC_ConnectionRecord* pcr = EXC_MPData<EXC_ConnectionRecord>(pmpe);
                if (pcr->pserver != nullptr) {
                    prv_sweepServerRecord(sw, pcr);
                } else {
                    prv_sweepServerlessRecord(sw, pcr);
                }
                pmpe = pmpeNext;
            }
        }
    }
    pct->ulLastSweepTime = now;
    EXC_DbgSet(EXC_DBGW_SWEEP_KEPT, sw.ulKept);
    EXC_DbgSet(EXC_DBGW_SWEEP_FREED, sw.ulFreed);
}
