#include "EXC_TcpStateMachine.h"

#include <cstring>

#include "../include/EXC_ExecutorState.h"
#include "../include/EXC_HaRecord.h"
#include "../model/EXC_ModelTypes.h"
#include "../model/EXC_Port.h"
#include "../runtime/EXC_IPDataPacket.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_Time.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionRecordInternal.h"
#include "EXC_ConnectionTable.h"
#include "EXC_DeviceLookup.h"
#include "EXC_EngineState.h"
#include "EXC_PacketResult.h"
#include "EXC_Proxy.h"

namespace {

constexpr EXC_TCPTransition T(u32 s, u32 op) { return {s, op}; }

constexpr u32 kSynack = EXC_TCPOP_SYNACK;
constexpr u32 kRcvData = EXC_TCPOP_RCVDATA;
constexpr u32 kBgnPrxy = EXC_TCPOP_BGNPRXY;
constexpr u32 kAck = EXC_TCPOP_ACK;
constexpr u32 kAckFin = EXC_TCPOP_ACKFIN;
constexpr u32 kDiscard = EXC_TCPOP_DISCARD;
constexpr u32 kDestroy = EXC_TCPOP_DESTROY;
constexpr u32 kNothing = EXC_TCPOP_NOTHING;

// An operator record waiting idle for its next SYN.
void prv_makeIdle(EXC_ConnectionRecord* pcr) {
    pcr->tcpflgmsk = EXC_CRF_IDLE_OPERATOR;
    pcr->ucPreviousTCPState = CLOSD;
    pcr->ucCurrentTCPState = LISTN;
}

// A half-open record dropped by the guard goes with its NAT half, which
// gives its ephemeral port back; the NAT half was counted only if it left
// CLOSD. Operator records go back to idle instead. The caller holds
// lockExecutor; the slot is cleared when the record is deleted.
void prv_dropRecord(EXC_ConnectionRecord*& rpcr) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_ConnectionTable* pct = pctTheVXConnectionTable;
    EXC_ConnectionRecord* pcr = rpcr;
    EXC_CRClearHalfOpen(pcr);
    EXC_LockGuard g(pe->lockConnectionTable);
    EXC_CTDeletePartner(pct, pcr, true);
    if (EXC_CRIsAdvisor(pcr)) {
        prv_makeIdle(pcr);
        return;
    }
    EXC_CTDeleteRecord(pct, rpcr);
}

// Destroy of an operator pair's server half: it goes, and the controller's
// client half waits idle for its next SYN. Nothing is counted or reported.
void prv_destroyOperatorServerHalf(EXC_ConnectionRecord*& rpcr) {
    EXC_ConnectionTable* pct = pctTheVXConnectionTable;
    EXC_ConnectionRecord* pcr = rpcr;
    EXC_LockGuard g(peTheVXExecutor->lockConnectionTable);
    EXC_ConnectionRecord* pcrClient = pcr->pcrNAT;
    if (pcrClient != nullptr && pcrClient->pcrNAT == pcr) {
        // An idle record waits for its next SYN holding nothing: the count
        // its last SYN took would otherwise stay until the record goes.
        EXC_CRClearHalfOpen(pcrClient);
        prv_makeIdle(pcrClient);
    }
    EXC_CTDeleteRecord(pct, rpcr);
    rpcr = nullptr;
}

// An operator record's connection ended: back to idle, its NAT half gone.
void prv_idleOperatorRecord(EXC_ConnectionRecord* pcr) {
    EXC_ConnectionTable* pct = pctTheVXConnectionTable;
    EXC_CRClearHalfOpen(pcr);
    EXC_CRReleaseAffinity(pcr);
    prv_makeIdle(pcr);
    EXC_LockGuard g(peTheVXExecutor->lockConnectionTable);
    EXC_CTDeletePartner(pct, pcr, false);
}

// The connection ended: completes, releases and reports both halves, then
// deletes the partner and the record. The slot is cleared.
void prv_destroyConnection(EXC_ConnectionRecord*& rpcr, bool bClosedNow) {
    EXC_ConnectionTable* pct = pctTheVXConnectionTable;
    EXC_ConnectionRecord* pcr = rpcr;
    EXC_Server* pserver = pcr->pserver;
    // The record is released by the state it was in before this packet,
    // unless this packet already moved its count to closing.
    const u8 ucPrev = pcr->ucPreviousTCPState;
    // Counted before this packet, or by it (a client half leaving LISTN);
    // a server half still in CLOSD never was.
    const bool bCounted =
        pserver != nullptr && !EXC_CRIsAdvisor(pcr) && (!EXC_CRIsServerSide(pcr) || ucPrev != CLOSD);
    if (bCounted) {
        ++pserver->ulCompleteConnections;
        if (EXC_CRIsOpenState(ucPrev) && !bClosedNow) {
            EXC_CRReleaseOpen(pserver);
            (void)EXC_CRQueueHaRecord(EXC_CRGetFsm(pcr), HA_REC_DELETE, pcr);
        } else {
            EXC_CRReleaseClosing(pserver);
            (void)EXC_CRQueueHaRecord(EXC_CRGetFsm(pcr), HA_REC_DELETE_CLOSED, pcr);
        }
    }
    EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
    if (pcrNat != nullptr && pcrNat->pcrNAT == pcr && EXC_CRIsCounted(pcrNat)) {
        ++pcrNat->pserver->ulCompleteConnections;
        if (EXC_CRIsOpenState(pcrNat->ucCurrentTCPState)) {
            EXC_CRReleaseOpen(pcrNat->pserver);
            (void)EXC_CRQueueHaRecord(EXC_CRGetFsm(pcrNat), HA_REC_DELETE, pcrNat);
        } else {
            EXC_CRReleaseClosing(pcrNat->pserver);
            (void)EXC_CRQueueHaRecord(EXC_CRGetFsm(pcrNat), HA_REC_DELETE_CLOSED, pcrNat);
        }
    }
    // The client half's deletion gives the client's affinity back, once.
    EXC_LockGuard g(peTheVXExecutor->lockConnectionTable);
    EXC_CTDeletePartner(pct, pcr, false);
    EXC_CTDeleteRecord(pct, rpcr);
    rpcr = nullptr;
}

}  // namespace

// clang-format off
const EXC_TCPTransition pvt_tcppsFSM[EXC_TCP_FSM_STATES][EXC_TCP_FSM_EVENTS] = {
    // SYN, ACK, FIN, SYNACK, FINACK, RST, UNSET
    /* CLOSD */ {T(SNSNT, kNothing), T(CLOSD, kDestroy), T(CLOSD, kDestroy), T(SNSNT, kNothing), T(CLOSD, kDestroy),
                 T(ABORT, kDestroy), T(CLOSD, kDestroy)},
    /* LISTN */ {T(SNRCV, kSynack), T(LISTN, kDestroy), T(LISTN, kDestroy), T(LISTN, kDestroy), T(LISTN, kDestroy),
                 T(ABORT, kDestroy), T(LISTN, kDestroy)},
    /* SNSNT */ {T(SNSNT, kDiscard), T(SNSNT, kDiscard), T(SNSNT, kDiscard), T(ESTBD, kBgnPrxy), T(TIMWT, kRcvData),
                 T(ABORT, kDestroy), T(SNSNT, kDiscard)},
    /* SNRCV */ {T(SNRCV, kSynack), T(ESTBD, kRcvData), T(SNRCV, kDiscard), T(SNRCV, kDiscard), T(SNRCV, kDiscard),
                 T(ABORT, kDestroy), T(SNRCV, kDiscard)},
    /* ESTBD */ {T(ESTBD, kDiscard), T(ESTBD, kRcvData), T(LSTAK, kAckFin), T(ESTBD, kBgnPrxy), T(TIMWT, kAckFin),
                 T(ABORT, kDestroy), T(ESTBD, kRcvData)},
    /* LSTAK */ {T(LSTAK, kDiscard), T(LSTAK, kDestroy), T(LSTAK, kAckFin), T(LSTAK, kDiscard), T(LSTAK, kAckFin),
                 T(ABORT, kDestroy), T(LSTAK, kDiscard)},
    /* TIMWT */ {T(TIMWT, kDiscard), T(TIMWT, kRcvData), T(TIMWT, kAck), T(TIMWT, kDiscard), T(TIMWT, kAck),
                 T(ABORT, kDestroy), T(TIMWT, kDiscard)},
};
// clang-format on

u32 EXC_CRClassfulMask(u32 ulHostOrderAddr) {
    if ((ulHostOrderAddr & 0x80000000u) == 0) return 0xFF000000u;
    if ((ulHostOrderAddr & 0xC0000000u) == 0x80000000u) return 0xFFFF0000u;
    if ((ulHostOrderAddr & 0xE0000000u) == 0xC0000000u) return 0xFFFFFF00u;
    return 0;
}

namespace {

// The level-1 traces of an operation toward the server, out of line so
// that the operation itself stays small enough to inline.
[[gnu::noinline]] void prv_traceToServer(bool bTranslated, u32 ulSeq, u32 ulAck, EXC_ConnectionRecord* pcr) {
    if (bTranslated) {
        EXC_LOG(1, EXC_DBG_NONE, "TOSERVER\n");
    } else {
        EXC_LOG(1, EXC_DBG_NONE, "regular TOSERVER\n");
    }
    EXC_LOG(1, EXC_DBG_NONE, " Seq : %u\n", ulSeq);
    EXC_LOG(1, EXC_DBG_NONE, " Ack : %u\n", ulAck);
    EXC_LOG(1, EXC_DBG_NONE, " Proper Seq : %u\n", EXC_CRVxToSrv(pcr));
    EXC_LOG(1, EXC_DBG_NONE, " Proper Ack : %u\n", EXC_CRSrvToVx(pcr));
}

}  // namespace

void EXC_CRFillToServerHPRC(HPRC* phprc, EXC_ConnectionRecord* pcr, i32 iMod, IPDP* pipdp) {
    const EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
    EXC_Executor* pe = peTheVXExecutor;
    const bool bTranslated = pcr->bNewRequest == 0 && pcr->ucCurrentTCPState > SNRCV && pcrNat != nullptr &&
                             pcrNat->ucCurrentTCPState > SNRCV && pcrNat->bNewRequest == 0 && pcr->lSeqDiff != 0 &&
                             pcrNat->lSeqDiff != 0;
    const u32 ulSeq = bTranslated ? pipdp->seq + static_cast<u32>(pcr->lSeqDiff) : EXC_CRVxToSrv(pcr);
    const u32 ulAck = bTranslated ? pipdp->ack + static_cast<u32>(pcrNat->lSeqDiff) : EXC_CRSrvToVx(pcr);
    // One test of the level for the traces: the packet path pays nothing
    // more at level 0.
    if (pe->iDebugLevel.load() >= 1) prv_traceToServer(bTranslated, ulSeq, ulAck, pcr);
    EXC_CRAppendToServer(pe, phprc, pcr, iMod, ulSeq, ulAck);
}

void EXC_CRFillToClientHPRC(HPRC* phprc, EXC_ConnectionRecord* pcr, i32 iMod, IPDP* pipdp) {
    EXC_Executor* pe = peTheVXExecutor;
    const EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
    if (pcr->bNewRequest != 0) EXC_LOG(1, EXC_DBG_NONE, "new request in process\n");
    u32 ulSeq;
    u32 ulAck;
    if (pcr->bNewRequest == 0 && pcr->ucCurrentTCPState == ESTBD && pcrNat != nullptr &&
        pcrNat->ucCurrentTCPState == ESTBD && (pcr->lSeqDiff != 0 || pcrNat->lSeqDiff != 0)) {
        ulSeq = pipdp->seq - static_cast<u32>(pcr->lSeqDiff);
        ulAck = pipdp->ack - static_cast<u32>(pcrNat->lSeqDiff);
        EXC_LOG(1, EXC_DBG_NONE, "TOCLIENT\n");
    } else {
        ulSeq = pcr->VX_TO_CLI;
        ulAck = pcr->CLI_TO_VX;
        EXC_LOG(1, EXC_DBG_NONE, "regular TOCLIENT\n");
    }
    u32 ulNextHop = pe->ulClientRouterAddr;
    const u32 ulRouter = EXC_ntohl(pe->ulClientRouterAddr);
    const u32 ulMask = EXC_CRClassfulMask(ulRouter);
    if (ulMask != 0 && (EXC_ntohl(pcr->clientAddr) & ulMask) == (ulRouter & ulMask) &&
        EXC_get_ia(pcr->clientAddr) != nullptr) {
        ulNextHop = pcr->clientAddr;
    }
    EXC_LOG(5, EXC_DBG_PACKET, "EXC_CRFillToClientHPRC(): Exit. iNumOperations=%d\n", phprc->iNumOperations);
    SPRC* ps = EXC_CRAppendFor(phprc, pcr, iMod, EXC_DST_FORWARD_LAN, ulSeq, ulAck);
    if (ps == nullptr) return;
    ps->ulNextHopAddr = ulNextHop;
    std::memcpy(ps->dstmac, pe->ucClientRouterMac, sizeof ps->dstmac);
}

namespace {

// The SYN-flood guard of a packet that found its record in LISTN on a port
// with a half-open limit. While the guard is on, every second such packet
// is dropped with its record; a half-open count over the limit turns it
// on and purges the half-open records of the cluster port. true when the
// packet is discarded; the slot is cleared when the record went.
bool prv_guardSynFlood(EXC_ConnectionRecord*& rpcr, EXC_Port* pport) {
    EXC_ConnectionRecord* pcr = rpcr;
    const u32 now = getVxTime();
    if (pport->bDiscardSYNs != 0 && static_cast<i32>(now - pport->ulDiscardStart - EXC_SYN_GUARD_SECONDS) > 0) {
        EXC_LOG(2, EXC_DBG_NONE,
                "EXC_CRGetPacketAction: turning bDiscardSYNs off, %d SYNs discarded on cluster=0x[%x], "
                "port=0x[%x]\n",
                pport->ulSYNsDiscarded, pcr->ulClusterAddr, pcr->ulClusterPort);
        pport->bDiscardSYNs = 0;
        pport->ulSYNsDiscarded = 0;
    }
    if (pport->bDiscardSYNs != 0) {
        if (pport->bDropNextSYN != 0) {
            pport->bDropNextSYN = 0;
            ++pport->ulSYNsDiscarded;
            prv_dropRecord(rpcr);
            return true;
        }
        pport->bDropNextSYN = 1;
    }
    EXC_CRIncrementHalfOpen(pcr, pport);
    EXC_LOG(4, EXC_DBG_NONE,
            "EXC_CRGetPacketAction: got a syn and counting halfopens, ulNumHalfOpen=%d, maxxhalfopen=%d\n",
            pport->ulNumHalfOpen, pport->ulMaxHalfOpen);
    if (pport->ulNumHalfOpen <= pport->ulMaxHalfOpen) return false;

    EXC_LOG(2, EXC_DBG_NONE, "EXC_CRGetPacketAction: turning bDiscardSYNs ON, on cluster=0x[%x] port=0x[%x]\n",
            pcr->ulClusterAddr, pcr->ulClusterPort);
    pport->bDiscardSYNs = 1;
    pport->ulDiscardStart = now;
    const bool bAdvisor = EXC_CRIsAdvisor(pcr);
    // The purge takes only half-open client records that are not the
    // controller's.
    const bool bPurged = !bAdvisor && !EXC_CRIsServerSide(pcr) && EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState);
    if (pcr->pserver != nullptr && !bAdvisor) EXC_CRCountConnection(pcr->pserver);
    (void)EXC_CTDeleteHalfOpenConns(pctTheVXConnectionTable, pcr);
    if (bPurged) {
        rpcr = nullptr;
    } else if (!bAdvisor) {
        // Left behind by the purge (a RST moved it out of the half-open
        // states): it goes now, its count with it.
        if (pcr->pserver != nullptr) {
            ++pcr->pserver->ulCompleteConnections;
            EXC_CRReleaseOpen(pcr->pserver);
        }
        prv_dropRecord(rpcr);
    }
    return true;
}

// The connection counted when its record leaves LISTN. A server half is
// counted once, when it leaves CLOSD: with its client half here, or on its
// own when the server opens toward a half its client half never counted (a
// start answered with a reset leaves such a pair). One already counted is
// left alone. A SYN with FIN closes the record at once, and a fresh
// partner with it: true then.
bool prv_countConnectionStart(EXC_ConnectionRecord* pcr, IPDP* pipdp, u32 ulState, u32 ulOp) {
    EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
    if (ulState == CLOSD) {
        if (EXC_CRIsServerSide(pcr) && pcr->ucCurrentTCPState != CLOSD && ulOp != kDestroy)
            EXC_CRCountConnection(pcr->pserver);
        return false;
    }
    EXC_CRCountConnection(pcr->pserver);
    const bool bPartnerFresh = pcrNat != nullptr && pcrNat->ucCurrentTCPState == CLOSD;
    if (bPartnerFresh) {
        pcrNat->ucPreviousTCPState = pcrNat->ucCurrentTCPState;
        pcrNat->ucCurrentTCPState = SNSNT;
        EXC_CRCountConnection(pcrNat->pserver);
    }
    if ((pipdp->f & EXC_TCP_FIN) == 0) return false;
    pcr->ucPreviousTCPState = pcr->ucCurrentTCPState;
    pcr->ucCurrentTCPState = TIMWT;
    EXC_CRClearHalfOpen(pcr);
    if (!bPartnerFresh) return false;
    pcrNat->ucPreviousTCPState = TIMWT;
    pcrNat->ucCurrentTCPState = TIMWT;
    return true;
}

// The connection established: the partner learns of it, with the NAT half
// when there is one.
void prv_reportEstablished(const EXC_ConnectionRecord* pcr) {
    const EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
    if (pcrNat != nullptr) {
        (void)EXC_CRQueueHaRecord(EXC_CRGetFsm(pcr), HA_REC_ADD_NAT, pcr, pcrNat);
    } else {
        (void)EXC_CRQueueHaRecord(EXC_CRGetFsm(pcr), HA_REC_ADD, pcr);
    }
}

// The connection starts to close: its counts move to closing, the partner
// learns of it and the client's affinity is given back. A partner closes
// through its own packets, unless the SYN that made the pair carried FIN
// and so closed both.
void prv_startClosing(EXC_ConnectionRecord* pcr, bool bPartnerClosed) {
    EXC_CRMoveToClosing(pcr->pserver);
    (void)EXC_CRQueueHaRecord(EXC_CRGetFsm(pcr), HA_REC_CLOSE, pcr);
    if ((pcr->tcpflgmsk & EXC_CRF_AFFINITY) != 0) EXC_CRReleaseAffinity(pcr);
    if (bPartnerClosed) {
        EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
        EXC_CRMoveToClosing(pcrNat->pserver);
        (void)EXC_CRQueueHaRecord(EXC_CRGetFsm(pcrNat), HA_REC_CLOSE, pcrNat);
    }
}

// The one operation that forwards the packet: toward the server, unchanged
// or wrapped for another site; on a NAT pair rewritten toward the other
// half's far end.
int prv_fillForward(HPRC* phprc, EXC_ConnectionRecord* pcr, IPDP* pipdp) {
    EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
    if (EXC_CRIsServerSide(pcr)) {
        // An orphaned server half has no client to rewrite toward.
        if (pcrNat == nullptr) return EXC_DISCARD_PKT;
        EXC_CRFillToClientHPRC(phprc, pcrNat, EXC_MOD_NAT, pipdp);
    } else if (pcrNat != nullptr) {
        EXC_LOG(5, EXC_DBG_PACKET, "calling FillToClient() MOD_NAT 1\n");
        EXC_CRFillToServerHPRC(phprc, pcrNat, EXC_MOD_NAT, pipdp);
    } else {
        const i32 iMod = pcr->pserver->ucType == EXC_SERVER_REMOTE ? EXC_MOD_GRE_ENCAP : EXC_MOD_NONE;
        EXC_CRFillToServerHPRC(phprc, pcr, iMod, pipdp);
    }
    return EXC_PROCESS_PKT;
}

}  // namespace

void EXC_CRDestroy(EXC_ConnectionRecord*& rpcr, bool bClosedNow) {
    EXC_ConnectionRecord* pcr = rpcr;
    EXC_LOG(5, EXC_DBG_PACKET, "Connection aborted\n");
    if (!EXC_CRIsAdvisor(pcr)) {
        prv_destroyConnection(rpcr, bClosedNow);
    } else if (EXC_CRIsServerSide(pcr)) {
        prv_destroyOperatorServerHalf(rpcr);
    } else {
        prv_idleOperatorRecord(pcr);
    }
}

int EXC_CRGetPacketAction(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, EXC_Port* pport, HPRC* phprc, u8 bGre) {
    EXC_ConnectionRecord* pcr = rpcr;
    if (pcr == nullptr || pport == nullptr) return EXC_DISCARD_PKT;
    const u32 ulState = pcr->ucCurrentTCPState;
    const u32 ulEvent = pipdp->tcpe;
    // States past TIMWT and the event SYNFIN never reach the table.
    if (ulState >= static_cast<u32>(EXC_TCP_FSM_STATES) || ulEvent >= static_cast<u32>(EXC_TCP_FSM_EVENTS)) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_CRGetPacketAction: state %d event %d outside the table\n", ulState, ulEvent);
        return EXC_DISCARD_PKT;
    }
    // The proxy refuses a handshake segment that acknowledges what it
    // never sent, before the record moves.
    const bool bProxied = EXC_PIsProxied(pport);
    if (bProxied && EXC_CRProxyRefusesSegment(pcr, pipdp)) return EXC_DISCARD_PKT;
    // The table step. (The halves' HA machines are looked up only where a
    // record is queued for the partner.)
    const EXC_TCPTransition& t = pvt_tcppsFSM[ulState][ulEvent];
    const u32 ulOp = t.ulOperation;
    pcr->ucPreviousTCPState = static_cast<u8>(ulState);
    pcr->ucCurrentTCPState = static_cast<u8>(t.ulNextState);

    if (ulState == LISTN && pport->ulMaxHalfOpen > 0 && prv_guardSynFlood(rpcr, pport)) return EXC_DISCARD_PKT;

    // The half-open end: a count taken is given back when the record
    // leaves the half-open states or ends, whatever the limit is now.
    if (EXC_CRIsHalfOpenState(ulState) && (ulOp == kDestroy || pcr->ucCurrentTCPState > SNRCV)) {
        EXC_CRClearHalfOpen(pcr);
    }

    // Content-based routing goes on in the proxy.
    if (bProxied) return EXC_CRProxyPacketAction(rpcr, pipdp, pport, phprc, bGre, ulOp);

    // Forwarding without the proxy: the record always has a server here.
    // The connection is counted when its record leaves LISTN, reported once
    // established, moved to closing on its first FIN, and ended on Destroy
    // after the operation that forwards this last packet.
    if (pcr->pserver == nullptr) return EXC_DISCARD_PKT;
    const bool bAdvisor = EXC_CRIsAdvisor(pcr);
    bool bPartnerClosed = false;
    if (ulState <= LISTN && !bAdvisor) bPartnerClosed = prv_countConnectionStart(pcr, pipdp, ulState, ulOp);
    const u32 ulPrev = pcr->ucPreviousTCPState;
    const u32 ulCur = pcr->ucCurrentTCPState;
    if (EXC_CRIsHalfOpenState(ulPrev) && ulCur == ESTBD) prv_reportEstablished(pcr);
    const bool bClosedNow = EXC_CRIsOpenState(ulPrev) && ulCur >= LSTAK && ulCur <= CLSNG && !bAdvisor;
    if (bClosedNow) prv_startClosing(pcr, bPartnerClosed);
    const int iRc = prv_fillForward(phprc, pcr, pipdp);
    if (ulOp == kDestroy) EXC_CRDestroy(rpcr, bClosedNow);
    return iRc;
}
