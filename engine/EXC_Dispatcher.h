// The engine's single entry for a TCP or UDP packet.
#pragma once

#include "../include/EXC_HPRC.h"
#include "../include/EXC_Types.h"

struct EXC_Executor;
struct EXC_Cluster;
struct EXC_Server;
struct IPDP;

// 127.0.0.1, network order.
constexpr u32 EXC_LOCAL_HOST = EXC_IpAddr(127, 0, 0, 1);

// ucProtocol: EXC_IPDP_TCP or EXC_IPDP_UDP. bGre: the packet came in by
// wide-area GRE (local servers only). *ppclus names the cluster once it is
// found and forwarded here; *ppserver the record's (or the datagram's)
// server; both null otherwise. The result record is zeroed, then filled.
// Returns EXC_PROCESS_PKT or EXC_DISCARD_PKT; any other code is a discard
// too. Takes lockExecutor, except for the local-address shortcut.
int EXC_EHandlePacket(EXC_Executor* pe, IPDP* pipdp, u8 ucProtocol, u8 bGre, EXC_Cluster** ppclus,
                      EXC_Server** ppserver, HPRC* phprc);
