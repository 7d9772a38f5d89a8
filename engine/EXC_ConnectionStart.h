// Connection start and continuation: whether a TCP packet without a record
// starts a connection (and with which server, and its NAT half), and what a
// packet on an existing record restarts before the state machine runs.
#pragma once

#include "../include/EXC_Types.h"

struct EXC_Cluster;
struct EXC_Port;
struct EXC_ConnectionRecord;
struct IPDP;

constexpr int EXC_CR_NOT_HASHED = -1;

// Both run inside the dispatch with lockExecutor held, and take
// lockConnectionTable only around their lookups, inserts and deletes.
//
// The slot is the dispatcher's record pointer: null on entry, the new
// client-side record after EXC_FORWARD_CONN, null after anything else.
// Results: EXC_FORWARD_CONN, EXC_NO_SERVER, EXC_INSERT_FAILED, EXC_NO_PORT,
// EXC_NO_CONNECTION_START, EXC_DISCARD_WITH_RST. pport may be null. iHTI is
// the bucket of the packet's key when the caller has hashed it for its
// lookup; EXC_CR_NOT_HASHED has it hashed here.
int EXC_CRStartConnection(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, EXC_Cluster* pclus, EXC_Port* pport, u8 bGre,
                          int iHTI = EXC_CR_NOT_HASHED);

// For a TCP packet whose record the dispatcher found. A restart deletes the
// record (and its partner) and starts anew, so the slot may afterwards name
// another record or none: the caller re-reads it. Results: EXC_FORWARD_CONN,
// EXC_INSERT_FAILED, EXC_NO_CONNECTION_START, or what the new start returns.
int EXC_CRContinueConnection(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, u8 bGre);

// The server half of a NAT connection (or of a proxied one), from the
// record's server's return address and a fresh ephemeral port to the
// server's first listener, linked both ways, in CLOSD. 0, or the code of
// the port table or of the insert (nothing is left behind then).
[[nodiscard]] int EXC_CRMakeNATConnection(EXC_ConnectionRecord* pcr);
