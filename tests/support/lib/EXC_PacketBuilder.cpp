/*
 * Turns a description of a packet into its bytes. The chained setters only store fields; Build
 * then lays out an optional Ethernet header, an ARP or IPv4 body and a trailer, and cuts the
 * result last. BuildIp writes the correct fields first, then the deliberately wrong ones, then the
 * checksums, so that a wrong field does not also bring a wrong checksum. ToSkb copies finished
 * bytes into a socket buffer.
 */
#include "EXC_PacketBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../../include/EXC_Bytes.h"
#include "../../../platform/kernel/skbuff.h"

namespace {

u32 ParseAddr(const char* s) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The range is checked while the numbers are still wide: cast to a byte first, 256 would pass
    // as 0.
    if (std::sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 || b > 255 || c > 255 || d > 255) {
        std::fprintf(stderr, "EXC_Packet: bad address '%s'\n", s);
        std::abort();
    }
    return EXC_IpAddr(static_cast<u8>(a), static_cast<u8>(b), static_cast<u8>(c), static_cast<u8>(d));
}

// Sum of 16-bit words as they lie in memory, the pseudo-header included.
u32 Sum(const u8* p, std::size_t n, u32 sum) {
    // Each pair is read low byte first whatever the host's byte order: bytes 45 00 add 0x0045. An
    // odd last byte counts as if a zero followed it.
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<u32>(p[i]) | (static_cast<u32>(p[i + 1]) << 8);
    if (n & 1u) sum += p[n - 1];
    return sum;
}

}  // namespace

u16 EXC_RefChecksum(const u8* p, std::size_t n, u32 initialSum) {
    // 64 bits wide, so that adding initialSum cannot overflow. Folding may need a second round:
    // 0x1FFFF becomes 0x10000, then 1, and the inverted result is 0xFFFE.
    u64 sum = Sum(p, n, 0);
    sum += initialSum;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<u16>(~sum & 0xFFFF);
}

EXC_Packet& EXC_Packet::IPv4(u32 src, u32 dst) {
    src_ = src;
    dst_ = dst;
    return *this;
}
EXC_Packet& EXC_Packet::IPv4(const char* src, const char* dst) { return IPv4(ParseAddr(src), ParseAddr(dst)); }
EXC_Packet& EXC_Packet::Tos(u8 v) {
    tos_ = v;
    return *this;
}
EXC_Packet& EXC_Packet::Ttl(u8 v) {
    ttl_ = v;
    return *this;
}
EXC_Packet& EXC_Packet::Id(u16 v) {
    id_ = v;
    return *this;
}
EXC_Packet& EXC_Packet::DontFragment() {
    frag_ |= EXC_IP_FLAG_DF;
    return *this;
}
EXC_Packet& EXC_Packet::Fragment(u16 offset, bool moreFragments) {
    // Replaces the offset and the more-fragments flag but keeps DF, so DontFragment() may come
    // before or after this call.
    frag_ = static_cast<u16>((frag_ & EXC_IP_FLAG_DF) | (offset & EXC_IP_FRAG_OFFSET_MASK) |
                             (moreFragments ? EXC_IP_FLAG_MF : 0));
    return *this;
}
EXC_Packet& EXC_Packet::Protocol(u8 v) {
    // Changes the byte alone and not the transport layout. After TCP() it gives a TCP segment
    // under another protocol number; before TCP() it is overwritten.
    proto_ = v;
    return *this;
}
EXC_Packet& EXC_Packet::IpHeaderWords(u8 ihl) {
    ihl_ = ihl;
    return *this;
}

EXC_Packet& EXC_Packet::TCP(u16 sport, u16 dport, u8 flags) {
    transport_ = Transport::Tcp;
    proto_ = EXC_IPPROTO_TCP;
    sport_ = sport;
    dport_ = dport;
    flags_ = flags;
    return *this;
}
EXC_Packet& EXC_Packet::Seq(u32 v) {
    seq_ = v;
    return *this;
}
EXC_Packet& EXC_Packet::Ack(u32 v) {
    ack_ = v;
    return *this;
}
EXC_Packet& EXC_Packet::Window(u16 v) {
    window_ = v;
    return *this;
}
EXC_Packet& EXC_Packet::Urp(u16 v) {
    urp_ = v;
    return *this;
}
EXC_Packet& EXC_Packet::TcpHeaderWords(u8 doff) {
    doff_ = doff;
    return *this;
}

EXC_Packet& EXC_Packet::TcpOptions(std::span<const u8> bytes) {
    // Pads to whole words, since the data offset counts 4-byte words: 10 option bytes become 12
    // and give an offset of 5 + 3 = 8. At most 40 bytes fit; 41 pad to 44 and give 16, which
    // BuildIp rejects by aborting.
    tcpOptions_.assign(bytes.begin(), bytes.end());
    while (tcpOptions_.size() % 4 != 0) tcpOptions_.push_back(0x01);
    doff_ = static_cast<u8>(5 + tcpOptions_.size() / 4);
    return *this;
}

EXC_Packet& EXC_Packet::Eth(const EXC_Mac& src, const EXC_Mac& dst, std::optional<u16> etherType) {
    ethSrc_ = src;
    ethDst_ = dst;
    ethType_ = etherType;
    return *this;
}
EXC_Packet& EXC_Packet::Arp(u16 op, const EXC_Mac& sha, u32 spa, const EXC_Mac& tha, u32 tpa) {
    // From here on Build takes the ARP body and ignores the IPv4, transport and payload fields.
    bArp_ = true;
    arpOp_ = op;
    arpSha_ = sha;
    arpSpa_ = spa;
    arpTha_ = tha;
    arpTpa_ = tpa;
    return *this;
}
EXC_Packet& EXC_Packet::ArpFormat(u16 hrd, u16 pro, u8 hln, u8 pln) {
    arpHrd_ = hrd;
    arpPro_ = pro;
    arpHln_ = hln;
    arpPln_ = pln;
    return *this;
}
EXC_Packet& EXC_Packet::Trailer(std::size_t n, u8 fill) {
    trailer_ = n;
    trailerFill_ = fill;
    return *this;
}
EXC_Packet& EXC_Packet::Truncate(std::size_t n) {
    truncate_ = n;
    return *this;
}

EXC_Packet& EXC_Packet::UDP(u16 sport, u16 dport) {
    transport_ = Transport::Udp;
    proto_ = EXC_IPPROTO_UDP;
    sport_ = sport;
    dport_ = dport;
    return *this;
}
EXC_Packet& EXC_Packet::NoUdpChecksum() {
    bUdpCksum_ = false;
    return *this;
}

EXC_Packet& EXC_Packet::Payload(std::span<const u8> bytes) {
    payload_.assign(bytes.begin(), bytes.end());
    return *this;
}
EXC_Packet& EXC_Packet::Payload(std::string_view text) {
    payload_.assign(text.begin(), text.end());
    return *this;
}
EXC_Packet& EXC_Packet::PayloadOfSize(std::size_t n, u8 first) {
    payload_.resize(n);
    // The cast wraps: first 254 and n 4 give 254, 255, 0, 1.
    for (std::size_t i = 0; i < n; ++i) payload_[i] = static_cast<u8>(first + i);
    return *this;
}

EXC_Packet& EXC_Packet::IhlField(u8 v) {
    // Only the header's field changes, and only its low four bits are used; the real header length
    // stays with IpHeaderWords.
    ihlField_ = v;
    return *this;
}
EXC_Packet& EXC_Packet::DataOffsetField(u8 v) {
    doffField_ = v;
    return *this;
}
EXC_Packet& EXC_Packet::TotalLengthField(u16 v) {
    totLenField_ = v;
    return *this;
}
EXC_Packet& EXC_Packet::UdpLengthField(u16 v) {
    udpLenField_ = v;
    return *this;
}
EXC_Packet& EXC_Packet::IpChecksumField(u16 raw) {
    // Stored later without a byte swap, unlike the length fields, which are given in host order.
    ipCksumField_ = raw;
    return *this;
}
EXC_Packet& EXC_Packet::TransportChecksumField(u16 raw) {
    transportCksumField_ = raw;
    return *this;
}

// Works from the stored fields without changing them, so one packet can be built, altered by
// further setters and built again.
std::vector<u8> EXC_Packet::Build() const {
    std::vector<u8> b;
    // Eth() sets both addresses together, so testing the source is enough before the destination
    // is read.
    if (ethSrc_) {
        b.resize(14);
        std::memcpy(b.data(), ethDst_->data(), 6);
        std::memcpy(b.data() + 6, ethSrc_->data(), 6);
        EXC_StBe16(b.data(), 12, ethType_ ? *ethType_ : (bArp_ ? 0x0806 : 0x0800));
    }
    const std::vector<u8> body = bArp_ ? BuildArp() : BuildIp();
    b.insert(b.end(), body.begin(), body.end());
    // Added after the body has its lengths and checksums, so neither takes account of these bytes.
    b.insert(b.end(), trailer_, trailerFill_);
    // The cut counts from the first byte of the result, the Ethernet header included: with Eth(),
    // Truncate(14) leaves that header alone. A value beyond the end changes nothing.
    if (truncate_ && *truncate_ < b.size()) b.resize(*truncate_);
    return b;
}

std::vector<u8> EXC_Packet::BuildArp() const {
    std::vector<u8> a(28, 0);
    EXC_StBe16(a.data(), 0, arpHrd_);
    EXC_StBe16(a.data(), 2, arpPro_);
    a[4] = arpHln_;
    a[5] = arpPln_;
    EXC_StBe16(a.data(), 6, arpOp_);
    // The offsets are fixed at 8, 14, 18 and 24 for 6-byte and 4-byte addresses, even when
    // ArpFormat writes other lengths into the header.
    std::memcpy(a.data() + 8, arpSha_.data(), 6);
    // Protocol addresses are already in network order, so they are stored without a swap.
    EXC_St32(a.data(), 14, arpSpa_);
    std::memcpy(a.data() + 18, arpTha_.data(), 6);
    EXC_St32(a.data(), 24, arpTpa_);
    return a;
}

std::vector<u8> EXC_Packet::BuildIp() const {
    // Both counts are checked whatever the transport is. Below 5 words the option lengths further
    // down would go negative and wrap to huge sizes; above 15 the value does not fit its four
    // bits.
    if (ihl_ < 5 || ihl_ > 15 || doff_ < 5 || doff_ > 15) {
        std::fprintf(stderr, "EXC_Packet: header words out of range (IHL %u, data offset %u)\n", ihl_, doff_);
        std::abort();
    }
    const std::size_t ipLen = 4u * ihl_;
    std::size_t thLen = 0;
    if (transport_ == Transport::Tcp) thLen = 4u * doff_;
    if (transport_ == Transport::Udp) thLen = EXC_UDP_HDR_LEN;
    const std::size_t total = ipLen + thLen + payload_.size();
    std::vector<u8> b(total, 0);

    u8* ip = b.data();
    ip[EXC_IP_OFF_VER_IHL] = static_cast<u8>(0x40 | ihl_);
    ip[EXC_IP_OFF_TOS] = tos_;
    EXC_StBe16(ip, EXC_IP_OFF_TOTLEN, static_cast<u16>(total));
    EXC_StBe16(ip, EXC_IP_OFF_ID, id_);
    EXC_StBe16(ip, EXC_IP_OFF_FRAG, frag_);
    ip[EXC_IP_OFF_TTL] = ttl_;
    ip[EXC_IP_OFF_PROTOCOL] = proto_;
    EXC_St32(ip, EXC_IP_OFF_SADDR, src_);
    EXC_St32(ip, EXC_IP_OFF_DADDR, dst_);
    // With the minimum header the length here is 0 and nothing is written.
    std::memset(ip + EXC_IP_HDR_MIN, 0x01, ipLen - EXC_IP_HDR_MIN);  // NOP options

    u8* th = ip + ipLen;
    if (transport_ == Transport::Tcp) {
        EXC_StBe16(th, EXC_TCP_OFF_SPORT, sport_);
        EXC_StBe16(th, EXC_TCP_OFF_DPORT, dport_);
        EXC_StBe32(th, EXC_TCP_OFF_SEQ, seq_);
        EXC_StBe32(th, EXC_TCP_OFF_ACK, ack_);
        th[EXC_TCP_OFF_DOFF] = static_cast<u8>(doff_ << 4);
        th[EXC_TCP_OFF_FLAGS] = flags_;
        EXC_StBe16(th, EXC_TCP_OFF_WINDOW, window_);
        EXC_StBe16(th, EXC_TCP_OFF_URP, urp_);
        std::memset(th + EXC_TCP_HDR_MIN, 0x01, thLen - EXC_TCP_HDR_MIN);
        // The options overwrite the NOPs. A TcpHeaderWords() call after TcpOptions() can make the
        // header smaller than the options, so the copy stops at the header's end and leaves the
        // payload's place alone.
        if (!tcpOptions_.empty())
            std::memcpy(th + EXC_TCP_HDR_MIN, tcpOptions_.data(),
                        std::min(tcpOptions_.size(), thLen - EXC_TCP_HDR_MIN));
    } else if (transport_ == Transport::Udp) {
        EXC_StBe16(th, EXC_UDP_OFF_SPORT, sport_);
        EXC_StBe16(th, EXC_UDP_OFF_DPORT, dport_);
        EXC_StBe16(th, EXC_UDP_OFF_LEN, static_cast<u16>(thLen + payload_.size()));
    }
    if (!payload_.empty()) std::memcpy(th + thLen, payload_.data(), payload_.size());

    // The wrong fields go in only now, because the positions above depend on the real lengths, and
    // before the checksums, which therefore match the bytes as sent.
    if (ihlField_) ip[EXC_IP_OFF_VER_IHL] = static_cast<u8>(0x40 | (*ihlField_ & 0x0F));
    if (totLenField_) EXC_StBe16(ip, EXC_IP_OFF_TOTLEN, *totLenField_);
    if (transport_ == Transport::Tcp && doffField_) th[EXC_TCP_OFF_DOFF] = static_cast<u8>((*doffField_ & 0x0F) << 4);
    if (transport_ == Transport::Udp && udpLenField_) EXC_StBe16(th, EXC_UDP_OFF_LEN, *udpLenField_);

    // The checksum field is still zero from the vector's construction while the header is summed,
    // as the algorithm requires.
    EXC_St16(ip, EXC_IP_OFF_CHECK, ipCksumField_ ? *ipCksumField_ : EXC_RefChecksum(ip, ipLen));

    if (transport_ != Transport::None) {
        const std::size_t segLen = thLen + payload_.size();
        // Pseudo-header: addresses, zero and protocol, segment length.
        u8 pseudo[12];
        EXC_St32(pseudo, 0, src_);
        EXC_St32(pseudo, 4, dst_);
        pseudo[8] = 0;
        pseudo[9] = proto_;
        // The real segment length, not the one UdpLengthField() may have written.
        EXC_StBe16(pseudo, 10, static_cast<u16>(segLen));
        const std::size_t checkOff = transport_ == Transport::Tcp ? EXC_TCP_OFF_CHECK : EXC_UDP_OFF_CHECK;
        // The pseudo-header's sum goes in unfolded as the starting value; folding and inverting
        // happen once, over both parts.
        u16 cksum = EXC_RefChecksum(th, segLen, Sum(pseudo, sizeof pseudo, 0));
        // In UDP over IPv4 a checksum of 0 means that none was computed, so a computed 0 is sent
        // as 0xFFFF, its equal in one's complement.
        if (transport_ == Transport::Udp) {
            if (!bUdpCksum_)
                cksum = 0;
            else if (cksum == 0)
                cksum = 0xFFFF;
        }
        EXC_St16(th, checkOff, transportCksumField_ ? *transportCksumField_ : cksum);
    }
    return b;
}

sk_buff* ToSkb(const std::vector<u8>& bytes, unsigned int headroom, unsigned int tailroom) {
    const auto n = static_cast<unsigned int>(bytes.size());
    sk_buff* skb = alloc_skb(headroom + n + tailroom, GFP_ATOMIC);
    if (skb == nullptr) return nullptr;
    // The headroom must be set aside while the buffer is empty, before skb_put places the data
    // behind it.
    skb_reserve(skb, headroom);
    unsigned char* p = skb_put(skb, n);
    if (n != 0) std::memcpy(p, bytes.data(), n);
    skb->nh.raw = skb->data;
    // The protocol is IPv4 whatever the bytes hold, so they should start at the IPv4 header,
    // without Eth().
    skb->protocol = EXC_htons(0x0800);
    return skb;
}
