/*
 * Turns the IPv4 packet in a network buffer into a flat descriptor, sorts its TCP flags into an
 * event code and writes traces of the result. The fill makes its length checks before it stores
 * the first field, so a rejected packet leaves the descriptor untouched. Classification is a
 * separate step that reads just the flags byte, so it has to follow a successful fill. The trace
 * functions read the descriptor and change nothing in it.
 */
#include "EXC_IPDataPacket.h"

#include <algorithm>
#include <cstring>

#include "../include/EXC_Bytes.h"
#include "../platform/kernel/skbuff.h"
#include "EXC_Log.h"
#include "EXC_PacketHeaders.h"

namespace {

// Bytes of the transport header the descriptor reads: ports, sequence and
// acknowledgement numbers, data offset and flags.
constexpr std::size_t prv_TRANSPORT_READ = 14;

const char* prv_Flag(u8 f, u8 bit, const char* on) { return (f & bit) != 0 ? on : "-"; }

// The first rule that holds decides; PSH and URG play no part.
constexpr EXC_TcpEvent prv_Event(u8 f) {
    const bool syn = (f & EXC_TCP_SYN) != 0;
    const bool ack = (f & EXC_TCP_ACK) != 0;
    const bool fin = (f & EXC_TCP_FIN) != 0;
    // Tested first, so RST with ACK counts as a reset and not as an acknowledgement.
    if ((f & EXC_TCP_RST) != 0) return EXC_TCPE_RST;
    if (syn && ack) return EXC_TCPE_SYNACK;
    if (fin && ack) return EXC_TCPE_FINACK;
    // SYN with FIN but no ACK ends here as a plain SYN; with ACK as well it was already SYNACK.
    if (syn) return EXC_TCPE_SYN;
    if (fin) return EXC_TCPE_FIN;
    if (ack) return EXC_TCPE_ACK;
    return EXC_TCPE_UNSET;
}

// The rules above for every combination of the four flags that count: a
// look-up instead of a chain of tests on every packet.
constexpr u8 prv_EVENT_FLAGS = EXC_TCP_FIN | EXC_TCP_SYN | EXC_TCP_RST | EXC_TCP_ACK;

struct prv_EventTable {
    // Indexed directly by the masked flags, 0 to 0x17. The entries with the PSH bit set are filled
    // but never looked up, since the mask clears that bit.
    u8 aucEvent[prv_EVENT_FLAGS + 1];
};

constexpr prv_EventTable prv_MakeEventTable() {
    prv_EventTable t{};
    for (unsigned f = 0; f <= prv_EVENT_FLAGS; ++f) t.aucEvent[f] = static_cast<u8>(prv_Event(static_cast<u8>(f)));
    return t;
}

constexpr prv_EventTable prv_kEvents = prv_MakeEventTable();
// Proves at compile time that dropping the uncounted bits changes no result, for all 256 flag
// bytes.
static_assert([] {
    for (unsigned f = 0; f < 256; ++f)
        if (prv_kEvents.aucEvent[f & prv_EVENT_FLAGS] != prv_Event(static_cast<u8>(f))) return false;
    return true;
}());

}  // namespace

int EXC_IPDPSetEvent(IPDP* pipdp) {
    // For example, PSH with ACK (0x18) masks to 0x10 and gives the ACK event.
    pipdp->tcpe = prv_kEvents.aucEvent[pipdp->f & prv_EVENT_FLAGS];
    return 0;
}

int EXC_IPDPFill(IPDP* pipdp, EXC_NetworkPacketStorage* pnps) {
    if (pnps == nullptr || pnps->data == nullptr || pnps->len < EXC_IP_HDR_MIN) return EXC_IPDP_NO_DATA;
    const u8* ip = pnps->data;
    const std::size_t ipHdrLen = EXC_IpHdrLen(ip);
    if (ipHdrLen < EXC_IP_HDR_MIN) return EXC_IPDP_BAD_IHL;
    const std::size_t tot = EXC_PHGetIpTotLenHostOrd(ip);
    // A buffer longer than the total length is accepted, as with link-layer padding; the lengths
    // below therefore count from tot.
    if (tot > pnps->len) return EXC_IPDP_TOTLEN_PAST_BUFFER;
    // From here 20 <= ipHdrLen <= tot <= pnps->len holds, so the subtractions below cannot wrap.
    if (ipHdrLen > tot) return EXC_IPDP_HDR_PAST_TOTLEN;
    const u16 frag = EXC_LdBe16(ip, EXC_IP_OFF_FRAG);
    const u16 fragOffset = frag & EXC_IP_FRAG_OFFSET_MASK;
    const u8 proto = ip[EXC_IP_OFF_PROTOCOL];
    if (fragOffset == 0) {
        if (proto == EXC_IPPROTO_TCP) {
            // The fixed 20 bytes must be present before the data offset inside them is read.
            if (ipHdrLen + EXC_TCP_HDR_MIN > tot) return EXC_IPDP_HDR_PAST_TOTLEN;
            const std::size_t tcpHdrLen = EXC_TcpHdrLen(ip + ipHdrLen);
            if (tcpHdrLen < EXC_TCP_HDR_MIN) return EXC_IPDP_BAD_DATA_OFFSET;
            if (ipHdrLen + tcpHdrLen > tot) return EXC_IPDP_HDR_PAST_TOTLEN;
        } else if (ipHdrLen + EXC_UDP_HDR_LEN > tot) {
            // UDP, and whatever else reaches the dispatcher, must carry ports.
            return EXC_IPDP_HDR_PAST_TOTLEN;
        }
    }

    // A later fragment may end before a TCP header's place does.
    u8 th[prv_TRANSPORT_READ] = {};
    // Bounded by the buffer, not by tot; bytes that are not there stay zero. For UDP, what follows
    // the 8-byte header is payload.
    std::memcpy(th, ip + ipHdrLen, std::min<std::size_t>(sizeof th, pnps->len - ipHdrLen));
    // EXC_PHGetTcpDataLen's value, for UDP too, from the bytes already read.
    const std::size_t segLen = tot - ipHdrLen;
    const std::size_t doff = EXC_TcpHdrLen(th);

    pipdp->da = EXC_Ld32(ip, EXC_IP_OFF_DADDR);
    pipdp->sa = EXC_Ld32(ip, EXC_IP_OFF_SADDR);
    pipdp->sp = EXC_Ld16(th, EXC_TCP_OFF_SPORT);
    pipdp->dp = EXC_Ld16(th, EXC_TCP_OFF_DPORT);
    pipdp->seq = EXC_LdBe32(th, EXC_TCP_OFF_SEQ);
    pipdp->ack = EXC_LdBe32(th, EXC_TCP_OFF_ACK);
    pipdp->f = th[EXC_TCP_OFF_FLAGS];
    pipdp->tos = ip[EXC_IP_OFF_TOS];
    // Total 60, IP header 20 and TCP header 32 give 8. A later fragment can hold any value in the
    // offset's place, hence the floor at 0.
    pipdp->dlen = segLen > doff ? static_cast<u32>(segLen - doff) : 0u;
    pipdp->usIpId = EXC_Ld16(ip, EXC_IP_OFF_ID);
    pipdp->usFragOffset = fragOffset;
    pipdp->bMoreFragments = (frag & EXC_IP_FLAG_MF) != 0 ? 1 : 0;
    // Only two values exist: any protocol other than UDP is recorded as TCP.
    pipdp->ucProtocol = proto == EXC_IPPROTO_UDP ? EXC_IPDP_UDP : EXC_IPDP_TCP;
    pipdp->pnps = pnps;
    return EXC_IPDP_FILLED;
}

void EXC_IPDPSniff(const IPDP* pipdp, u8 ucDirection, int iLevel) {
    const char* dir = ucDirection == 1 ? "RX:" : "TX:";
    if (pipdp->ucProtocol == EXC_IPDP_TCP) {
        const u8 f = pipdp->f;
        EXC_LOG(iLevel, EXC_DBG_SNIFF_TCP, "%s T %04X %08X->%08X %04X->%04X %08X->%08X %s%s%s%s%s%s %d\n", dir,
                pipdp->usIpId, EXC_ntohl(pipdp->sa), EXC_ntohl(pipdp->da), EXC_ntohs(pipdp->sp), EXC_ntohs(pipdp->dp),
                pipdp->seq, pipdp->ack, prv_Flag(f, EXC_TCP_PSH, "P"), prv_Flag(f, EXC_TCP_RST, "R"),
                prv_Flag(f, EXC_TCP_SYN, "S"), prv_Flag(f, EXC_TCP_FIN, "F"), prv_Flag(f, EXC_TCP_ACK, "A"),
                prv_Flag(f, EXC_TCP_URG, "U"), pipdp->dlen);
    } else {
        EXC_LOG(iLevel, EXC_DBG_SNIFF_UDP, "%s U %04X %08X->%08X %04X->%04X %d \n", dir, pipdp->usIpId,
                EXC_ntohl(pipdp->sa), EXC_ntohl(pipdp->da), EXC_ntohs(pipdp->sp), EXC_ntohs(pipdp->dp), pipdp->dlen);
    }
}

void EXC_IPDPLogDebug(const IPDP* pipdp, int iLevel) {
    EXC_LOG(iLevel, EXC_DBG_NONE, "IPDP: %s sa=0x%X da=0x%X sp=%d dp=%d tos=0x%X\n",
            pipdp->ucProtocol == EXC_IPDP_TCP ? "TCP" : "UDP", pipdp->sa, pipdp->da, EXC_ntohs(pipdp->sp),
            EXC_ntohs(pipdp->dp), pipdp->tos);
    EXC_LOG(iLevel, EXC_DBG_NONE, "IPDP: f=0x%X seq=%d ack=%d dlen=%d\n", pipdp->f, pipdp->seq, pipdp->ack,
            pipdp->dlen);
    // The event prints as a literal "?", so this works before it has been set; the pointer shows
    // its low 32 bits.
    EXC_LOG(iLevel, EXC_DBG_NONE, "IPDP: tcpe=? pnps=0x%X\n", pipdp->pnps);
}
