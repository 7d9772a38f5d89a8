// The packet descriptor: event classification, the fill from packet bytes
// with its refusals, and the descriptor traces.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../platform/kernel/skbuff.h"
#include "../../runtime/EXC_IPDataPacket.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_PacketHeaders.h"
#include "../support/lib/EXC_PacketBuilder.h"
#include "EXC_TraceTest.h"

namespace {

using namespace std::string_view_literals;

using IPDataPacketTest = EXC_TraceTest;

// These must stay constexpr: or-ing two u8 values gives an int, and the case tables below
// brace-initialise u8 fields with such results, which C++ accepts only for constant expressions
// that fit.
constexpr u8 FIN = EXC_TCP_FIN, SYN = EXC_TCP_SYN, RST = EXC_TCP_RST, PSH = EXC_TCP_PSH, ACK = EXC_TCP_ACK,
             URG = EXC_TCP_URG;

// The rows pin the order of the rules where several could match: RST first, then SYN with ACK, FIN
// with ACK, SYN, FIN and ACK, with UNSET as the fallback. For example, SYN|FIN|ACK satisfies both
// the SYNACK and the FINACK rule and must give 3, not 4.
TEST(IPDataPacketEvents, FlagsClassifyByTheFirstRuleThatHolds) {
    const struct {
        u8 flags;
        u32 event;
        const char* name;
    } cases[] = {
        {RST, 5, "RST"},
        {RST | SYN, 5, "RST"},
        {RST | ACK, 5, "RST"},
        {RST | FIN, 5, "RST"},
        {SYN | ACK, 3, "SYNACK"},
        {SYN | FIN | ACK, 3, "SYNACK"},
        {FIN | ACK, 4, "FINACK"},
        {FIN | ACK | PSH, 4, "FINACK"},
        {SYN, 0, "SYN"},
        {SYN | FIN, 0, "SYN"},
        {FIN, 2, "FIN"},
        {ACK, 1, "ACK"},
        {ACK | PSH | URG, 1, "ACK"},
        {PSH, 6, "UNSET"},
        {URG, 6, "UNSET"},
        {0, 6, "UNSET"},
        {0xC0, 6, "UNSET"},  // bits beyond the six flags play no part
    };
    for (const auto& c : cases) {
        IPDP d{};
        d.f = c.flags;
        // Preset to a value that is no event, so a classifier that wrote nothing could not pass
        // the SYN rows, whose expected event is 0.
        d.tcpe = 99;
        EXPECT_EQ(EXC_IPDPSetEvent(&d), 0);
        // The int conversion makes the stream print a number; a u8 would come out as a character.
        EXPECT_EQ(d.tcpe, c.event) << "flags 0x" << std::hex << int{c.flags};
        EXPECT_STREQ(EXC_TCPEvents[d.tcpe], c.name);
    }
    // No row above yields this event, since SYN|FIN classifies as SYN, so its table name is
    // checked directly.
    EXPECT_STREQ(EXC_TCPEvents[EXC_TCPE_SYNFIN], "SYNFIN");
}

// ---- fill ----------------------------------------------------------------

TEST_F(IPDataPacketTest, FillReadsTcpFieldsBehindIpOptions) {
    // Both headers carry options, so fixed 20-byte offsets would fail here. The IP header is 6
    // words (24 bytes) and the TCP header 8 words (32 bytes), which makes a total length of 24 +
    // 32 + 944 = 1000 and leaves 944 bytes of data.
    sk_buff* skb = ToSkb(EXC_Packet()
                             .IPv4("192.168.7.9", "10.1.1.1")
                             .Tos(0x28)
                             .Id(0x1234)
                             .IpHeaderWords(6)
                             .TCP(40001, 80, PSH | ACK)
                             .TcpHeaderWords(8)
                             .Seq(0x01020304)
                             .Ack(0xA0B0C0D0)
                             .PayloadOfSize(944)
                             .Build());
    IPDP d{};
    // A non-zero marker, checked at the end to show that the fill leaves the event alone.
    d.tcpe = 4;
    ASSERT_EQ(EXC_IPDPFill(&d, skb), EXC_IPDP_FILLED);
    EXPECT_EQ(d.sa, EXC_IpAddr(192, 168, 7, 9));
    EXPECT_EQ(d.da, EXC_IpAddr(10, 1, 1, 1));
    // Ports stay in network byte order in the descriptor, while seq and ack below are compared
    // with plain host values.
    EXPECT_EQ(d.sp, EXC_htons(40001));
    EXPECT_EQ(d.dp, EXC_htons(80));
    EXPECT_EQ(d.seq, 0x01020304u);
    EXPECT_EQ(d.ack, 0xA0B0C0D0u);
    EXPECT_EQ(d.f, PSH | ACK);
    EXPECT_EQ(d.tos, 0x28);
    EXPECT_EQ(d.dlen, 944u);
    EXPECT_EQ(d.usIpId, EXC_htons(0x1234));  // as carried
    EXPECT_EQ(d.usFragOffset, 0);
    EXPECT_EQ(d.bMoreFragments, 0);
    EXPECT_EQ(d.ucProtocol, EXC_IPDP_TCP);
    // The descriptor only borrows the packet: it stores the pointer, and the caller still frees
    // the buffer, so the descriptor's pointer must not be followed after that.
    EXPECT_EQ(d.pnps, skb);
    EXPECT_EQ(d.tcpe, 4u);  // the dispatcher's to set
    kfree_skb(skb);
}

TEST_F(IPDataPacketTest, FillOfOtherPackets) {
    // The ports are simply the first four bytes behind the IP header, whatever the protocol: the
    // GRE bytes 30 00 08 00 read as 0x3000 and 0x0800. With only two bytes there, the source port
    // is 0x1234 and the destination port 0. Payloads with embedded zero bytes need the sv suffix,
    // because a plain C string would end at the first zero.
    const struct {
        const char* what;
        EXC_Packet packet;
        u8 protocol;
        u16 sp, dp;  // host order
        // Counted in the IP header's units of 8 bytes, so 185 stands for byte 1480.
        u16 fragOffset;
        u8 more;
    } cases[] = {
        {"UDP", EXC_Packet().IPv4(1, 2).UDP(53, 1024).PayloadOfSize(20), EXC_IPDP_UDP, 53, 1024, 0, 0},
        {"UDP first fragment", EXC_Packet().IPv4(1, 2).UDP(53, 1024).PayloadOfSize(20).Fragment(0, true), EXC_IPDP_UDP,
         53, 1024, 0, 1},
        {"GRE counts as TCP", EXC_Packet().IPv4(1, 2).Protocol(EXC_IPPROTO_GRE).Payload("\x30\x00\x08\x00zzzz"sv),
         EXC_IPDP_TCP, 0x3000, 0x0800, 0, 0},
        // A short later fragment is described like any other packet.
        {"later TCP fragment of 10 bytes",
         EXC_Packet().IPv4(1, 2).Protocol(EXC_IPPROTO_TCP).Payload("\x00\x07\x00\x09zzzzzz"sv).Fragment(185, false),
         EXC_IPDP_TCP, 7, 9, 185, 0},
        {"later fragment of 2 bytes",
         EXC_Packet().IPv4(1, 2).Protocol(EXC_IPPROTO_UDP).Payload("\x12\x34").Fragment(8, true), EXC_IPDP_UDP, 0x1234,
         0, 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = ToSkb(c.packet.Build());
        IPDP d{};
        ASSERT_EQ(EXC_IPDPFill(&d, skb), EXC_IPDP_FILLED);
        EXPECT_EQ(d.ucProtocol, c.protocol);
        EXPECT_EQ(EXC_ntohs(d.sp), c.sp);
        EXPECT_EQ(EXC_ntohs(d.dp), c.dp);
        EXPECT_EQ(d.usFragOffset, c.fragOffset);
        EXPECT_EQ(d.bMoreFragments, c.more);
        kfree_skb(skb);
    }
}

// A packet the fill refuses is never dispatched; the descriptor is untouched.
TEST_F(IPDataPacketTest, FillRefusesMalformedPackets) {
    // Each call gives a fresh valid packet of 40 bytes (20 IP, 20 TCP), which a row then spoils.
    // That is why a total length of 41 runs past the buffer and 39 cuts the TCP header.
    const auto tcp = [] { return EXC_Packet().IPv4(1, 2).TCP(1, 2, SYN); };
    // The size limits are probed closely: 7 IP words plus a TCP header need 28 + 20 = 48 bytes, so
    // 47 is refused, and UDP needs 20 + 8 = 28, so 27 is refused. A data offset of 8 words claims
    // 32 bytes where only 20 + 8 follow the IP header. The last row shows that a later fragment,
    // though excused from having a full transport header, still needs a valid IHL.
    const struct {
        const char* what;
        std::vector<u8> bytes;
        int code;
    } cases[] = {
        {"19 bytes",
         [] {
             // One byte short of the smallest IP header.
             auto b = EXC_Packet().IPv4(1, 2).TCP(1, 2, 0).Build();
             b.resize(19);
             return b;
         }(),
         EXC_IPDP_NO_DATA},
        {"IHL 4", tcp().IhlField(4).Build(), EXC_IPDP_BAD_IHL},
        {"IHL 0", tcp().IhlField(0).Build(), EXC_IPDP_BAD_IHL},
        {"total length past the buffer", tcp().TotalLengthField(41).Build(), EXC_IPDP_TOTLEN_PAST_BUFFER},
        {"IP header past the total length", tcp().IpHeaderWords(6).TotalLengthField(20).Build(),
         EXC_IPDP_HDR_PAST_TOTLEN},
        {"TCP header cut by the total length", tcp().TotalLengthField(39).Build(), EXC_IPDP_HDR_PAST_TOTLEN},
        {"TCP data offset 4", tcp().DataOffsetField(4).Build(), EXC_IPDP_BAD_DATA_OFFSET},
        {"TCP data offset 0", tcp().DataOffsetField(0).Build(), EXC_IPDP_BAD_DATA_OFFSET},
        {"TCP options past the total length", tcp().PayloadOfSize(8).DataOffsetField(8).Build(),
         EXC_IPDP_HDR_PAST_TOTLEN},
        {"TCP header behind IP options cut", tcp().IpHeaderWords(7).TotalLengthField(47).Build(),
         EXC_IPDP_HDR_PAST_TOTLEN},
        {"UDP of 27 bytes", EXC_Packet().IPv4(1, 2).UDP(1, 2).TotalLengthField(27).Build(), EXC_IPDP_HDR_PAST_TOTLEN},
        {"GRE without 8 bytes", EXC_Packet().IPv4(1, 2).Protocol(EXC_IPPROTO_GRE).Payload("\x20\x00"sv).Build(),
         EXC_IPDP_HDR_PAST_TOTLEN},
        {"later fragment with IHL 4", tcp().Fragment(3, false).IhlField(4).Build(), EXC_IPDP_BAD_IHL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = ToSkb(c.bytes);
        IPDP d;
        // A non-zero pattern over the whole object, padding included, exposes any write, even one
        // that stores zero. The snapshot is taken with memcpy because plain assignment need not
        // preserve the padding that memcmp compares.
        std::memset(&d, 0xA5, sizeof d);
        IPDP before;
        std::memcpy(&before, &d, sizeof d);
        EXPECT_EQ(EXC_IPDPFill(&d, skb), c.code);
        EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
        kfree_skb(skb);
    }
    // A zeroed buffer descriptor and a null pointer must both be reported as having no data,
    // without a crash.
    IPDP d{};
    sk_buff none{};
    EXPECT_EQ(EXC_IPDPFill(&d, &none), EXC_IPDP_NO_DATA);
    EXPECT_EQ(EXC_IPDPFill(&d, nullptr), EXC_IPDP_NO_DATA);
}

// The total length may be smaller than the buffer, though not larger. Here it is 20 + 20 + 6 = 46
// in a buffer of 52 bytes, and the data length must follow the 46.
TEST_F(IPDataPacketTest, FillAcceptsPaddingBehindTheTotalLength) {
    auto bytes = EXC_Packet().IPv4(1, 2).TCP(1, 2, ACK).PayloadOfSize(6).Build();
    bytes.resize(bytes.size() + 6, 0xEE);  // minimum Ethernet frame padding
    sk_buff* skb = ToSkb(bytes);
    IPDP d{};
    EXPECT_EQ(EXC_IPDPFill(&d, skb), EXC_IPDP_FILLED);
    EXPECT_EQ(d.dlen, 6u);
    kfree_skb(skb);
}

// dlen is the header reader's TCP payload length for every packet, read from
// the bytes in the data offset's place whatever the protocol; a byte there
// lies in the buffer even when it lies past the total length.
TEST_F(IPDataPacketTest, FillDataLengthIsTheHeaderReaders) {
    // The bytes are appended after the build, so the total length field does not count them.
    auto padded = [](std::vector<u8> b) {
        b.resize(b.size() + 12, 0xEE);
        return b;
    };
    // The data offset sits in the high half of byte 12 behind the IP header, which for UDP is the
    // fifth payload byte. Both UDP packets have 28 bytes there: 0x50 means 5 words, leaving 28 -
    // 20 = 8, while 0xF0 means 60 bytes and the result stops at 0. A fragment too short to have a
    // byte 12 counts whole, giving 10 or 2. With padding, byte 12 is 0xEE, or 56 bytes, so the 2
    // becomes 0.
    const struct {
        const char* what;
        std::vector<u8> bytes;
        u32 dlen;
    } cases[] = {
        {"TCP behind options",
         EXC_Packet().IPv4(1, 2).IpHeaderWords(6).TCP(1, 2, ACK).TcpHeaderWords(8).PayloadOfSize(33).Build(), 33},
        {"UDP, 0x50 in the offset's place",
         EXC_Packet().IPv4(1, 2).UDP(1, 2).Payload("\x00\x00\x00\x00\x50zzzzzzzzzzzzzzz"sv).Build(), 8},
        {"UDP, offset past the total length",
         EXC_Packet().IPv4(1, 2).UDP(1, 2).Payload("\x00\x00\x00\x00\xF0zzzzzzzzzzzzzzz"sv).Build(), 0},
        {"later fragment of 10 bytes",
         EXC_Packet().IPv4(1, 2).Protocol(EXC_IPPROTO_TCP).Payload("\x00\x07\x00\x09zzzzzz"sv).Fragment(185, false)
             .Build(),
         10},
        {"later fragment of 2 bytes",
         EXC_Packet().IPv4(1, 2).Protocol(EXC_IPPROTO_UDP).Payload("\x12\x34").Fragment(8, true).Build(), 2},
        {"later fragment of 2 bytes, padded",
         padded(EXC_Packet().IPv4(1, 2).Protocol(EXC_IPPROTO_UDP).Payload("\x12\x34").Fragment(8, true).Build()), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = ToSkb(c.bytes);
        IPDP d{};
        ASSERT_EQ(EXC_IPDPFill(&d, skb), EXC_IPDP_FILLED);
        EXPECT_EQ(d.dlen, c.dlen);
        // Ties the fill to the reader itself, so the two cannot drift apart unnoticed.
        EXPECT_EQ(d.dlen, EXC_PHGetTcpDataLen(skb));
        kfree_skb(skb);
    }
}

// ---- traces --------------------------------------------------------------

IPDP Filled(sk_buff* skb) {
    IPDP d{};
    // An ASSERT macro cannot be used here because it returns without a value, and this helper
    // returns a descriptor.
    EXPECT_EQ(EXC_IPDPFill(&d, skb), EXC_IPDP_FILLED);
    // The fill does not set the event, so it is classified separately. The returned copy still
    // points at skb, which the caller has to keep alive while using it.
    EXC_IPDPSetEvent(&d);
    return d;
}

TEST_F(IPDataPacketTest, SniffLines) {
    // The flag column has fixed places in the order P, R, S, F, A, U, with a dash for a clear
    // flag. The id bytes 12 34 print as 3412, whereas ports are converted, so 1234 shows as 04D2.
    // UDP lines leave out the sequence numbers and flags and end in a space after the length.
    const struct {
        const char* what;
        std::vector<u8> bytes;
        u8 dir;
        const char* line;
        // The wider signed type leaves room for -1 beside every u32 length. The UDP row uses this:
        // its filled value would be 9, the UDP header plus one byte.
        i64 dlen = -1;  // when set, replaces the filled value
    } cases[] = {
        // The identification is printed as carried, not converted.
        {"TCP SYN+ACK received",
         EXC_Packet()
             .IPv4("10.0.0.1", "192.168.1.200")
             .Id(0x1234)
             .TCP(1234, 80, SYN | ACK)
             .Seq(0xDEADBEEF)
             .Ack(7)
             .PayloadOfSize(3)
             .Build(),
         1, "RX: T 3412 0A000001->C0A801C8 04D2->0050 DEADBEEF->00000007 --S-A- 3\n"},
        {"TCP PSH+RST+FIN+URG sent", EXC_Packet().IPv4(1, 2).TCP(1, 2, PSH | RST | FIN | URG).Build(), 0,
         "TX: T 0000 01000000->02000000 0001->0002 00000000->00000000 PR-F-U 0\n"},
        {"UDP", EXC_Packet().IPv4("10.0.0.1", "10.0.0.2").Id(0x00AB).UDP(53, 5353).PayloadOfSize(1).Build(), 1,
         "RX: U AB00 0A000001->0A000002 0035->14E9 17 \n", 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = ToSkb(c.bytes);
        IPDP d = Filled(skb);
        if (c.dlen >= 0) d.dlen = static_cast<u32>(c.dlen);
        // Called after the fill so that the expected line is the first in the log and carries the
        // number [0].
        FreshLog(5);
        EXC_IPDPSniff(&d, c.dir, 5);
        EXPECT_EQ(Log(), std::string("[0]") + c.line);
        kfree_skb(skb);
    }
}

// A line needs both the protocol's own mask bit and a sufficient debug level. Level 0 stays silent
// even at debug level 0 with all mask bits set, while level 1 at debug level 1 is written.
TEST_F(IPDataPacketTest, SniffGates) {
    // Apart from the protocol the descriptors are zero, including the packet pointer, so the sniff
    // trace has to work from the descriptor alone.
    IPDP tcp{};
    tcp.ucProtocol = EXC_IPDP_TCP;
    IPDP udp{};
    udp.ucProtocol = EXC_IPDP_UDP;
    const struct {
        const char* what;
        const IPDP* d;
        i32 debugLevel;
        u32 mask;
        int level;
        bool written;
    } cases[] = {
        {"TCP with only the TCP bit", &tcp, 5, EXC_DBG_SNIFF_TCP, 5, true},
        {"TCP without the TCP bit", &tcp, 5, EXC_DBG_SNIFF_UDP, 5, false},
        {"UDP with only the UDP bit", &udp, 5, EXC_DBG_SNIFF_UDP, 5, true},
        {"UDP without the UDP bit", &udp, 5, EXC_DBG_SNIFF_TCP, 5, false},
        {"level 5 at debug level 4", &tcp, 4, 0xFFFFFFFFu, 5, false},
        {"level 0 at debug level 0", &tcp, 0, 0xFFFFFFFFu, 0, false},
        {"level 1 at debug level 1", &udp, 1, 0xFFFFFFFFu, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshLog(c.debugLevel, c.mask);
        EXC_IPDPSniff(c.d, 1, c.level);
        EXPECT_EQ(!Log().empty(), c.written);
    }
}

TEST_F(IPDataPacketTest, LogDebugDumpsTheDescriptor) {
    sk_buff* skb = ToSkb(EXC_Packet()
                             .IPv4("10.0.0.1", "10.0.0.2")
                             .Tos(0x1C)
                             .TCP(1234, 80, SYN)
                             .Seq(4000000000u)
                             .Ack(5)
                             .PayloadOfSize(7)
                             .Build());
    const IPDP d = Filled(skb);
    FreshLog(3, 0);  // no mask bit needed
    EXC_IPDPLogDebug(&d, 3);
    EXPECT_EQ(Log(),
              "[0]IPDP: TCP sa=0x100000A da=0x200000A sp=1234 dp=80 tos=0x1C\n"
              "[1]IPDP: f=0x2 seq=-294967296 ack=5 dlen=7\n"
              "[2]IPDP: tcpe=? pnps=0x" +
                  EXC_Hex32(skb) + "\n");
    // The level alone decides: 3 is above the debug level 2, so even a full mask writes nothing.
    FreshLog(2, 0xFFFFFFFFu);
    EXC_IPDPLogDebug(&d, 3);
    EXPECT_EQ(Log(), "");
    IPDP udp = d;
    udp.ucProtocol = EXC_IPDP_UDP;
    FreshLog(3);
    EXC_IPDPLogDebug(&udp, 3);
    // Only the protocol was changed in the copy, so comparing the 13 characters up to and
    // including the protocol name and its space is enough.
    EXPECT_EQ(Log().substr(0, 13), "[0]IPDP: UDP ");
    kfree_skb(skb);
}

}  // namespace
