// Header readers and lengths, the connection hash, the two counters of
// generated segments, the release of buffer chains and the packet traces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_LogTypes.h"
#include "../../platform/kernel/skbuff.h"
#include "../../runtime/EXC_Hash.h"
#include "../../runtime/EXC_IPDataPacket.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_PacketHeaders.h"
#include "../support/lib/EXC_PacketBuilder.h"
#include "../support/EXC_WireChecksum.h"
#include "EXC_TraceTest.h"

namespace {

using PacketHeadersTest = EXC_TraceTest;

// ---- the test builder's frames ------------------------------------------

TEST(PacketBuilder, KnownHeaderAndValidChecksums) {
    // A well-known header: 192.168.0.1 -> 192.168.0.199, UDP, total 115, DF.
    const auto udp =
        EXC_Packet().IPv4("192.168.0.1", "192.168.0.199").DontFragment().UDP(1, 2).PayloadOfSize(87).Build();
    const u8 known[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                          0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    ASSERT_EQ(udp.size(), 115u);
    EXPECT_EQ(std::memcmp(udp.data(), known, sizeof known), 0);
    EXPECT_EQ(EXC_WireTransportChecksum(udp), 0);

    const auto tcp = EXC_Packet()
                         .IPv4("10.0.0.1", "10.0.0.2")
                         .IpHeaderWords(6)
                         .TCP(1234, 80, EXC_TCP_SYN)
                         .TcpHeaderWords(8)
                         .Seq(99)
                         .PayloadOfSize(33)
                         .Build();
    ASSERT_EQ(tcp.size(), 24u + 32u + 33u);
    EXPECT_EQ(tcp[0], 0x46);
    EXPECT_EQ(tcp[24 + 12], 0x80);
    EXPECT_EQ(EXC_WireIpHeaderChecksum(tcp), 0);
    EXPECT_EQ(EXC_WireTransportChecksum(tcp), 0);
}

// ---- field readers -------------------------------------------------------

TEST_F(PacketHeadersTest, FieldReadersGiveHostOrder) {
    // The two bytes of each value differ, so a reader that forgot to swap would show: 0x0102 would
    // come back as 0x0201 on a little-endian host.
    const auto tcp = EXC_Packet()
                         .IPv4("10.0.0.1", "10.0.0.2")
                         .Id(0x1234)
                         .IpHeaderWords(6)
                         .TCP(0x0102, 0x0304, EXC_TCP_ACK)
                         .Window(0xA0B0)
                         .Urp(0x0C0D)
                         .PayloadOfSize(10)
                         .Build();
    const u8* ip = tcp.data();
    EXPECT_EQ(EXC_PHGetIpTotLenHostOrd(ip), 24 + 20 + 10);
    EXPECT_EQ(EXC_PHGetIpIdHostOrd(ip), 0x1234);
    // The TCP header is located through the IP header's own length field, so six words put it at
    // byte 24. A fixed offset of 20 would land in the options.
    const u8* th = EXC_PHGetTcpHdrFromIpHdr(ip);
    EXPECT_EQ(th, ip + 24);
    EXPECT_EQ(EXC_PHGetTcpSrcPortHostOrd(th), 0x0102);
    EXPECT_EQ(EXC_PHGetTcpDstPortHostOrd(th), 0x0304);
    EXPECT_EQ(EXC_PHGetTcpWindowHostOrd(th), 0xA0B0);
    EXPECT_EQ(EXC_PHGetTcpUrp(th), 0x0C0D);

    auto udp = EXC_Packet().IPv4("10.0.0.1", "10.0.0.2").UDP(53, 1024).PayloadOfSize(3).Build();
    // The same helper serves UDP, since the position depends on the IP header length and not on
    // the protocol.
    u8* uh = EXC_PHGetTcpHdrFromIpHdr(udp.data());
    EXPECT_EQ(uh, udp.data() + 20);
    EXPECT_EQ(EXC_PHGetUdpSrcPortHostOrd(uh), 53);
    EXPECT_EQ(EXC_PHGetUdpDstPortHostOrd(uh), 1024);
    // The UDP length field counts its own 8-byte header: 8 + 3 = 11.
    EXPECT_EQ(EXC_PHGetUdpLenHostOrd(uh), 11);
}

// ---- lengths -------------------------------------------------------------

struct LengthCase {
    const char* what;
    EXC_Packet packet;
    // Expected payload bytes, worked out from the header fields.
    u32 dataLen;
    // Expected IP header plus TCP header, which stays as the header fields claim even where the
    // payload length is clamped to 0.
    u32 headerLen;
};

// The payload length is the IP total length less both header lengths, as in 1000 - 24 - 32 = 944.
// With a data offset of 15 words the headers claim 20 + 60 = 80 bytes of a 40-byte packet, and the
// unsigned difference has to be caught before it wraps.
TEST_F(PacketHeadersTest, TcpLengthsComeFromTheHeaders) {
    const LengthCase cases[] = {
        {"24-byte IP header, 32-byte TCP header, total 1000",
         EXC_Packet().IPv4(1, 2).IpHeaderWords(6).TCP(1, 2, 0).TcpHeaderWords(8).PayloadOfSize(944), 944, 56},
        {"plain headers, no payload", EXC_Packet().IPv4(1, 2).TCP(1, 2, EXC_TCP_SYN), 0, 40},
        {"longest headers", EXC_Packet().IPv4(1, 2).IpHeaderWords(15).TCP(1, 2, 0).TcpHeaderWords(15).PayloadOfSize(5),
         5, 120},
        {"data offset claims more than the total length gives 0, not a wrapped value",
         EXC_Packet().IPv4(1, 2).TCP(1, 2, 0).DataOffsetField(15), 0, 80},
        {"total length below the IP header gives 0",
         EXC_Packet().IPv4(1, 2).TCP(1, 2, 0).PayloadOfSize(4).TotalLengthField(12), 0, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round owns its buffer and frees it at the end. The expectations in between do not
        // leave the loop when they fail, so the release is still reached.
        sk_buff* skb = ToSkb(c.packet.Build());
        EXPECT_EQ(EXC_PHGetTcpDataLen(skb), c.dataLen);
        EXPECT_EQ(EXC_PHGetTcpIpHeaderLength(skb), c.headerLen);
        kfree_skb(skb);
    }
}

TEST_F(PacketHeadersTest, BufferWithoutDataGivesZero) {
    // This buffer lives on the stack, so it must not be given to kfree_skb.
    sk_buff none{};  // data null
    EXPECT_EQ(EXC_PHGetTcpDataLen(&none), 0u);
    EXPECT_EQ(EXC_PHGetTcpIpHeaderLength(&none), 0u);
    EXPECT_EQ(EXC_PHGetUdpDataLen(&none), 0u);
    EXPECT_EQ(EXC_PHGetTcpDataLen(nullptr), 0u);

    auto bytes = EXC_Packet().IPv4(1, 2).TCP(1, 2, 0).PayloadOfSize(100).Build();
    // One byte short of the smallest IP header. The length fields themselves are still present,
    // yet the results must be 0 because the header is incomplete.
    bytes.resize(19);
    sk_buff* skb = ToSkb(bytes);
    EXPECT_EQ(EXC_PHGetTcpDataLen(skb), 0u);
    EXPECT_EQ(EXC_PHGetTcpIpHeaderLength(skb), 0u);
    EXPECT_EQ(EXC_PHGetUdpIpHeaderLength(skb), 0u);
    kfree_skb(skb);
}

// Buffers are exact-size, so the sanitizer build catches any read past one.
TEST_F(PacketHeadersTest, HeaderReadsStopAtTheBuffersEnd) {
    // The IP header fills 60 bytes, so the cut to 62 leaves just the TCP source port. The total
    // length field still says 60 + 24 + 500 = 584.
    auto bytes = EXC_Packet().IPv4(1, 2).IpHeaderWords(15).TCP(1, 2, 0).TcpHeaderWords(6).PayloadOfSize(500).Build();
    bytes.resize(62);  // the TCP header's data offset byte is missing
    sk_buff* skb = ToSkb(bytes);
    EXPECT_EQ(EXC_PHGetTcpIpHeaderLength(skb), 60u);  // missing bytes read as 0
    // A data offset read as 0 subtracts nothing beyond the IP header. The result follows the total
    // length field and not the 62 bytes really held.
    EXPECT_EQ(EXC_PHGetTcpDataLen(skb), 584u - 60u);
    // The UDP length field would lie at bytes 64 and 65, past the end, so it also reads as 0.
    EXPECT_EQ(EXC_PHGetUdpDataLen(skb), 0u);
    FreshLog();
    EXC_vPHSniff(skb, 0, 5);
    // The source port 0001 is still in the buffer; the ports, numbers and flags after it print as
    // zero or dashes. Address 1 appears as 01000000 because the builder stores the number as the
    // little-endian host holds it.
    EXPECT_EQ(Log(), "[0]TX: T 0000 01000000->02000000 0001->0000 00000000->00000000 ------ 524\n");
    kfree_skb(skb);
}

// The payload length is the UDP length field less 8, and a field below 8, such as 5, gives 0
// instead of wrapping. The header length is the IP header plus a fixed 8, so six IP words give 24
// + 8 = 32.
TEST_F(PacketHeadersTest, UdpLengths) {
    const struct {
        const char* what;
        EXC_Packet packet;
        u32 dataLen;
        u32 headerLen;
    } cases[] = {
        {"100 bytes", EXC_Packet().IPv4(1, 2).UDP(1, 2).PayloadOfSize(100), 100, 28},
        {"IP options", EXC_Packet().IPv4(1, 2).IpHeaderWords(6).UDP(1, 2).PayloadOfSize(7), 7, 32},
        {"UDP length 8", EXC_Packet().IPv4(1, 2).UDP(1, 2), 0, 28},
        {"UDP length below 8", EXC_Packet().IPv4(1, 2).UDP(1, 2).PayloadOfSize(4).UdpLengthField(5), 0, 28},
    };
    FreshLog();
    std::string expected;
    // Numbers the expected log lines, which count from 0 after FreshLog. Each round adds one line,
    // from EXC_PHGetUdpIpHeaderLength; the data length reader writes none, and a trace added there
    // would shift the numbers.
    int seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = ToSkb(c.packet.Build());
        EXPECT_EQ(EXC_PHGetUdpDataLen(skb), c.dataLen);
        EXPECT_EQ(EXC_PHGetUdpIpHeaderLength(skb), c.headerLen);
        expected += "[" + std::to_string(seq++) +
                    "]EXC_PHGetUdpIpHeaderLength() Exit. len=" + std::to_string(c.headerLen) + "\n";
        kfree_skb(skb);
    }
    EXPECT_EQ(Log(), expected);
    // With the packet bit cleared the trace disappears even at level 9, while the returned length
    // stays the same.
    FreshLog(9, ~EXC_DBG_PACKET);
    sk_buff* skb = ToSkb(cases[0].packet.Build());
    EXPECT_EQ(EXC_PHGetUdpIpHeaderLength(skb), 28u);
    EXPECT_EQ(Log(), "");
    kfree_skb(skb);
}

// Builds a chain of TCP segments with the given payloads.
std::vector<sk_buff*> Chain(const std::vector<std::size_t>& payloads) {
    // The caller owns the result and can release the whole chain through its first buffer.
    std::vector<sk_buff*> v;
    for (std::size_t n : payloads)
        v.push_back(ToSkb(EXC_Packet().IPv4(1, 2).TCP(1, 2, EXC_TCP_ACK).PayloadOfSize(n).Build()));
    // Comparing i + 1 with the size keeps an empty vector out of the loop, where size() - 1 would
    // wrap to a huge value.
    for (std::size_t i = 0; i + 1 < v.size(); ++i) v[i]->next = v[i + 1];
    return v;
}

TEST_F(PacketHeadersTest, ChainedDataLengthSumsTheChain) {
    EXPECT_EQ(EXC_PHGetChainedTcpDataLen(nullptr), 0u);
    // The empty segment in the middle must not end the walk: 100 + 0 + 1460 = 1560. Starting from
    // a later buffer counts from there on.
    auto chain = Chain({100, 0, 1460});
    EXPECT_EQ(EXC_PHGetChainedTcpDataLen(chain[0]), 1560u);
    EXPECT_EQ(EXC_PHGetChainedTcpDataLen(chain[2]), 1460u);
    // Releasing the head frees all three buffers, so no kfree_skb per buffer may follow.
    EXPECT_EQ(EXC_PHFreeNetworkPacketStorage(chain[0]), 0);
}

// ---- release of chains ---------------------------------------------------

TEST_F(PacketHeadersTest, FreeingAChainCountsEveryBufferAndKeepsSharedOnes) {
    auto chain = Chain({10, 20, 30});
    // The extra reference means that the release of the chain lowers the middle buffer's user
    // count to 1 and does not destroy it.
    sk_buff* shared = skb_get(chain[1]);  // another user holds the middle one
    // Compared as a difference, so buffers freed earlier do not matter.
    const u32 before = EXC_DbgGet(EXC_DBGW_BUFFERS_FREED);
    FreshLog();

    EXPECT_EQ(EXC_PHFreeNetworkPacketStorage(chain[0]), 0);

    // The counter goes up for each buffer released from the chain, so it grows by 3 although the
    // shared one survives.
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_BUFFERS_FREED), before + 3);
    // The freed pointers serve from here on as plain addresses, for the lookup and the log text.
    // They must not be dereferenced.
    EXPECT_FALSE(kern::IsLiveBuffer(chain[0]));
    EXPECT_FALSE(kern::IsLiveBuffer(chain[2]));
    ASSERT_TRUE(kern::IsLiveBuffer(shared));
    // The link has to be cut, or the remaining holder would keep a pointer to the freed chain[2].
    EXPECT_EQ(shared->next, nullptr);
    EXPECT_EQ(atomic_read(&shared->users), 1);
    // The log is compared as exact text, including the doubled parentheses in the exit line.
    EXPECT_EQ(Log(), "[0]EXC_PHFreeNetworkPacketStorage() entry.  pnps=" + EXC_Hex32(chain[0]) +
                         "\n[1]EXC_PHFreeNetworkPacketStorage()() Exit success.\n");
    kfree_skb(shared);
}

TEST_F(PacketHeadersTest, FreeingNothingCountsNothing) {
    const u32 before = EXC_DbgGet(EXC_DBGW_BUFFERS_FREED);
    FreshLog(8);  // the traces are level 9
    EXPECT_EQ(EXC_PHFreeNetworkPacketStorage(nullptr), 0);
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_BUFFERS_FREED), before);
    EXPECT_EQ(Log(), "");
}

// ---- counters ------------------------------------------------------------

TEST_F(PacketHeadersTest, IpIdWrapsAt65535) {
    const struct { u16 from, next; } cases[] = {{65535, 0}, {0, 1}, {0x7FFF, 0x8000}};
    for (const auto& c : cases) {
        std::atomic<u16> counter{c.from};
        EXPECT_EQ(EXC_usPHGetNextIpId(&counter), c.next) << c.from;
        EXPECT_EQ(counter.load(), c.next);
    }
}

// The hash computed from first principles: the 12 key bytes as held.
int ExpectedBucket(u32 clusterAddr, u16 clusterPort, u32 clientAddr, u16 clientPort) {
    // The key is packed without gaps: 4 + 2 + 4 + 2 = 12 bytes. A plain struct of these types
    // would have padding before the second address, and the padding would enter the hash.
    u8 key[12];
    EXC_St32(key, 0, clusterAddr);
    EXC_St16(key, 4, clusterPort);
    EXC_St32(key, 6, clientAddr);
    EXC_St16(key, 10, clientPort);
    // The mask keeps the low 14 bits, which gives buckets 0 to 16383.
    return EXC_CTHashCrc16(key, sizeof key) & 0x3FFF;
}

TEST_F(PacketHeadersTest, ConnectionHashIsCrc16ArcOfTheKey) {
    // 0xBB3D is the published check value of CRC-16/ARC for these nine digits, so a wrong
    // polynomial, bit order or start value shows up here.
    EXPECT_EQ(EXC_CTHashCrc16("123456789", 9), 0xBB3D);
    EXPECT_EQ(EXC_CTHashCrc16("", 0), 0);
    const u8 one = 0x01;
    EXPECT_EQ(EXC_CTHashCrc16(&one, 1), 0xC0C1);

    const u32 cluster = EXC_IpAddr(10, 1, 1, 1), client = EXC_IpAddr(192, 168, 7, 9);
    const u16 http = EXC_htons(80), sport = EXC_htons(40001);
    // The arguments go address, address, port, port, with the cluster's first in each pair.
    // Swapping two of the same type would still compile.
    const int b = EXC_CTHashIndex(cluster, client, http, sport);
    EXPECT_EQ(b, ExpectedBucket(cluster, http, client, sport));
    EXPECT_GE(b, 0);
    EXPECT_LT(b, EXC_CT_HASH_BUCKETS);
    // Bytes are taken in the order cluster address, cluster port, client
    // address, client port, not in argument order.
    u8 argOrder[12];
    EXC_St32(argOrder, 0, cluster);
    EXC_St32(argOrder, 4, client);
    EXC_St16(argOrder, 8, http);
    EXC_St16(argOrder, 10, sport);
    // This holds for the values chosen here. Different keys can share a bucket, so other addresses
    // or ports could make the two results equal by chance.
    EXPECT_NE(b, EXC_CTHashCrc16(argOrder, 12) & 0x3FFF);
}

TEST_F(PacketHeadersTest, FtpControlConnectionsOfOneClientShareABucket) {
    const u32 cluster = EXC_IpAddr(10, 1, 1, 1), client = EXC_IpAddr(192, 168, 7, 9);
    const u16 ftp = tm_->E().usFtpControlPort;
    ASSERT_EQ(ftp, EXC_htons(21));
    // When the cluster port is the FTP control port, the client port enters the key as 0. Client
    // ports 40001 and 40002 therefore hash alike.
    EXPECT_EQ(EXC_CTHashIndex(cluster, client, ftp, EXC_htons(40001)), ExpectedBucket(cluster, ftp, client, 0));
    EXPECT_EQ(EXC_CTHashIndex(cluster, client, ftp, EXC_htons(40001)),
              EXC_CTHashIndex(cluster, client, ftp, EXC_htons(40002)));
    // Only the cluster port selects the rule.
    EXPECT_EQ(EXC_CTHashIndex(cluster, client, EXC_htons(80), ftp),
              ExpectedBucket(cluster, EXC_htons(80), client, ftp));
}

IPDP Descriptor(u32 seq, u16 dp, u16 sp) {
    // Fields not set below stay zero. The ports are stored as given, so callers convert them with
    // EXC_htons first, while the sequence number is passed in host order.
    IPDP d{};
    d.seq = seq;
    d.sa = EXC_IpAddr(192, 168, 7, 9);
    d.da = EXC_IpAddr(10, 1, 1, 1);
    d.dp = dp;
    d.sp = sp;
    return d;
}

TEST_F(PacketHeadersTest, SequenceStepHashesTheClientsSequenceAndTuple) {
    const IPDP d = Descriptor(0x11223344, EXC_htons(443), EXC_htons(40001));
    // The host-order sequence number lies where the cluster address would.
    const u32 step = static_cast<u32>(ExpectedBucket(0x11223344, d.dp, d.sa, d.sp)) & 0xFFF;
    // The step is the bucket cut to 12 bits, 0 to 4095, and is added modulo 2^32. From 0xFFFFFFFF,
    // which acts as -1, the sum is step - 1.
    const struct { u32 from, to; } cases[] = {{1000, 1000 + step}, {0xFFFFFFFFu, step - 1}};
    for (const auto& c : cases) {
        u32 counter = c.from;
        EXPECT_EQ(EXC_ulPHGetNextTcpSeqNum(&counter, &d), c.to);
        EXPECT_EQ(counter, c.to);
    }
}

TEST_F(PacketHeadersTest, SequenceStepDependsOnTheClientPortUnlessFtpControl) {
    const u16 ftp = tm_->E().usFtpControlPort;
    // Both counters start at 0, so the returned values are the steps themselves and can be
    // compared directly.
    u32 a = 0, b = 0;
    IPDP d1 = Descriptor(777, EXC_htons(443), EXC_htons(40001));
    IPDP d2 = Descriptor(777, EXC_htons(443), EXC_htons(40002));
    EXPECT_NE(EXC_ulPHGetNextTcpSeqNum(&a, &d1), EXC_ulPHGetNextTcpSeqNum(&b, &d2));
    a = b = 0;
    // With the FTP control port the client port drops out of the key, so the two descriptors give
    // the same step.
    d1.dp = d2.dp = ftp;
    EXPECT_EQ(EXC_ulPHGetNextTcpSeqNum(&a, &d1), EXC_ulPHGetNextTcpSeqNum(&b, &d2));
    EXPECT_LE(a, 0xFFFu);
}

// ---- traces --------------------------------------------------------------

std::vector<u8> SynAck() {
    // The 24-byte IP header makes the sniff tests fail if the TCP fields are read at a fixed
    // offset of 20.
    return EXC_Packet()
        .IPv4("10.0.0.1", "192.168.1.200")
        .Id(0x1234)
        .IpHeaderWords(6)
        .TCP(1234, 80, EXC_TCP_SYN | EXC_TCP_ACK)
        .Seq(0xDEADBEEF)
        .Ack(7)
        .PayloadOfSize(12)
        .Build();
}

TEST_F(PacketHeadersTest, BufferSniffWritesOneLinePerPacket) {
    // Direction 1 prints RX, while 0 and 2 print TX. Flags have fixed places in the order PRSFAU
    // with a dash for each one not set, so SYN and ACK give --S-A-. Ports are in hex, 1234 being
    // 04D2.
    const struct {
        const char* what;
        std::vector<u8> bytes;
        u8 dir;
        const char* line;
    } cases[] = {
        {"TCP sent", SynAck(), 0, "TX: T 1234 0A000001->C0A801C8 04D2->0050 DEADBEEF->00000007 --S-A- 12\n"},
        {"TCP received", SynAck(), 1, "RX: T 1234 0A000001->C0A801C8 04D2->0050 DEADBEEF->00000007 --S-A- 12\n"},
        {"every flag",
         EXC_Packet()
             .IPv4(1, 2)
             .TCP(1, 2, EXC_TCP_PSH | EXC_TCP_RST | EXC_TCP_SYN | EXC_TCP_FIN | EXC_TCP_ACK | EXC_TCP_URG)
             .Build(),
         2, "TX: T 0000 01000000->02000000 0001->0002 00000000->00000000 PRSFAU 0\n"},
        {"UDP prints length 0",
         EXC_Packet().IPv4("10.0.0.1", "10.0.0.2").Id(0xABCD).UDP(53, 5353).PayloadOfSize(30).Build(), 0,
         "TX: U ABCD 0A000001->0A000002 0035->14E9 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restarting the log for each case resets the line number, which is why each expected line
        // begins with [0].
        FreshLog(5);
        sk_buff* skb = ToSkb(c.bytes);
        EXC_vPHSniff(skb, c.dir, 5);
        EXPECT_EQ(Log(), std::string("[0]") + c.line);
        kfree_skb(skb);
    }
}

TEST_F(PacketHeadersTest, BufferSniffGates) {
    const auto udp = EXC_Packet().IPv4(1, 2).UDP(1, 2).Build();
    // A line needs two things: the protocol's own sniff bit in the mask and a debug level not
    // below the message level. Debug level 0 is silent even for a level 0 message, which the plain
    // comparison 0 <= 0 would let through.
    const struct {
        const char* what;
        std::vector<u8> bytes;
        i32 debugLevel;
        u32 mask;
        int level;
        bool written;
    } cases[] = {
        {"TCP needs its sniff bit", SynAck(), 9, ~EXC_DBG_SNIFF_TCP, 5, false},
        {"TCP ignores the UDP bit", SynAck(), 9, EXC_DBG_SNIFF_TCP, 5, true},
        {"UDP needs its sniff bit", udp, 9, ~EXC_DBG_SNIFF_UDP, 5, false},
        {"UDP ignores the TCP bit", udp, 9, EXC_DBG_SNIFF_UDP, 5, true},
        {"level above the debug level", SynAck(), 4, 0xFFFFFFFFu, 5, false},
        {"level equal to the debug level", SynAck(), 5, 0xFFFFFFFFu, 5, true},
        {"debug level 0 writes nothing", SynAck(), 0, 0xFFFFFFFFu, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshLog(c.debugLevel, c.mask);
        sk_buff* skb = ToSkb(c.bytes);
        EXC_vPHSniff(skb, 1, c.level);
        // Just the presence of output is compared, since the exact text is covered by the test
        // above.
        EXPECT_EQ(!Log().empty(), c.written);
        kfree_skb(skb);
    }
}

TEST_F(PacketHeadersTest, HeaderDumps) {
    auto bytes = EXC_Packet()
                     .IPv4("10.0.0.1", "10.0.0.2")
                     .Tos(0x10)
                     .Id(0x0102)
                     .Ttl(63)
                     .DontFragment()
                     .Fragment(3, true)
                     .TCP(1234, 80, EXC_TCP_URG | EXC_TCP_ACK | EXC_TCP_FIN)
                     .Seq(100)
                     .Ack(200)
                     .Window(512)
                     .Urp(9)
                     .IpChecksumField(0xBBAA)
                     .TransportChecksumField(0x2211)
                     .Build();
    const u8* ip = bytes.data();
    const u8* th = ip + 20;
    // The debug level equals the message level and the packet bit is the one bit set, which is
    // just enough for both dumps.
    FreshLog(3, EXC_DBG_PACKET);
    EXC_vPHIpHdrLogDebug(3, ip);
    EXC_vPHTcpHdrLogDebug(3, th);
    EXPECT_EQ(Log(), "[0]IP header at " + EXC_Hex32(ip) +
                         "\n"
                         "[1]  ver=4 hlen=5 tos=0x10 totlen=40(10240)\n"
                         "[2]  id=0x102 df=1 mf=1 fragoff=3\n"
                         "[3]  ttl=63 proto=6 cksum=0xBBAA\n"
                         "[4]  srcaddr=0x100000A dstaddr=0x200000A\n"
                         "[5]TCP header at " +
                         EXC_Hex32(th) +
                         "\n"
                         "[6]  srcport=1234 dstport=80\n"
                         "[7]  seqnum=100 acknum=200\n"
                         "[8]  hlen=5 flags=URG ACK FIN win=512\n"
                         "[9]  cksum=0x2211 urp=9\n");
    FreshLog(3, ~EXC_DBG_PACKET);
    EXC_vPHIpHdrLogDebug(3, ip);
    EXC_vPHTcpHdrLogDebug(3, th);
    EXC_vPHIpHdrLogDebug(4, ip);
    EXPECT_EQ(Log(), "");
}

}  // namespace
