// The per-packet result record: what the engine tells the kernel binding to
// do with a packet, as up to three operations executed in order.
#pragma once

#include "EXC_Packet.h"
#include "EXC_ResultCodes.h"
#include "EXC_Types.h"

// Packet modifications (iMod).
enum EXC_PacketMod : i32 {
    EXC_MOD_NONE = 1,
    EXC_MOD_GRE_ENCAP = 2,
    EXC_MOD_NAT = 3,
    EXC_MOD_SENDSYNACK = 4,
    EXC_MOD_SENDDATA = 5,
    EXC_MOD_SENDRST = 6,
    EXC_MOD_SENDSYN = 7,
    EXC_MOD_SENDACK = 8,
    EXC_MOD_PROXY = 9,
    EXC_MOD_SENDFIN = 10,
};

// Destinations (iDst).
enum EXC_PacketDst : i32 {
    EXC_DST_NO_ACTION = 1,
    EXC_DST_COLOCATE = 2,
    EXC_DST_FORWARD_LAN = 3,
    EXC_DST_DISCARD = 4,
};

// One operation.
struct SPRC {
    u32 bUseBufData;                        // never set by the engine
    i32 iMod;                               // EXC_PacketMod
    i32 iDst;                               // EXC_PacketDst
    u32 ulNextHopAddr;                      // network order
    u8 dstmac[6];                           // shown by the dump only; routing uses ulNextHopAddr
    EXC_NetworkPacketStorage* pnpsBufData;  // not owned by the record
    u16 srcp;                               // network order
    u16 dstp;                               // network order
    u32 seq;                                // host order
    u32 ack;                                // host order
    u32 srca;                               // network order
    u32 dsta;                               // network order
    // Outer destination of EXC_MOD_GRE_ENCAP (network order), copied from the
    // server while the engine still holds its lock: the binding executes the
    // record after the locks are gone and must not read the server then.
    u32 ulTunnelAddr;
};

constexpr int EXC_HPRC_MAX_OPERATIONS = 3;

struct HPRC {
    u8 bBuffered;  // the packet now belongs to its connection record's chain
    i32 iNumOperations;
    SPRC sprc[EXC_HPRC_MAX_OPERATIONS];
};

// Result of appending an operation.
enum EXC_HPRCAppendResult : int {
    EXC_HPRC_APPENDED = 0,
    EXC_HPRC_FULL = -1,
};
