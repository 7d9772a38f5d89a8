// Header fields, lengths and traces of IPv4, TCP and UDP packets, the two
// counters generated segments draw on, and the generated segments' headers.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>

#include "../include/EXC_Packet.h"
#include "../include/EXC_Types.h"

struct IPDP;
struct SPRC;
struct EXC_TcpIpHdrDefault;

// Field readers: the argument points at the header named; the result is in
// host order. They do no checking.
u16 EXC_PHGetIpTotLenHostOrd(const u8* pIpHdr);
u16 EXC_PHGetIpIdHostOrd(const u8* pIpHdr);
u16 EXC_PHGetTcpSrcPortHostOrd(const u8* pTcpHdr);
u16 EXC_PHGetTcpDstPortHostOrd(const u8* pTcpHdr);
u16 EXC_PHGetTcpWindowHostOrd(const u8* pTcpHdr);
u16 EXC_PHGetTcpUrp(const u8* pTcpHdr);
u16 EXC_PHGetUdpSrcPortHostOrd(const u8* pUdpHdr);
u16 EXC_PHGetUdpDstPortHostOrd(const u8* pUdpHdr);
u16 EXC_PHGetUdpLenHostOrd(const u8* pUdpHdr);
// The header behind the IPv4 header: 4 x IHL bytes on.
u8* EXC_PHGetTcpHdrFromIpHdr(u8* pIpHdr);
const u8* EXC_PHGetTcpHdrFromIpHdr(const u8* pIpHdr);

// Lengths read from the headers at the buffer's data pointer. The headers are
// copied into a work area, never more than the buffer holds; bytes the buffer
// lacks read as 0. A buffer without data (null data, or shorter than an IPv4
// header) gives 0.
// IP total length - 4 x IHL - 4 x data offset; 0 when the headers claim more.
u32 EXC_PHGetTcpDataLen(const EXC_NetworkPacketStorage* pnps);
u32 EXC_PHGetTcpIpHeaderLength(const EXC_NetworkPacketStorage* pnps);
// Sum over the buffer and every buffer linked behind it; 0 for none.
u32 EXC_PHGetChainedTcpDataLen(const EXC_NetworkPacketStorage* pnps);
u32 EXC_PHGetUdpDataLen(const EXC_NetworkPacketStorage* pnps);
u32 EXC_PHGetUdpIpHeaderLength(const EXC_NetworkPacketStorage* pnps);

// The caller owns the counters and decides how they are shared.
u16 EXC_usPHGetNextIpId(std::atomic<u16>* pusCounter);
// Adds a step of 0..4095 drawn from the client's sequence number and 4-tuple
// (the caller holds lockExecutor).
u32 EXC_ulPHGetNextTcpSeqNum(u32* pulCounter, const IPDP* pipdp);

// Releases a chain of buffers: every buffer is unlinked, counted in debug
// word 18 and loses one user reference. Returns 0.
int EXC_PHFreeNetworkPacketStorage(EXC_NetworkPacketStorage* pnps);

// One-line trace of a packet read from its headers (direction 1 "RX:", else
// "TX:").
void EXC_vPHSniff(const EXC_NetworkPacketStorage* pnps, u8 ucDirection, int iLevel);
// Field-by-field dumps of header bytes.
void EXC_vPHIpHdrLogDebug(int iLevel, const u8* pIpHdr);
void EXC_vPHTcpHdrLogDebug(int iLevel, const u8* pTcpHdr);

// Generated segments: a 40-byte IPv4 + TCP template, and on the wire the
// template with the MSS option behind it.
constexpr std::size_t EXC_PH_TEMPLATE_LEN = 40;
constexpr std::size_t EXC_PH_GEN_SEGMENT_LEN = 44;
constexpr std::size_t EXC_PH_GEN_OFF_OPTION = 40;
// The operation's iMod names no generated segment.
constexpr int EXC_PH_UNKNOWN_MOD = -1;

void EXC_vPHInitTcpIpHdrDefault(EXC_TcpIpHdrDefault* phdr);
// Start-up's dump of the template (level 5, EXC_DBG_PACKET).
void EXC_vPHLogTcpIpHdrDefault(const EXC_TcpIpHdrDefault* phdr);
// Fills the 44 bytes of a SYN-ACK, RST, SYN, ACK or FIN (FIN with ACK) from
// the operation: addresses and ports as held (network order), seq and ack
// from host order, the next IP id of the counter, the MSS option with usMSS
// (host order), both checksums. The counter advances even when the iMod is
// refused (EXC_PH_UNKNOWN_MOD); the area then holds a 40-byte segment.
[[nodiscard]] int EXC_iPHGenNewCbrHdrs(const EXC_TcpIpHdrDefault* phdr, std::span<u8, EXC_PH_GEN_SEGMENT_LEN> hdrs,
                                       std::atomic<u16>* pusIpId, u16 usMSS, const SPRC* psprc);
// Proxy-rewrites every buffer of a buffered request in chain order, the
// sequence number advancing by each buffer's payload from the operation's
// seq. Returns 0 (an empty chain too) or the first rewrite's failure, which
// leaves the rest of the chain as it was.
[[nodiscard]] int EXC_PHSendBufferedData(EXC_NetworkPacketStorage* pnpsChain, const SPRC* psprc);
