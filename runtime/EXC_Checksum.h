// Internet checksums (RFC 1071) of IPv4 headers and TCP segments, and their
// incremental update (RFC 1624). Sums run over native 16-bit words, so every
// checksum here is in the packet's byte order when stored as a native word:
// callers store and compare them as they are, never converted.
#pragma once

#include "../include/EXC_Types.h"

// What EXC_set_tcpcksum returns when it refuses (never a computed checksum:
// the protocol word of the pseudo-header keeps the sum from being zero).
constexpr u16 EXC_CKSUM_REFUSED = 0xFFFF;

// Continues a running sum over len bytes and returns the checksum so far.
// *pSum holds the unfolded accumulator (null: start from 0, hand nothing
// back); *pbSumOdd is 1 when the bytes summed so far were odd in number, and
// is always read and written. A null ptr returns 0xFFFF and changes nothing.
u16 EXC_naive_cksum(const u8* ptr, int len, u32* pSum, int* pbSumOdd);

// IPv4 header checksum over 4 x IHL bytes: set it (and return it), or check
// it (1 when correct).
u16 EXC_set_ipcksum(u8* pIpHdr);
int EXC_ipcksum_is_ok(const u8* pIpHdr);

// TCP checksum of the segment whose IPv4 header is at pIpHdr, its TCP header
// 4 x IHL bytes on and its payload at pData, of which ulDataLen bytes are
// present. The pseudo-header is laid over the IP header for the call (TTL and
// IP checksum are restored before return), so the caller owns the packet
// exclusively. IP options are not summed. A null pData counts as no payload.
//
// When the headers claim more payload than is present, nothing beyond it is
// read: the verify reports a bad segment, and the two setters leave the
// checksum field as it is and report the refusal.
//
// Setters: the checksum field is part of the sum, so the caller clears it
// first. EXC_CKCalculateTcpCkSum reads the total length in network order and
// returns 0, or -1 when it refused. EXC_set_tcpcksum reads the total length
// as it lies (the caller puts it in host order for the call) and returns the
// checksum stored, or EXC_CKSUM_REFUSED.
int EXC_CKCalculateTcpCkSum(u8* pIpHdr, const u8* pData, u32 ulDataLen);
u16 EXC_set_tcpcksum(u8* pIpHdr, const u8* pData, u32 ulDataLen);
// 1 when the segment's checksum is right, else 0. Total length in network
// order.
int EXC_tcpcksum_is_ok(u8* pIpHdr, const u8* pData, u32 ulDataLen);

// A checksum patched for one field that changed from usOld to usNew (or a
// 32-bit field, high halves first). Values are the field contents as native
// loads from the packet; the result is stored back as it is.
u16 EXC_inc_cksum_short(u16 usOld, u16 usNew, u16 usCkSum);
u16 EXC_inc_cksum_long(u32 ulOld, u32 ulNew, u16 usCkSum);
