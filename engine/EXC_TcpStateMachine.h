// The TCP state table every packet with a record steps through, the
// SYN-flood guard, and the operations that forward a packet toward a
// record's server or client.
#pragma once

#include <cstring>

#include "../include/EXC_ExecutorState.h"
#include "../include/EXC_HPRC.h"
#include "../include/EXC_Types.h"
#include "../model/EXC_ModelTypes.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_PacketResult.h"

struct IPDP;

// One cell of the table: next state (EXC_TCPStates), operation
// (EXC_TCPOperations).
struct EXC_TCPTransition {
    u32 ulNextState;
    u32 ulOperation;
};

constexpr int EXC_TCP_FSM_STATES = 7;  // CLOSD..TIMWT
constexpr int EXC_TCP_FSM_EVENTS = 7;  // SYN..UNSET

// Rows by current state, columns by the packet's event.
extern const EXC_TCPTransition pvt_tcppsFSM[EXC_TCP_FSM_STATES][EXC_TCP_FSM_EVENTS];

// Seconds the SYN-flood guard stays on at least.
constexpr u32 EXC_SYN_GUARD_SECONDS = 60;

// Steps the slot's record for one packet, keeps the counters, queues the
// HA records and appends the forwarding operation. EXC_PROCESS_PKT or
// EXC_DISCARD_PKT. The port is the record's server's port, or the port the
// dispatcher found when the record has no server; never null. Whenever the
// record is deleted (Destroy, the guard, the purge) the slot is cleared.
// Caller holds lockExecutor.
int EXC_CRGetPacketAction(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, EXC_Port* pport, HPRC* phprc, u8 bGre);

// The table's Destroy: the connection ends, both halves completed and
// released (a half its connection never counted gives nothing back) and
// deleted; an operator record goes back to idle instead, moving nothing,
// its partner deleted. bClosedNow: this packet moved the record's count to
// closing already. The slot is cleared when the record went. Caller holds
// lockExecutor.
void EXC_CRDestroy(EXC_ConnectionRecord*& rpcr, bool bClosedNow);

// Appends one operation toward the record's server (from the record's
// cluster side to its client side: for a server half, from the return
// address and ephemeral port to the server). The record must have a server.
// A GRE operation also names the server's first listener in ulTunnelAddr.
// Caller holds lockExecutor.
void EXC_CRFillToServerHPRC(HPRC* phprc, EXC_ConnectionRecord* pcr, i32 iMod, IPDP* pipdp);

// A statistics counter: a relaxed load and store, without a locked
// instruction. Those changed only under lockExecutor lose nothing.
inline void EXC_CountStat(EXC_Relaxed<u64>& c) { c.store(c.load() + 1); }

// Appends an operation from the record's cluster side to its client side
// with the numbers given, written in place; null when the record is full.
inline SPRC* EXC_CRAppendFor(HPRC* phprc, const EXC_ConnectionRecord* pcr, i32 iMod, i32 iDst, u32 ulSeq,
                             u32 ulAck) {
    SPRC* ps = EXC_HPRCAppendSlot(phprc, iMod, iDst);
    if (ps == nullptr) return nullptr;
    ps->seq = ulSeq;
    ps->ack = ulAck;
    ps->srca = pcr->ulClusterAddr;
    ps->srcp = pcr->ulClusterPort;
    ps->dsta = pcr->clientAddr;
    ps->dstp = pcr->usClientPort;
    return ps;
}

// The operation EXC_CRFillToServerHPRC appends once it has the numbers; a
// datagram's record passes its own. Inline: both run on every packet.
inline void EXC_CRAppendToServer(EXC_Executor* pe, HPRC* phprc, const EXC_ConnectionRecord* pcr, i32 iMod, u32 ulSeq,
                                 u32 ulAck) {
    const EXC_Server* pserver = pcr->pserver;
    const u32 ulListener = EXC_SListenerAddr(pserver);
    i32 iDst = EXC_DST_FORWARD_LAN;
    if (ulListener == pe->ulNFA || pserver->ulCollocated != 0) {
        iDst = EXC_DST_COLOCATE;
        EXC_CountStat(pe->ullColocated);
    } else {
        EXC_CountStat(pe->ullForwardedLan);
    }
    SPRC* ps = EXC_CRAppendFor(phprc, pcr, iMod, iDst, ulSeq, ulAck);
    if (ps == nullptr) return;
    if (iMod == EXC_MOD_NONE) {
        ps->ulNextHopAddr = ulListener;
    } else if (iMod == EXC_MOD_GRE_ENCAP) {
        ps->ulNextHopAddr = pserver->ulRouterAddress;
        // The binding encapsulates after the lock is gone: it must not read
        // the server then.
        ps->ulTunnelAddr = ulListener;
    } else {
        ps->ulNextHopAddr = pserver->ulRouterAddress != EXC_NULL_ADDRESS ? pserver->ulRouterAddress : ulListener;
    }
    std::memcpy(ps->dstmac, pserver->ucPhysicalAddress, sizeof ps->dstmac);
}

// Appends one operation toward the record's client, through the client
// router or directly when the client is on the router's network and
// reachable on a local device.
void EXC_CRFillToClientHPRC(HPRC* phprc, EXC_ConnectionRecord* pcr, i32 iMod, IPDP* pipdp);

// The classful network mask of a host-order address: 8, 16 or 24 bits;
// 0 for 224.0.0.0 and above (no network).
u32 EXC_CRClassfulMask(u32 ulHostOrderAddr);
