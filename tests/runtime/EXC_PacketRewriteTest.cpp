// In-place NAT and proxy rewrites: each field on its own and together, the
// transport header at 4 x IHL, checksums patched to what the independent
// builder computes, and packets whose headers do not fit left untouched.
#include "../../runtime/EXC_PacketRewrite.h"

#include <gtest/gtest.h>

#include <vector>

#include "../../include/EXC_HPRC.h"
#include "../../platform/kernel/skbuff.h"
#include "../support/lib/EXC_PacketBuilder.h"
#include "../support/EXC_MachineTest.h"
#include "../support/EXC_WireChecksum.h"

namespace {

using PacketRewriteTest = EXC_MachineTest;
using Rewriter = int (*)(EXC_NetworkPacketStorage*, const SPRC*);

struct Tuple {
    u32 sa, da;
    u16 sp, dp;  // host order
    u32 seq, ack;
};

constexpr u32 kClient = EXC_IpAddr(10, 0, 0, 1), kCluster = EXC_IpAddr(9, 9, 9, 9);
constexpr u32 kServer = EXC_IpAddr(10, 0, 0, 2);
constexpr Tuple kIn = {kClient, kCluster, 1234, 80, 0x11111111, 0x22222222};

EXC_Packet Segment(const Tuple& t, std::size_t payload = 0, u8 ihl = 5) {
    return EXC_Packet()
        .IPv4(t.sa, t.da)
        .Id(0x4242)
        .IpHeaderWords(ihl)
        .TCP(t.sp, t.dp, EXC_TCP_ACK)
        .Seq(t.seq)
        .Ack(t.ack)
        .PayloadOfSize(payload, 0x30);
}

SPRC Op(const Tuple& t) {
    SPRC s{};
    s.srca = t.sa;
    s.dsta = t.da;
    s.srcp = EXC_htons(t.sp);
    s.dstp = EXC_htons(t.dp);
    s.seq = t.seq;
    s.ack = t.ack;
    return s;
}

Tuple With(Tuple t, void (*change)(Tuple&)) {
    change(t);
    return t;
}

std::vector<u8> Bytes(const sk_buff* skb) { return {skb->data, skb->data + skb->len}; }

TEST_F(PacketRewriteTest, RewritesGiveTheSegmentWithItsChecksums) {
    const Tuple toServer = {kCluster, kServer, 80, 1025, 0x33333333, 0x44444444};
    const struct {
        const char* what;
        Rewriter rewrite;
        std::vector<u8> in;
        SPRC op;
        std::vector<u8> out;
    } cases[] = {
        {"NAT 10.0.0.1:1234 -> 9.9.9.9:80 into 9.9.9.9:80 -> 10.0.0.2:1025, headers only", EXC_iPktModNatLx,
         Segment(kIn).Build(), Op(toServer), Segment({kCluster, kServer, 80, 1025, kIn.seq, kIn.ack}).Build()},
        {"NAT over an odd payload", EXC_iPktModNatLx, Segment(kIn, 33).Build(), Op(toServer),
         Segment({kCluster, kServer, 80, 1025, kIn.seq, kIn.ack}, 33).Build()},
        {"proxy writes every field", EXC_OSPktModProxy, Segment(kIn, 100).Build(), Op(toServer),
         Segment(toServer, 100).Build()},
        {"proxy with IP options: the transport header at offset 24", EXC_OSPktModProxy, Segment(kIn, 7, 6).Build(),
         Op(toServer), Segment(toServer, 7, 6).Build()},
        {"NAT with IP options, headers only", EXC_iPktModNatLx, Segment(kIn, 0, 6).Build(), Op(toServer),
         Segment({kCluster, kServer, 80, 1025, kIn.seq, kIn.ack}, 0, 6).Build()},
        {"source port alone", EXC_OSPktModProxy, Segment(kIn, 5).Build(),
         Op(With(kIn, [](Tuple& t) { t.sp = 4321; })), Segment(With(kIn, [](Tuple& t) { t.sp = 4321; }), 5).Build()},
        {"destination port alone", EXC_OSPktModProxy, Segment(kIn, 5).Build(),
         Op(With(kIn, [](Tuple& t) { t.dp = 8080; })), Segment(With(kIn, [](Tuple& t) { t.dp = 8080; }), 5).Build()},
        {"sequence number alone", EXC_OSPktModProxy, Segment(kIn, 5).Build(),
         Op(With(kIn, [](Tuple& t) { t.seq = 0xFFFFFFFF; })),
         Segment(With(kIn, [](Tuple& t) { t.seq = 0xFFFFFFFF; }), 5).Build()},
        {"acknowledgement number alone", EXC_OSPktModProxy, Segment(kIn, 5).Build(),
         Op(With(kIn, [](Tuple& t) { t.ack = 1; })), Segment(With(kIn, [](Tuple& t) { t.ack = 1; }), 5).Build()},
        {"source address alone", EXC_OSPktModProxy, Segment(kIn, 5).Build(),
         Op(With(kIn, [](Tuple& t) { t.sa = EXC_IpAddr(172, 16, 5, 4); })),
         Segment(With(kIn, [](Tuple& t) { t.sa = EXC_IpAddr(172, 16, 5, 4); }), 5).Build()},
        {"destination address alone", EXC_OSPktModProxy, Segment(kIn, 5).Build(),
         Op(With(kIn, [](Tuple& t) { t.da = EXC_IpAddr(255, 255, 255, 254); })),
         Segment(With(kIn, [](Tuple& t) { t.da = EXC_IpAddr(255, 255, 255, 254); }), 5).Build()},
        {"a port from 0 to 65535: a negative-zero difference", EXC_iPktModNatLx,
         Segment(With(kIn, [](Tuple& t) { t.sp = 0; })).Build(), Op(With(kIn, [](Tuple& t) { t.sp = 65535; })),
         Segment(With(kIn, [](Tuple& t) { t.sp = 65535; })).Build()},
        {"NAT to the values held leaves the packet as it was", EXC_iPktModNatLx, Segment(kIn, 9).Build(), Op(kIn),
         Segment(kIn, 9).Build()},
        {"proxy to the values held leaves the packet as it was", EXC_OSPktModProxy, Segment(kIn, 9).Build(),
         Op(kIn), Segment(kIn, 9).Build()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = ToSkb(c.in);
        ASSERT_EQ(c.rewrite(skb, &c.op), 0);
        const auto got = Bytes(skb);
        EXPECT_EQ(got, c.out);
        EXPECT_EQ(EXC_WireIpHeaderChecksum(got), 0);
        EXPECT_EQ(EXC_WireTransportChecksum(got), 0);
        kfree_skb(skb);
    }
}

// Buffers are exact-size, so the sanitizer build catches any access past one.
TEST_F(PacketRewriteTest, HeadersThatDoNotFitAreRefusedUntouched) {
    auto cut = [](std::vector<u8> b, std::size_t n) {
        b.resize(n);
        return b;
    };
    const struct {
        const char* what;
        std::vector<u8> bytes;
    } cases[] = {
        {"shorter than an IPv4 header", cut(Segment(kIn, 10).Build(), 19)},
        {"TCP header cut by one byte", cut(Segment(kIn, 10).Build(), 39)},
        {"IP options, TCP header cut by one byte", cut(Segment(kIn, 10, 6).Build(), 43)},
        {"IHL 15 past the buffer", Segment(kIn).IhlField(15).Build()},
        {"IHL 4", Segment(kIn, 10).IhlField(4).Build()},
        {"IHL 0", Segment(kIn, 10).IhlField(0).Build()},
    };
    const SPRC op = Op({kCluster, kServer, 80, 1025, 1, 2});
    for (const auto& c : cases) {
        for (Rewriter rewrite : {EXC_iPktModNatLx, EXC_OSPktModProxy}) {
            SCOPED_TRACE(c.what);
            sk_buff* skb = ToSkb(c.bytes);
            EXPECT_EQ(rewrite(skb, &op), EXC_PKTMOD_BAD_HEADERS);
            EXPECT_EQ(Bytes(skb), c.bytes);
            kfree_skb(skb);
        }
    }
    sk_buff none{};  // no data at all
    EXPECT_EQ(EXC_iPktModNatLx(&none, &op), EXC_PKTMOD_BAD_HEADERS);
    EXPECT_EQ(EXC_OSPktModProxy(&none, &op), EXC_PKTMOD_BAD_HEADERS);
}

}  // namespace
