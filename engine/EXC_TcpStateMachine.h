// The TCP state table every packet with a record steps through, the
// SYN-flood guard, and the operations that forward a packet toward a
// record's server or client.
#pragma once

#include "../include/EXC_HPRC.h"
#include "../include/EXC_Types.h"

struct EXC_Port;
struct EXC_ConnectionRecord;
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

// Content-based routing: what a port with bKCBR does after the common
// steps, given the operation the table chose. Until the in-kernel proxy
// lands it discards the packet and appends nothing.
int EXC_CRProxyPacketAction(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, EXC_Port* pport, HPRC* phprc, u8 bGre,
                            u32 ulOperation);

// Appends one operation toward the record's server (from the record's
// cluster side to its client side: for a server half, from the return
// address and ephemeral port to the server). The record must have a server.
// A GRE operation also names the server's first listener in ulTunnelAddr.
// Caller holds lockExecutor.
void prv_FillToServerHPRC(HPRC* phprc, EXC_ConnectionRecord* pcr, i32 iMod, IPDP* pipdp);

// Appends one operation toward the record's client, through the client
// router or directly when the client is on the router's network and
// reachable on a local device.
void EXC_CRFillToClientHPRC(HPRC* phprc, EXC_ConnectionRecord* pcr, i32 iMod, IPDP* pipdp);

// The classful network mask of a host-order address: 8, 16 or 24 bits;
// 0 for 224.0.0.0 and above (no network).
u32 EXC_CRClassfulMask(u32 ulHostOrderAddr);
