// The IPv4 receive handler and the local-output hook (their entries are in
// EXC_Linux.h), and the execution of the engine's result records that ends
// both: each operation modifies a packet, then sends it, delivers it to the
// local stack or frees it.
//
// Buffers: the received buffer is released exactly once (sent, handed to
// the kernel or freed); while the record says bBuffered it belongs to its
// connection record and the execution never touches it. A buffer an
// operation brings (a generated segment, an encapsulated packet, a
// connection's request chain in EXC_MOD_SENDDATA, a buffer to discard) is
// the execution's: sent, delivered or freed before it returns, also when an
// operation fails. Every free counts in debug word 18. No module lock is
// held while a packet goes to the kernel.
#pragma once

#include "../../include/EXC_HPRC.h"
#include "../../include/EXC_Types.h"

struct net_device;
struct EXC_Server;
struct IPDP;

// The receive handler's execution of a record the dispatcher answered with
// EXC_PROCESS_PKT for the received buffer (arrived on dev; bGre: it came in
// by wide-area GRE, pserver: the dispatcher's server). Returns the first
// local delivery's result when there was one, else 1.
int EXC_OSExecute(const HPRC* phprc, EXC_NetworkPacketStorage* pnpsReceived, net_device* dev, const EXC_Server* pserver,
                  u8 bGre, IPDP* pipdp);

// The local-output hook's execution: NF_ACCEPT when an operation lets the
// hook's buffer go on through the kernel's output, else NF_STOLEN.
unsigned int EXC_OSExecuteLocalOut(const HPRC* phprc, EXC_NetworkPacketStorage* pnpsSent, IPDP* pipdp);
