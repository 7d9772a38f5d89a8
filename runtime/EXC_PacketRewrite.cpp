#include "EXC_PacketRewrite.h"

#include <span>

#include "../include/EXC_Bytes.h"
#include "../platform/kernel/skbuff.h"
#include "EXC_Checksum.h"

namespace {

// The IPv4 header, when the buffer holds it and the fixed TCP header at
// 4 x IHL; else null. Every field a rewriter touches lies in that range.
u8* prv_pucSegment(EXC_NetworkPacketStorage* pnps) {
    if (pnps == nullptr || pnps->data == nullptr || pnps->len < EXC_IP_HDR_MIN) return nullptr;
    const std::size_t ipLen = EXC_IpHdrLen(pnps->data);
    if (ipLen < EXC_IP_HDR_MIN || ipLen + EXC_TCP_HDR_MIN > pnps->len) return nullptr;
    return pnps->data;
}

// New values are the field's bytes as they lie in the packet (native loads),
// the form the incremental update works on.
int prv_iPatchTcp16(EXC_NetworkPacketStorage* pnps, std::size_t off, u16 usNew) {
    u8* ip = prv_pucSegment(pnps);
    if (ip == nullptr) return EXC_PKTMOD_BAD_HEADERS;
    u8* th = ip + EXC_IpHdrLen(ip);
    EXC_St16(th, EXC_TCP_OFF_CHECK, EXC_inc_cksum_short(EXC_Ld16(th, off), usNew, EXC_Ld16(th, EXC_TCP_OFF_CHECK)));
    EXC_St16(th, off, usNew);
    return 0;
}

// An address lies in the IP header and in the TCP pseudo-header, so both
// checksums change with it.
int prv_iPatch32(EXC_NetworkPacketStorage* pnps, bool bAddress, std::size_t off, u32 ulNew) {
    u8* ip = prv_pucSegment(pnps);
    if (ip == nullptr) return EXC_PKTMOD_BAD_HEADERS;
    u8* th = ip + EXC_IpHdrLen(ip);
    u8* field = (bAddress ? ip : th) + off;
    const u32 ulOld = EXC_Ld32(field, 0);
    if (bAddress) EXC_St16(ip, EXC_IP_OFF_CHECK, EXC_inc_cksum_long(ulOld, ulNew, EXC_Ld16(ip, EXC_IP_OFF_CHECK)));
    EXC_St16(th, EXC_TCP_OFF_CHECK, EXC_inc_cksum_long(ulOld, ulNew, EXC_Ld16(th, EXC_TCP_OFF_CHECK)));
    EXC_St32(field, 0, ulNew);
    return 0;
}

int prv_iPktModTcpSrcPortLx(EXC_NetworkPacketStorage* pnps, const SPRC* psprc) {
    return prv_iPatchTcp16(pnps, EXC_TCP_OFF_SPORT, psprc->srcp);
}
int prv_iPktModTcpDstPortLx(EXC_NetworkPacketStorage* pnps, const SPRC* psprc) {
    return prv_iPatchTcp16(pnps, EXC_TCP_OFF_DPORT, psprc->dstp);
}
int prv_iPktModTcpSeqNumLx(EXC_NetworkPacketStorage* pnps, const SPRC* psprc) {
    return prv_iPatch32(pnps, false, EXC_TCP_OFF_SEQ, EXC_htonl(psprc->seq));
}
int prv_iPktModTcpAckNumLx(EXC_NetworkPacketStorage* pnps, const SPRC* psprc) {
    return prv_iPatch32(pnps, false, EXC_TCP_OFF_ACK, EXC_htonl(psprc->ack));
}
int prv_iPktModIpSrcAddrLx(EXC_NetworkPacketStorage* pnps, const SPRC* psprc) {
    return prv_iPatch32(pnps, true, EXC_IP_OFF_SADDR, psprc->srca);
}
int prv_iPktModIpDstAddrLx(EXC_NetworkPacketStorage* pnps, const SPRC* psprc) {
    return prv_iPatch32(pnps, true, EXC_IP_OFF_DADDR, psprc->dsta);
}

using prv_Rewriter = int (*)(EXC_NetworkPacketStorage*, const SPRC*);

// Every step checks the same bounds, so only the first can refuse, before
// anything was written.
int prv_iApply(EXC_NetworkPacketStorage* pnps, const SPRC* psprc, std::span<const prv_Rewriter> steps) {
    for (prv_Rewriter step : steps) {
        const int rc = step(pnps, psprc);
        if (rc != 0) return rc;
    }
    return 0;
}

constexpr prv_Rewriter prv_apfnNat[] = {prv_iPktModTcpSrcPortLx, prv_iPktModTcpDstPortLx, prv_iPktModIpSrcAddrLx,
                                        prv_iPktModIpDstAddrLx};
constexpr prv_Rewriter prv_apfnProxy[] = {prv_iPktModTcpSrcPortLx, prv_iPktModTcpDstPortLx, prv_iPktModTcpSeqNumLx,
                                          prv_iPktModTcpAckNumLx,  prv_iPktModIpSrcAddrLx,  prv_iPktModIpDstAddrLx};

}  // namespace

int EXC_iPktModNatLx(EXC_NetworkPacketStorage* pnps, const SPRC* psprc) { return prv_iApply(pnps, psprc, prv_apfnNat); }

int EXC_OSPktModProxy(EXC_NetworkPacketStorage* pnps, const SPRC* psprc) {
    return prv_iApply(pnps, psprc, prv_apfnProxy);
}
