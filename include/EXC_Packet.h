// Packet buffers and the wire layout of the IPv4, TCP and UDP headers the
// engine reads and rewrites. Headers are bytes: every field is read and
// written at its offset, never through a struct laid over the packet.
#pragma once

#include <cstddef>

#include "EXC_Types.h"

struct sk_buff;
// The platform's socket buffer.
using EXC_NetworkPacketStorage = sk_buff;

constexpr u8 EXC_IPPROTO_ICMP = 1;
constexpr u8 EXC_IPPROTO_TCP = 6;
constexpr u8 EXC_IPPROTO_UDP = 17;
constexpr u8 EXC_IPPROTO_GRE = 47;

// IPv4 header.
constexpr std::size_t EXC_IP_HDR_MIN = 20;
constexpr std::size_t EXC_IP_HDR_MAX = 60;
constexpr std::size_t EXC_IP_OFF_VER_IHL = 0;
constexpr std::size_t EXC_IP_OFF_TOS = 1;
constexpr std::size_t EXC_IP_OFF_TOTLEN = 2;
constexpr std::size_t EXC_IP_OFF_ID = 4;
constexpr std::size_t EXC_IP_OFF_FRAG = 6;
constexpr std::size_t EXC_IP_OFF_TTL = 8;
constexpr std::size_t EXC_IP_OFF_PROTOCOL = 9;
constexpr std::size_t EXC_IP_OFF_CHECK = 10;
constexpr std::size_t EXC_IP_OFF_SADDR = 12;
constexpr std::size_t EXC_IP_OFF_DADDR = 16;
// Fragment word, host order.
constexpr u16 EXC_IP_FLAG_DF = 0x4000;
constexpr u16 EXC_IP_FLAG_MF = 0x2000;
constexpr u16 EXC_IP_FRAG_OFFSET_MASK = 0x1FFF;

// TCP header.
constexpr std::size_t EXC_TCP_HDR_MIN = 20;
constexpr std::size_t EXC_TCP_HDR_MAX = 60;
constexpr std::size_t EXC_TCP_OFF_SPORT = 0;
constexpr std::size_t EXC_TCP_OFF_DPORT = 2;
constexpr std::size_t EXC_TCP_OFF_SEQ = 4;
constexpr std::size_t EXC_TCP_OFF_ACK = 8;
constexpr std::size_t EXC_TCP_OFF_DOFF = 12;  // data offset in the high nibble
constexpr std::size_t EXC_TCP_OFF_FLAGS = 13;
constexpr std::size_t EXC_TCP_OFF_WINDOW = 14;
constexpr std::size_t EXC_TCP_OFF_CHECK = 16;
constexpr std::size_t EXC_TCP_OFF_URP = 18;

// Header lengths from the IHL and data-offset nibbles; no checking.
constexpr std::size_t EXC_IpHdrLen(const u8* pIpHdr) { return 4u * (pIpHdr[EXC_IP_OFF_VER_IHL] & 0x0Fu); }
constexpr std::size_t EXC_TcpHdrLen(const u8* pTcpHdr) { return 4u * (pTcpHdr[EXC_TCP_OFF_DOFF] >> 4); }

constexpr u8 EXC_TCP_FIN = 0x01;
constexpr u8 EXC_TCP_SYN = 0x02;
constexpr u8 EXC_TCP_RST = 0x04;
constexpr u8 EXC_TCP_PSH = 0x08;
constexpr u8 EXC_TCP_ACK = 0x10;
constexpr u8 EXC_TCP_URG = 0x20;

// UDP header.
constexpr std::size_t EXC_UDP_HDR_LEN = 8;
constexpr std::size_t EXC_UDP_OFF_SPORT = 0;
constexpr std::size_t EXC_UDP_OFF_DPORT = 2;
constexpr std::size_t EXC_UDP_OFF_LEN = 4;
constexpr std::size_t EXC_UDP_OFF_CHECK = 6;
