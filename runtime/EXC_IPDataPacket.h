// The IP data packet descriptor: how the engine sees a TCP or UDP packet.
#pragma once

#include "../include/EXC_Packet.h"
#include "../include/EXC_Types.h"

struct IPDP {
    u32 da;  // network order
    u16 dp;  // network order
    u32 sa;  // network order
    u16 sp;  // network order
    u8 f;    // TCP flags byte
    u8 tos;
    u32 seq;                         // host order
    u32 ack;                         // host order
    u32 dlen;                        // host order
    u16 usIpId;                      // as carried, not converted
    u32 tcpe;                        // EXC_TcpEvent
    EXC_NetworkPacketStorage* pnps;  // not owned
    u8 ucProtocol;                   // EXC_IPDP_TCP or EXC_IPDP_UDP
    u16 usFragOffset;                // host order, 8-byte units
    u8 bMoreFragments;
};

constexpr u8 EXC_IPDP_TCP = 1;
constexpr u8 EXC_IPDP_UDP = 2;

// Event codes, also the columns of the TCP state table.
enum EXC_TcpEvent : u32 {
    EXC_TCPE_SYN = 0,
    EXC_TCPE_ACK = 1,
    EXC_TCPE_FIN = 2,
    EXC_TCPE_SYNACK = 3,
    EXC_TCPE_FINACK = 4,
    EXC_TCPE_RST = 5,
    EXC_TCPE_UNSET = 6,
    EXC_TCPE_SYNFIN = 7,  // named, never produced
};
constexpr int EXC_TCPE_COUNT = 8;

inline constexpr const char* EXC_TCPEvents[EXC_TCPE_COUNT] = {"SYN",    "ACK", "FIN",   "SYNACK",
                                                              "FINACK", "RST", "UNSET", "SYNFIN"};

// Sets tcpe from f; returns 0.
int EXC_IPDPSetEvent(IPDP* pipdp);

// Why a buffer cannot be described. Such a packet is never dispatched.
enum EXC_IPDPFillResult : int {
    EXC_IPDP_FILLED = 0,
    EXC_IPDP_NO_DATA = -1,             // null data, or shorter than an IPv4 header
    EXC_IPDP_BAD_IHL = -2,             // IHL below 5
    EXC_IPDP_TOTLEN_PAST_BUFFER = -3,  // IP total length beyond the buffer's length
    EXC_IPDP_HDR_PAST_TOTLEN = -4,     // headers beyond the IP total length
    EXC_IPDP_BAD_DATA_OFFSET = -5,     // TCP data offset below 5
};

// Fills the descriptor from the IPv4 header at the buffer's data pointer and
// the transport header 4 x IHL bytes behind it. tcpe is left as it is (the
// dispatcher sets it). On failure nothing is written. A fragment other than
// the first carries no transport header, so only its IPv4 header is judged;
// its port and TCP fields are read from the bytes in their place.
[[nodiscard]] int EXC_IPDPFill(IPDP* pipdp, EXC_NetworkPacketStorage* pnps);

// One-line trace of a descriptor (direction 1 "RX:", else "TX:").
void EXC_IPDPSniff(const IPDP* pipdp, u8 ucDirection, int iLevel);
void EXC_IPDPLogDebug(const IPDP* pipdp, int iLevel);
