// Readable packets for tests:
//   EXC_Packet().IPv4("10.0.0.1", "10.0.0.2").TCP(1234, 80, EXC_TCP_SYN).Seq(7).Payload("GET /").Build()
// gives the bytes from the IPv4 header on, with correct lengths and checksums.
// Ports, sequence numbers and lengths are given in host order; addresses in
// network order (EXC_IpAddr) or as dotted text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../../../include/EXC_Packet.h"
#include "../../../include/EXC_Types.h"

class EXC_Packet {
public:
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
    std::optional<u8> ihlField_, doffField_;
    std::optional<u16> totLenField_, udpLenField_, ipCksumField_, transportCksumField_;
};

// One's complement sum of n bytes folded and inverted, as stored in a header
// (the value to compare with EXC_Ld16 of the checksum field).
u16 EXC_RefChecksum(const u8* p, std::size_t n, u32 initialSum = 0);

// A buffer holding the bytes, data pointing at the IPv4 header (also the
// network header), with the given room before and after. The caller frees it.
struct sk_buff* ToSkb(const std::vector<u8>& bytes, unsigned int headroom = 0, unsigned int tailroom = 0);
