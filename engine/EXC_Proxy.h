// The in-kernel proxy of content-routed ports: the engine answers the
// client's handshake itself, buffers the request on the client half, has
// the model choose a server from it, opens a server half from the server's
// return address, replays the request and relays both ways.
#pragma once

#include "../include/EXC_Types.h"

struct EXC_ConnectionRecord;
struct EXC_Executor;
struct EXC_Port;
struct HPRC;
struct IPDP;

// What a proxied port does with a packet once the state machine has
// stepped its record (the table's operation, the SYN guard, the half-open
// end). EXC_PROCESS_PKT or EXC_DISCARD_PKT. When it sets the result
// record's bBuffered the packet belongs to the client half's chain; every
// EXC_MOD_SENDDATA hands the operation a chain of its own. The slot is
// cleared when the connection ended. Caller holds lockExecutor.
int EXC_CRProxyPacketAction(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, EXC_Port* pport, HPRC* phprc, u8 bGre,
                            u32 ulOperation);

// A handshake segment the proxy drops before the record moves: the client's
// ACK that does not acknowledge the engine's SYN-ACK, the server's SYN-ACK
// that does not acknowledge the engine's SYN.
bool EXC_CRProxyRefusesSegment(const EXC_ConnectionRecord* pcr, const IPDP* pipdp);

// The running base of the engine's initial sequence numbers toward
// clients starts at the seed. Start-up gives each machine a random one.
void EXC_CRSeedProxySequence(EXC_Executor* pe, u32 ulSeed);
