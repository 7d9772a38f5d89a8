// Readable packets for tests:
//   EXC_Packet().IPv4("10.0.0.1", "10.0.0.2").TCP(1234, 80, EXC_TCP_SYN).Seq(7).Payload("GET /").Build()
// gives the bytes from the IPv4 header on, with correct lengths and checksums;
// with Eth(...) in front, the whole Ethernet frame. ARP frames:
//   EXC_Packet().Eth(src, EXC_kBroadcastMac).Arp(ARPOP_REQUEST, src, spa, {}, tpa).Build()
// Ports, sequence numbers and lengths are given in host order; addresses in
// network order (EXC_IpAddr) or as dotted text.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../../../include/EXC_Packet.h"
#include "../../../include/EXC_Types.h"

using EXC_Mac = std::array<u8, 6>;
constexpr EXC_Mac EXC_kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class EXC_Packet {
public:
    // An Ethernet header in front (EtherType 0x0800, or 0x0806 for Arp()
    // unless given).
    EXC_Packet& Eth(const EXC_Mac& src, const EXC_Mac& dst, std::optional<u16> etherType = std::nullopt);
    // An Ethernet/IPv4 ARP body (28 bytes) instead of an IPv4 packet.
    EXC_Packet& Arp(u16 op, const EXC_Mac& sha, u32 spa, const EXC_Mac& tha, u32 tpa);
    // Header fields of the ARP body written as given; the addresses stay
    // laid out for Ethernet and IPv4.
    EXC_Packet& ArpFormat(u16 hrd, u16 pro, u8 hln, u8 pln);
    // n bytes behind the packet that no length counts (link padding).
    EXC_Packet& Trailer(std::size_t n, u8 fill = 0);
    // Keeps only the first n bytes of what Build() would give.
    EXC_Packet& Truncate(std::size_t n);

    EXC_Packet& IPv4(u32 src, u32 dst);
    EXC_Packet& IPv4(const char* src, const char* dst);
    EXC_Packet& Tos(u8 v);
    EXC_Packet& Ttl(u8 v);
    EXC_Packet& Id(u16 v);
    EXC_Packet& DontFragment();
    // Offset in 8-byte units.
    EXC_Packet& Fragment(u16 offset, bool moreFragments);
    // IP protocol byte; TCP() and UDP() set it. Without either, the payload
    // follows the IPv4 header directly.
    EXC_Packet& Protocol(u8 v);
    // IHL 5..15; the option words are filled with NOPs.
    EXC_Packet& IpHeaderWords(u8 ihl);

    EXC_Packet& TCP(u16 sport, u16 dport, u8 flags);
    EXC_Packet& Seq(u32 v);
    EXC_Packet& Ack(u32 v);
    EXC_Packet& Window(u16 v);
    EXC_Packet& Urp(u16 v);
    // Data offset 5..15; the option words are filled with NOPs.
    EXC_Packet& TcpHeaderWords(u8 doff);
    // TCP options (padded with NOPs to whole words); sets the data offset.
    EXC_Packet& TcpOptions(std::span<const u8> bytes);

    EXC_Packet& UDP(u16 sport, u16 dport);
    // Leave the UDP checksum 0 (not computed).
    EXC_Packet& NoUdpChecksum();

    EXC_Packet& Payload(std::span<const u8> bytes);
    EXC_Packet& Payload(std::string_view text);
    // n bytes counting up from first (mod 256).
    EXC_Packet& PayloadOfSize(std::size_t n, u8 first = 0);

    // Deliberately wrong fields, written after the layout and before the
    // checksums (which still cover the bytes as laid out).
    EXC_Packet& IhlField(u8 v);
    EXC_Packet& DataOffsetField(u8 v);
    EXC_Packet& TotalLengthField(u16 v);
    EXC_Packet& UdpLengthField(u16 v);
    // Checksums written as given (raw, as they lie in the packet).
    EXC_Packet& IpChecksumField(u16 raw);
    EXC_Packet& TransportChecksumField(u16 raw);

    std::vector<u8> Build() const;

private:
    std::vector<u8> BuildIp() const;
    std::vector<u8> BuildArp() const;

    enum class Transport { None, Tcp, Udp };
    u32 src_ = 0, dst_ = 0;
    u8 tos_ = 0, ttl_ = 64, proto_ = 0, ihl_ = 5;
    u16 id_ = 0, frag_ = 0;
    Transport transport_ = Transport::None;
    u16 sport_ = 0, dport_ = 0;
    u8 flags_ = 0, doff_ = 5;
    u32 seq_ = 0, ack_ = 0;
    u16 window_ = 8192, urp_ = 0;
    bool bUdpCksum_ = true;
    std::vector<u8> payload_;
    std::vector<u8> tcpOptions_;
    std::optional<EXC_Mac> ethSrc_, ethDst_;
    std::optional<u16> ethType_;
    bool bArp_ = false;
    u16 arpOp_ = 0, arpHrd_ = 1, arpPro_ = 0x0800;
    u8 arpHln_ = 6, arpPln_ = 4;
    EXC_Mac arpSha_{}, arpTha_{};
    u32 arpSpa_ = 0, arpTpa_ = 0;
    std::size_t trailer_ = 0;
    u8 trailerFill_ = 0;
    std::optional<std::size_t> truncate_;
    std::optional<u8> ihlField_, doffField_;
    std::optional<u16> totLenField_, udpLenField_, ipCksumField_, transportCksumField_;
};

// One's complement sum of n bytes folded and inverted, as stored in a header
// (the value to compare with EXC_Ld16 of the checksum field).
u16 EXC_RefChecksum(const u8* p, std::size_t n, u32 initialSum = 0);

// A buffer holding the bytes, data pointing at the IPv4 header (also the
// network header), with the given room before and after. The caller frees it.
struct sk_buff* ToSkb(const std::vector<u8>& bytes, unsigned int headroom = 0, unsigned int tailroom = 0);
