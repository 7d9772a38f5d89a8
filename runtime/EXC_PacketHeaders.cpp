#include "EXC_PacketHeaders.h"

#include <algorithm>
#include <cstring>

#include "../include/EXC_Bytes.h"
#include "../include/EXC_Executor.h"
#include "../include/EXC_HPRC.h"
#include "../include/EXC_LogTypes.h"
#include "../platform/kernel/skbuff.h"
#include "EXC_Checksum.h"
#include "EXC_Hash.h"
#include "EXC_IPDataPacket.h"
#include "EXC_Log.h"
#include "EXC_PacketRewrite.h"

namespace {

// Large enough for the longest IPv4 header and a TCP header's fixed part.
constexpr std::size_t prv_WORK_AREA = 128;

// The transport header starts at auc + ulIpHdrLen. IHL has four bits, so that offset is at most
// 60, and 60 + 20 bytes of TCP header fit in the 128.
struct prv_Headers {
    u8 auc[prv_WORK_AREA];
    std::size_t ulIpHdrLen;  // 4 x IHL
};

// Copies the IPv4 header and the first `transport` bytes behind it into the
// work area, never more than the buffer holds; what it lacks reads as 0.
bool prv_CopyHeaders(const EXC_NetworkPacketStorage* pnps, std::size_t transport, prv_Headers* ph) {
    // The length test comes first because the header length is taken from the packet's own first
    // byte.
    if (pnps == nullptr || pnps->data == nullptr || pnps->len < EXC_IP_HDR_MIN) return false;
    std::memset(ph->auc, 0, sizeof ph->auc);
    ph->ulIpHdrLen = EXC_IpHdrLen(pnps->data);
    // Two limits apply, the work area and the buffer. With IHL 5 and a 20-byte transport part, 40
    // bytes are wanted; a 30-byte buffer supplies 30 and the last 10 stay 0.
    const std::size_t want = std::min<std::size_t>(ph->ulIpHdrLen + transport, sizeof ph->auc);
    std::memcpy(ph->auc, pnps->data, std::min<std::size_t>(want, pnps->len));
    return true;
}

const char* prv_Flag(u8 f, u8 bit, const char* on, const char* off) { return (f & bit) != 0 ? on : off; }

static_assert(sizeof(EXC_TcpIpHdrDefault) == EXC_PH_TEMPLATE_LEN);

constexpr u8 prv_TEMPLATE_TTL = 64;
constexpr u16 prv_TEMPLATE_WINDOW = 1024;
constexpr u8 prv_TCPOPT_MSS = 2;
constexpr u8 prv_TCPOPT_MSS_LEN = 4;

struct prv_ModFlags {
    i32 iMod;
    u8 ucFlags;
};

// The FIN carries ACK: peers drop a FIN without it in an established
// connection.
constexpr prv_ModFlags prv_aModFlags[] = {
    {EXC_MOD_SENDSYNACK, EXC_TCP_SYN | EXC_TCP_ACK}, {EXC_MOD_SENDRST, EXC_TCP_RST},
    {EXC_MOD_SENDSYN, EXC_TCP_SYN},                  {EXC_MOD_SENDACK, EXC_TCP_ACK},
    {EXC_MOD_SENDFIN, EXC_TCP_FIN | EXC_TCP_ACK},
};

const prv_ModFlags* prv_pFlagsOf(i32 iMod) {
    for (const prv_ModFlags& m : prv_aModFlags)
        if (m.iMod == iMod) return &m;
    return nullptr;
}

// Both checksums over the headers alone: generated segments carry no payload.
void prv_vSetChecksums(u8* pIpHdr) {
    EXC_St16(EXC_PHGetTcpHdrFromIpHdr(pIpHdr), EXC_TCP_OFF_CHECK, 0);
    (void)EXC_CKCalculateTcpCkSum(pIpHdr, nullptr, 0);
    EXC_set_ipcksum(pIpHdr);
}

}  // namespace

u16 EXC_PHGetIpTotLenHostOrd(const u8* pIpHdr) { return EXC_LdBe16(pIpHdr, EXC_IP_OFF_TOTLEN); }
u16 EXC_PHGetIpIdHostOrd(const u8* pIpHdr) { return EXC_LdBe16(pIpHdr, EXC_IP_OFF_ID); }
u16 EXC_PHGetTcpSrcPortHostOrd(const u8* pTcpHdr) { return EXC_LdBe16(pTcpHdr, EXC_TCP_OFF_SPORT); }
u16 EXC_PHGetTcpDstPortHostOrd(const u8* pTcpHdr) { return EXC_LdBe16(pTcpHdr, EXC_TCP_OFF_DPORT); }
u16 EXC_PHGetTcpWindowHostOrd(const u8* pTcpHdr) { return EXC_LdBe16(pTcpHdr, EXC_TCP_OFF_WINDOW); }
u16 EXC_PHGetTcpUrp(const u8* pTcpHdr) { return EXC_LdBe16(pTcpHdr, EXC_TCP_OFF_URP); }
u16 EXC_PHGetUdpSrcPortHostOrd(const u8* pUdpHdr) { return EXC_LdBe16(pUdpHdr, EXC_UDP_OFF_SPORT); }
u16 EXC_PHGetUdpDstPortHostOrd(const u8* pUdpHdr) { return EXC_LdBe16(pUdpHdr, EXC_UDP_OFF_DPORT); }
u16 EXC_PHGetUdpLenHostOrd(const u8* pUdpHdr) { return EXC_LdBe16(pUdpHdr, EXC_UDP_OFF_LEN); }

u8* EXC_PHGetTcpHdrFromIpHdr(u8* pIpHdr) { return pIpHdr + EXC_IpHdrLen(pIpHdr); }
const u8* EXC_PHGetTcpHdrFromIpHdr(const u8* pIpHdr) { return pIpHdr + EXC_IpHdrLen(pIpHdr); }

// Works from the IP total length and not from the buffer length, so link-layer padding is not
// counted as data: a bare 40-byte ACK padded to 46 bytes gives 0.
u32 EXC_PHGetTcpDataLen(const EXC_NetworkPacketStorage* pnps) {
    prv_Headers h;
    if (!prv_CopyHeaders(pnps, EXC_TCP_HDR_MIN, &h)) return 0;
    const i64 tot = EXC_PHGetIpTotLenHostOrd(h.auc);
    const i64 tcpHdrLen = static_cast<i64>(EXC_TcpHdrLen(h.auc + h.ulIpHdrLen));
    // Signed, so that contradictory headers show as a negative number: 1500 - 20 - 20 is 1460, but
    // 40 - 20 - 32 is -12 and is returned as 0.
    const i64 dlen = tot - static_cast<i64>(h.ulIpHdrLen) - tcpHdrLen;
    return dlen > 0 ? static_cast<u32>(dlen) : 0u;
}

// Options of both headers are included: IHL 5 and data offset 8 give 20 + 32 = 52.
u32 EXC_PHGetTcpIpHeaderLength(const EXC_NetworkPacketStorage* pnps) {
    prv_Headers h;
    if (!prv_CopyHeaders(pnps, EXC_TCP_HDR_MIN, &h)) return 0;
    return static_cast<u32>(h.ulIpHdrLen + EXC_TcpHdrLen(h.auc + h.ulIpHdrLen));
}

u32 EXC_PHGetChainedTcpDataLen(const EXC_NetworkPacketStorage* pnps) {
    u32 total = 0;
    // A buffer whose headers cannot be read adds 0 and the walk goes on.
    for (; pnps != nullptr; pnps = pnps->next) total += EXC_PHGetTcpDataLen(pnps);
    return total;
}

u32 EXC_PHGetUdpDataLen(const EXC_NetworkPacketStorage* pnps) {
    prv_Headers h;
    if (!prv_CopyHeaders(pnps, EXC_UDP_HDR_LEN, &h)) return 0;
    const u16 udpLen = EXC_PHGetUdpLenHostOrd(h.auc + h.ulIpHdrLen);
    // The UDP length field covers its own 8-byte header, so 36 means 28 bytes of data. The
    // comparison keeps a field below 8 from wrapping to a huge unsigned value.
    return udpLen > EXC_UDP_HDR_LEN ? udpLen - static_cast<u32>(EXC_UDP_HDR_LEN) : 0u;
}

u32 EXC_PHGetUdpIpHeaderLength(const EXC_NetworkPacketStorage* pnps) {
    prv_Headers h;
    const u32 len = prv_CopyHeaders(pnps, EXC_UDP_HDR_LEN, &h) ? static_cast<u32>(h.ulIpHdrLen + EXC_UDP_HDR_LEN) : 0u;
    EXC_LOG(5, EXC_DBG_PACKET, "EXC_PHGetUdpIpHeaderLength() Exit. len=%d\n", len);
    return len;
}

u16 EXC_usPHGetNextIpId(std::atomic<u16>* pusCounter) {
    // Unsigned atomics wrap, so 65535 is followed by 0.
    return static_cast<u16>(pusCounter->fetch_add(1, std::memory_order_relaxed) + 1);
}

// The sum wraps modulo 2^32, as TCP sequence numbers do: 0xFFFFFF00 plus a step of 0x200 gives
// 0x100.
u32 EXC_ulPHGetNextTcpSeqNum(u32* pulCounter, const IPDP* pipdp) {
    // The host-order sequence number takes the place of the cluster address.
    const u32 step = static_cast<u32>(EXC_CTHashIndex(pipdp->seq, pipdp->sa, pipdp->dp, pipdp->sp)) & 0xFFFu;
    *pulCounter += step;
    return *pulCounter;
}

int EXC_PHFreeNetworkPacketStorage(EXC_NetworkPacketStorage* pnps) {
    EXC_LOG(9, EXC_DBG_PACKET, "EXC_PHFreeNetworkPacketStorage() entry.  pnps=%p\n", pnps);
    while (pnps != nullptr) {
        // Saved first, since the buffer may be gone after kfree_skb. Its link is cleared because
        // another holder may keep it alive and must not follow it into buffers released here.
        EXC_NetworkPacketStorage* next = pnps->next;
        pnps->next = nullptr;
        // Counted even when another user keeps the buffer alive.
        EXC_DbgInc(EXC_DBGW_BUFFERS_FREED);
        kfree_skb(pnps);
        pnps = next;
    }
    EXC_LOG(9, EXC_DBG_PACKET, "EXC_PHFreeNetworkPacketStorage()() Exit success.\n");
    return 0;
}

void EXC_vPHSniff(const EXC_NetworkPacketStorage* pnps, u8 ucDirection, int iLevel) {
    if (pnps == nullptr || pnps->data == nullptr || pnps->len < EXC_IP_HDR_MIN) return;
    // Read straight from the buffer, which the length test above allows, so the gate can be asked
    // before anything is copied. Whatever is not TCP is traced under the UDP flag.
    const bool bTcp = pnps->data[EXC_IP_OFF_PROTOCOL] == EXC_IPPROTO_TCP;
    if (!EXC_LogGate(iLevel, bTcp ? EXC_DBG_SNIFF_TCP : EXC_DBG_SNIFF_UDP)) return;
    prv_Headers h;
    if (!prv_CopyHeaders(pnps, EXC_TCP_HDR_MIN, &h)) return;
    const u8* ip = h.auc;
    const u8* th = h.auc + h.ulIpHdrLen;
    const char* dir = ucDirection == 1 ? "RX:" : "TX:";
    const u16 id = EXC_PHGetIpIdHostOrd(ip);
    const u32 sa = EXC_LdBe32(ip, EXC_IP_OFF_SADDR);
    const u32 da = EXC_LdBe32(ip, EXC_IP_OFF_DADDR);
    // TCP and UDP both begin with source and destination port, so one pair of reads serves both
    // branches.
    const u16 sp = EXC_LdBe16(th, 0);
    const u16 dp = EXC_LdBe16(th, 2);
    if (bTcp) {
        const u8 f = th[EXC_TCP_OFF_FLAGS];
        // The flags print in the order P R S F A U with a dash for each clear one, so a SYN-ACK
        // shows as --S-A-.
        EXC_LOG(iLevel, EXC_DBG_SNIFF_TCP, "%s T %04X %08X->%08X %04X->%04X %08X->%08X %s%s%s%s%s%s %d\n", dir, id, sa,
                da, sp, dp, EXC_LdBe32(th, EXC_TCP_OFF_SEQ), EXC_LdBe32(th, EXC_TCP_OFF_ACK),
                prv_Flag(f, EXC_TCP_PSH, "P", "-"), prv_Flag(f, EXC_TCP_RST, "R", "-"),
                prv_Flag(f, EXC_TCP_SYN, "S", "-"), prv_Flag(f, EXC_TCP_FIN, "F", "-"),
                prv_Flag(f, EXC_TCP_ACK, "A", "-"), prv_Flag(f, EXC_TCP_URG, "U", "-"), EXC_PHGetTcpDataLen(pnps));
    } else {
        EXC_LOG(iLevel, EXC_DBG_SNIFF_UDP, "%s U %04X %08X->%08X %04X->%04X %d\n", dir, id, sa, da, sp, dp, 0);
    }
}

// Reads the header in place, so the caller must have its 20 fixed bytes readable; a closed gate
// returns before touching them.
void EXC_vPHIpHdrLogDebug(int iLevel, const u8* pIpHdr) {
    if (!EXC_LogGate(iLevel, EXC_DBG_PACKET)) return;
    const u8 b0 = pIpHdr[EXC_IP_OFF_VER_IHL];
    const u16 frag = EXC_LdBe16(pIpHdr, EXC_IP_OFF_FRAG);
    EXC_LOG(iLevel, EXC_DBG_PACKET, "IP header at %p\n", pIpHdr);
    // hlen is in 32-bit words: a first byte of 0x45 prints ver=4 hlen=5, which is 20 bytes.
    EXC_LOG(iLevel, EXC_DBG_PACKET, "  ver=%d hlen=%d tos=0x%X totlen=%d(%d)\n", b0 >> 4, b0 & 0x0F,
            pIpHdr[EXC_IP_OFF_TOS], EXC_PHGetIpTotLenHostOrd(pIpHdr), EXC_Ld16(pIpHdr, EXC_IP_OFF_TOTLEN));
    // fragoff is in units of 8 bytes: a field of 0x20B9 prints mf=1 fragoff=185, which is byte
    // 1480.
    EXC_LOG(iLevel, EXC_DBG_PACKET, "  id=0x%X df=%d mf=%d fragoff=%d\n", EXC_PHGetIpIdHostOrd(pIpHdr),
            (frag & EXC_IP_FLAG_DF) != 0 ? 1 : 0, (frag & EXC_IP_FLAG_MF) != 0 ? 1 : 0, frag & EXC_IP_FRAG_OFFSET_MASK);
    EXC_LOG(iLevel, EXC_DBG_PACKET, "  ttl=%d proto=%d cksum=0x%X\n", pIpHdr[EXC_IP_OFF_TTL],
            pIpHdr[EXC_IP_OFF_PROTOCOL], EXC_Ld16(pIpHdr, EXC_IP_OFF_CHECK));
    EXC_LOG(iLevel, EXC_DBG_PACKET, "  srcaddr=0x%X dstaddr=0x%X\n", EXC_Ld32(pIpHdr, EXC_IP_OFF_SADDR),
            EXC_Ld32(pIpHdr, EXC_IP_OFF_DADDR));
}

// Like the IP dump, this needs the 20 fixed bytes readable and prints hlen in 32-bit words, so 5
// stands for 20 bytes.
void EXC_vPHTcpHdrLogDebug(int iLevel, const u8* pTcpHdr) {
    if (!EXC_LogGate(iLevel, EXC_DBG_PACKET)) return;
    const u8 f = pTcpHdr[EXC_TCP_OFF_FLAGS];
    EXC_LOG(iLevel, EXC_DBG_PACKET, "TCP header at %p\n", pTcpHdr);
    EXC_LOG(iLevel, EXC_DBG_PACKET, "  srcport=%d dstport=%d\n", EXC_PHGetTcpSrcPortHostOrd(pTcpHdr),
            EXC_PHGetTcpDstPortHostOrd(pTcpHdr));
    EXC_LOG(iLevel, EXC_DBG_PACKET, "  seqnum=%d acknum=%d\n", EXC_LdBe32(pTcpHdr, EXC_TCP_OFF_SEQ),
            EXC_LdBe32(pTcpHdr, EXC_TCP_OFF_ACK));
    EXC_LOG(iLevel, EXC_DBG_PACKET, "  hlen=%d flags=%s%s%s%s%s%s win=%d\n", pTcpHdr[EXC_TCP_OFF_DOFF] >> 4,
            prv_Flag(f, EXC_TCP_URG, "URG ", ""), prv_Flag(f, EXC_TCP_ACK, "ACK ", ""),
            prv_Flag(f, EXC_TCP_PSH, "PSH ", ""), prv_Flag(f, EXC_TCP_RST, "RST ", ""),
            prv_Flag(f, EXC_TCP_SYN, "SYN ", ""), prv_Flag(f, EXC_TCP_FIN, "FIN", ""),
            EXC_PHGetTcpWindowHostOrd(pTcpHdr));
    EXC_LOG(iLevel, EXC_DBG_PACKET, "  cksum=0x%X urp=%d\n", EXC_Ld16(pTcpHdr, EXC_TCP_OFF_CHECK),
            EXC_PHGetTcpUrp(pTcpHdr));
}

void EXC_vPHInitTcpIpHdrDefault(EXC_TcpIpHdrDefault* phdr) {
    u8* ip = phdr->auc;
    std::memset(ip, 0, sizeof phdr->auc);
    ip[EXC_IP_OFF_VER_IHL] = 0x45;
    EXC_StBe16(ip, EXC_IP_OFF_TOTLEN, static_cast<u16>(EXC_PH_TEMPLATE_LEN));
    ip[EXC_IP_OFF_TTL] = prv_TEMPLATE_TTL;
    ip[EXC_IP_OFF_PROTOCOL] = EXC_IPPROTO_TCP;
    u8* th = ip + EXC_IP_HDR_MIN;
    th[EXC_TCP_OFF_DOFF] = 5 << 4;
    EXC_StBe16(th, EXC_TCP_OFF_WINDOW, prv_TEMPLATE_WINDOW);
    prv_vSetChecksums(ip);
}

void EXC_vPHLogTcpIpHdrDefault(const EXC_TcpIpHdrDefault* phdr) {
    EXC_vPHIpHdrLogDebug(5, phdr->auc);
    EXC_vPHTcpHdrLogDebug(5, phdr->auc + EXC_IP_HDR_MIN);
}

int EXC_iPHGenNewCbrHdrs(const EXC_TcpIpHdrDefault* phdr, std::span<u8, EXC_PH_GEN_SEGMENT_LEN> hdrs,
                         std::atomic<u16>* pusIpId, u16 usMSS, const SPRC* psprc) {
    u8* ip = hdrs.data();
    std::memcpy(ip, phdr->auc, EXC_PH_TEMPLATE_LEN);
    std::memset(ip + EXC_PH_GEN_OFF_OPTION, 0, EXC_PH_GEN_SEGMENT_LEN - EXC_PH_GEN_OFF_OPTION);
    u8* th = EXC_PHGetTcpHdrFromIpHdr(ip);
    EXC_StBe16(ip, EXC_IP_OFF_ID, EXC_usPHGetNextIpId(pusIpId));
    EXC_St32(ip, EXC_IP_OFF_SADDR, psprc->srca);
    EXC_St32(ip, EXC_IP_OFF_DADDR, psprc->dsta);
    EXC_St16(th, EXC_TCP_OFF_SPORT, psprc->srcp);
    EXC_St16(th, EXC_TCP_OFF_DPORT, psprc->dstp);
    EXC_StBe32(th, EXC_TCP_OFF_SEQ, psprc->seq);
    EXC_StBe32(th, EXC_TCP_OFF_ACK, psprc->ack);

    int rc = 0;
    const prv_ModFlags* pmf = prv_pFlagsOf(psprc->iMod);
    if (pmf == nullptr) {
        EXC_LOG(1, EXC_DBG_PACKET, "Error: unknown iMod %d in EXC_iPHGenNewCbrHdrs().\n", psprc->iMod);
        rc = EXC_PH_UNKNOWN_MOD;
    } else {
        th[EXC_TCP_OFF_FLAGS] = pmf->ucFlags;
        u8* opt = ip + EXC_PH_GEN_OFF_OPTION;
        opt[0] = prv_TCPOPT_MSS;
        opt[1] = prv_TCPOPT_MSS_LEN;
        EXC_StBe16(opt, 2, usMSS);
        EXC_StBe16(ip, EXC_IP_OFF_TOTLEN, static_cast<u16>(EXC_PHGetIpTotLenHostOrd(ip) + prv_TCPOPT_MSS_LEN));
        th[EXC_TCP_OFF_DOFF] = static_cast<u8>(th[EXC_TCP_OFF_DOFF] + (1u << 4));
    }
    prv_vSetChecksums(ip);
    return rc;
}

int EXC_PHSendBufferedData(EXC_NetworkPacketStorage* pnpsChain, const SPRC* psprc) {
    SPRC work = *psprc;
    for (EXC_NetworkPacketStorage* p = pnpsChain; p != nullptr; p = p->next) {
        const int rc = EXC_OSPktModProxy(p, &work);
        if (rc != 0) return rc;
        work.seq += EXC_PHGetTcpDataLen(p);
    }
    return 0;
}
