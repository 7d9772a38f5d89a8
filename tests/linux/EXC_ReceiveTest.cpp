// The IPv4 receive handler on a machine: frames in, what the devices sent,
// what reached the kernel's handler and what was freed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../engine/EXC_FragmentTable.h"
#include "../../ha/EXC_HaState.h"
#include "../../platform/linux/EXC_unipacket.h"
#include "EXC_DataPathFixture.h"

namespace dp {
namespace {

using ReceiveTest = DataPathTest;

struct HaCall {
    std::vector<u8> payload;
    u32 ulSource;
};
std::vector<HaCall> g_haCalls;
void RecordHa(const u8* p, u32 n, u32 src) { g_haCalls.push_back({std::vector<u8>(p, p + n), src}); }

std::vector<u8> GreHeader(u16 usFlags, u16 usProtocol, u32 ulKey) {
    std::vector<u8> h(8);
    EXC_StBe16(h.data(), 0, usFlags);
    EXC_StBe16(h.data(), 2, usProtocol);
    EXC_StBe32(h.data(), 4, ulKey);
    return h;
}

// An IPv4 + GRE packet around the payload.
EXC_Packet Gre(u32 src, u32 dst, const std::vector<u8>& payload, u32 ulKey, u16 usProtocol = 0x0800,
               u16 usFlags = EXC_GRE_FLAGS_KEY) {
    std::vector<u8> body = GreHeader(usFlags, usProtocol, ulKey);
    body.insert(body.end(), payload.begin(), payload.end());
    return EXC_Packet().IPv4(src, dst).Protocol(EXC_IPPROTO_GRE).Payload(body);
}

class ReceiveHaTest : public DataPathTest {
protected:
    void SetUp() override {
        DataPathTest::SetUp();
        g_haCalls.clear();
        EXC_HaSlot().pfnReceive = &RecordHa;
        E()->fsmPri.hbl.count = 1;
        E()->fsmPri.hbl.hb[0].laddr = kNfa;
        E()->fsmPri.hbl.hb[0].raddr = kPartner;
    }
};

TEST_F(ReceiveTest, ForwardsByServerMacUnchangedAndTrimsLinkPadding) {
    MacPortWithServer();
    const struct {
        const char* what;
        std::size_t padding;
    } cases[] = {{"as sent", 0}, {"a minimum-size frame 6 bytes longer than its packet", 6}};
    u16 usPort = kClientPort;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EXC_Packet pkt =
            EXC_Packet().Eth(kRouterMac, kEth0Mac).IPv4(kClient, kCluster).TCP(usPort++, 80, EXC_TCP_SYN);
        EXPECT_EQ(Receive(EXC_Packet(pkt).Trailer(c.padding).Build()), EXC_PACKET_HANDLED);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].strDev, "eth1");
        EXPECT_FRAME_EQ(sent[0].bytes, Reframed(pkt.Build(), kEth1Mac, kServerMac));
        EXPECT_TRUE(EXC_ChecksumsValid(sent[0].bytes));
    }
    EXPECT_TRUE(KernelGot().empty());
}

// A total length beyond what arrived never grows the packet over the
// buffer's old storage: it goes to the kernel as it came, before fragments
// or tunnels see it.
TEST_F(ReceiveHaTest, TotalLengthPastTheBufferGoesToTheKernelUnchanged) {
    MacPortWithServer();
    const auto seg = FromClient(80, EXC_TCP_SYN).Payload("hello");
    const std::vector<u8> syn = seg.Build();
    const u16 usLen = static_cast<u16>(syn.size() - 14);
    const std::vector<u8> ha(56, 0x5A);
    const struct {
        const char* what;
        std::vector<u8> frame;
    } cases[] = {
        {"TCP segment", EXC_Packet(seg).TotalLengthField(static_cast<u16>(usLen + 100)).Build()},
        {"TCP fragment", EXC_Packet(seg).Fragment(0, true).TotalLengthField(static_cast<u16>(usLen + 100)).Build()},
        {"HA message", Gre(kPartner, kNfa, ha, EXC_GRE_KEY_HA_V6, EXC_HA_PORT_DEFAULT)
                           .Eth(kPartnerMac, kEth0Mac)
                           .TotalLengthField(20 + 8 + 56 + 100)
                           .Build()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kern::ClearKernelReceived(M());
        const u64 ullPackets = E()->ullPackets;
        // A buffer whose storage runs on past what arrived, over old bytes.
        sk_buff* skb = ToSkb(IpOf(c.frame), 32, 200);
        std::memset(skb->tail, 0xEE, static_cast<std::size_t>(skb->end - skb->tail));
        skb->dev = eth0_;
        EXPECT_EQ(EXC_ip_input(skb, eth0_, nullptr), 0);
        const auto got = KernelGot();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_PACKET_EQ(got[0].bytes, IpOf(c.frame));
        EXPECT_EQ(E()->ullPackets, ullPackets);
        EXPECT_TRUE(Sent().empty());
    }
    EXPECT_TRUE(g_haCalls.empty());
}

TEST_F(ReceiveTest, OtherProtocolsGoToTheKernelWhateverItAnswers) {
    kern::SetKernelIpResult(M(), 7);
    const auto icmp = EXC_Packet()
                          .Eth(kRouterMac, kEth0Mac)
                          .IPv4(kClient, kCluster)
                          .Protocol(EXC_IPPROTO_ICMP)
                          .PayloadOfSize(16)
                          .Build();
    EXPECT_EQ(Receive(icmp), 0);
    ASSERT_EQ(KernelGot().size(), 1u);
    EXPECT_PACKET_EQ(KernelGot()[0].bytes, IpOf(icmp));
    EXPECT_EQ(E()->ullPackets, 0u);
}

TEST_F(ReceiveHaTest, HaMessagesOfThePartnerReachTheHaMachines) {
    DebugLevel(9);
    const std::vector<u8> msg(512 - 28, 0x42);
    EXPECT_EQ(
        Receive(Gre(kPartner, kNfa, msg, EXC_GRE_KEY_HA_V6, EXC_HA_PORT_DEFAULT).Eth(kPartnerMac, kEth0Mac).Build()),
        EXC_PACKET_HANDLED);
    ASSERT_EQ(g_haCalls.size(), 1u);
    EXPECT_EQ(g_haCalls[0].payload, msg);
    EXPECT_EQ(g_haCalls[0].ulSource, kPartner);
    const std::string log = lm_->LogText();
    EXPECT_NE(log.find("ip_input: received an HA packet\n"), std::string::npos);
    EXPECT_NE(log.find("ip_input: returning TRUE for HA packet\n"), std::string::npos);
    EXPECT_EQ(Word(EXC_DBGW_BUFFERS_FREED), 0u);
    EXPECT_TRUE(KernelGot().empty());
}

// Refused HA messages are freed without a count and without a line in the log.
TEST_F(ReceiveHaTest, HaMessagesNotFromThePartnerToThisMachineAreDropped) {
    DebugLevel(9);
    const std::vector<u8> msg(56, 0x42);
    const struct {
        const char* what;
        u32 src, dst;
        u16 usProtocol;
    } cases[] = {
        {"another HA port", kPartner, kNfa, EXC_HA_PORT_DEFAULT + 1},
        {"source 0.0.0.0", 0, kNfa, EXC_HA_PORT_DEFAULT},
        {"a source that is no partner", EXC_IpAddr(10, 0, 0, 3), kNfa, EXC_HA_PORT_DEFAULT},
        {"a destination that is not this machine's", kPartner, EXC_IpAddr(10, 0, 0, 77), EXC_HA_PORT_DEFAULT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lm_->ClearLog();
        EXPECT_EQ(Receive(Gre(c.src, c.dst, msg, EXC_GRE_KEY_HA_V6, c.usProtocol).Eth(kPartnerMac, kEth0Mac).Build()),
                  0);
        EXPECT_EQ(lm_->LogText().find("HA packet"), std::string::npos);
    }
    EXPECT_TRUE(g_haCalls.empty());
    EXPECT_EQ(Word(EXC_DBGW_BUFFERS_FREED), 0u);
    EXPECT_TRUE(KernelGot().empty());
}

TEST_F(ReceiveTest, GreThatIsNoTunnelOfOursIsAnOrdinaryPacket) {
    const std::vector<u8> inner(40, 0x11);
    const u32 ulElsewhere = EXC_IpAddr(10, 0, 0, 9);  // no cluster: the dispatcher leaves it to the local stack
    const struct {
        const char* what;
        std::vector<u8> frame;
        u64 ullDispatched;
        std::size_t nToKernel;
    } cases[] = {
        {"total length 27",
         EXC_Packet().Eth(kRouterMac, kEth0Mac).IPv4(kClient, kNfa).Protocol(EXC_IPPROTO_GRE).PayloadOfSize(7).Build(),
         0, 1},
        {"key and sequence number present",
         Gre(kClient, ulElsewhere, inner, EXC_GRE_KEY_WAVX_V6, 0x0800, 0x3000).Eth(kRouterMac, kEth0Mac).Build(), 1, 1},
        {"an unknown key", Gre(kClient, kNfa, inner, 0x12345678).Eth(kRouterMac, kEth0Mac).Build(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kern::ClearKernelReceived(M());
        const u64 ullPackets = E()->ullPackets;
        EXPECT_EQ(Receive(c.frame), 0);
        EXPECT_EQ(E()->ullPackets - ullPackets, c.ullDispatched);
        ASSERT_EQ(KernelGot().size(), c.nToKernel);
        if (c.nToKernel != 0) {
            EXPECT_PACKET_EQ(KernelGot()[0].bytes, IpOf(c.frame));
        }
    }
    EXPECT_EQ(Word(EXC_DBGW_BUFFERS_FREED), 0u);
}

// A wide-area packet from the remote site's tunnel end, carried to ulNFA.
constexpr u32 kFarEnd = EXC_IpAddr(172, 16, 9, 1);
std::vector<u8> WideArea(const EXC_Packet& inner) {
    return Gre(kFarEnd, kNfa, inner.Build(), EXC_GRE_KEY_WAVX_V6).Eth(kRemoteRouterMac, kEth1Mac).Build();
}

TEST_F(ReceiveTest, ShortPacketsAreDroppedUnlessTheyAreForThisMachine) {
    const auto tcp30 = [](u32 dst) {
        return EXC_Packet().IPv4(kClient, dst).Protocol(EXC_IPPROTO_TCP).PayloadOfSize(10);
    };
    const auto tcp39 = EXC_Packet().IPv4(kClient, kCluster).Protocol(EXC_IPPROTO_TCP).PayloadOfSize(19);
    const auto udp27 = EXC_Packet().IPv4(kClient, kCluster).Protocol(EXC_IPPROTO_UDP).PayloadOfSize(7);
    const struct {
        const char* what;
        std::vector<u8> frame;
        u64 ullLocal, ullShort, ullDispatched;
        std::size_t nToKernel;
    } cases[] = {
        {"30-byte TCP to ulNFA", EXC_Packet(tcp30(kNfa)).Eth(kRouterMac, kEth0Mac).Build(), 1, 0, 0, 1},
        {"30-byte TCP to 127.0.0.1", EXC_Packet(tcp30(EXC_LOCAL_HOST)).Eth(kRouterMac, kEth0Mac).Build(), 1, 0, 0, 1},
        {"30-byte TCP elsewhere", EXC_Packet(tcp30(kCluster)).Eth(kRouterMac, kEth0Mac).Build(), 0, 1, 0, 0},
        {"27-byte UDP", EXC_Packet(udp27).Eth(kRouterMac, kEth0Mac).Build(), 0, 1, 0, 0},
        // The outer length does not count.
        {"wide-area inner TCP of 39 bytes", WideArea(tcp39), 0, 1, 0, 0},
        {"wide-area inner short non-first fragment", WideArea(EXC_Packet(tcp39).Fragment(100, false)), 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kern::ClearKernelReceived(M());
        const u64 ullLocal = E()->ullLocalDelivered, ullShort = E()->ullShortDropped, ullPackets = E()->ullPackets;
        Receive(c.frame, c.frame[6] == kRemoteRouterMac[0] && c.frame[7] == kRemoteRouterMac[1] ? eth1_ : eth0_);
        EXPECT_EQ(E()->ullLocalDelivered - ullLocal, c.ullLocal);
        EXPECT_EQ(E()->ullShortDropped - ullShort, c.ullShort);
        EXPECT_EQ(E()->ullPackets - ullPackets, c.ullDispatched);
        EXPECT_EQ(KernelGot().size(), c.nToKernel);
        EXPECT_TRUE(Sent().empty());
    }
}

// What this machine sent to a cluster was dispatched by the local-output
// hook; coming back it goes to the local stack.
TEST_F(ReceiveTest, OwnPacketsToAClusterGoToTheLocalStack) {
    MacPortWithServer();
    const auto fromNfa = [](u32 dst) {
        return EXC_Packet().Eth(kRouterMac, kEth0Mac).IPv4(kNfa, dst).TCP(kClientPort, 80, EXC_TCP_SYN).Build();
    };
    Receive(fromNfa(kCluster));
    EXPECT_EQ(KernelGot().size(), 1u);
    EXPECT_EQ(E()->ullPackets, 0u);
    EXPECT_EQ(E()->ullLocalDelivered, 1u);

    // Elsewhere it is dispatched (and, as no cluster has it, left to the stack).
    Receive(fromNfa(EXC_IpAddr(10, 0, 0, 9)));
    EXPECT_EQ(E()->ullPackets, 1u);

    // With a default cluster every TCP or UDP packet from ulNFA is the stack's.
    mb_->Cluster(EXC_NULL_ADDRESS, 2, "default");
    Receive(
        EXC_Packet().Eth(kRouterMac, kEth0Mac).IPv4(kNfa, EXC_IpAddr(10, 0, 0, 9)).UDP(53, 53).Payload("q").Build());
    EXPECT_EQ(E()->ullPackets, 1u);
    EXPECT_EQ(KernelGot().size(), 3u);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ReceiveTest, ReceivedTraceNeedsLevelFive) {
    E()->ulDebugMask = EXC_DBG_ANY;
    for (int iLevel : {4, 5}) {
        SCOPED_TRACE(iLevel);
        E()->iDebugLevel = iLevel;
        lm_->ClearLog();
        Receive(FromClient(80, EXC_TCP_SYN, EXC_IpAddr(10, 0, 0, 9)).Build());
        EXPECT_EQ(lm_->LogText().find("RX: T") != std::string::npos, iLevel == 5);
    }
}

// Fragments are reassembled before anything else looks at them; the whole
// datagram goes on as if it had arrived on the first fragment's device,
// whether or not ulNFA is set.
TEST_F(ReceiveTest, FragmentsAreReassembledFirst) {
    E()->ulNFA = EXC_NULL_ADDRESS;
    const auto whole = EXC_Packet().IPv4(kClient, EXC_IpAddr(10, 0, 0, 9)).Id(77).UDP(5000, 53).PayloadOfSize(2972);
    const std::vector<u8> ip = whole.Build();
    ASSERT_EQ(ip.size(), 3000u);
    const std::size_t kPiece = 1480;
    for (std::size_t off = 0; off < ip.size() - 20; off += kPiece) {
        const std::size_t n = std::min(kPiece, ip.size() - 20 - off);
        std::vector<u8> frag(ip.begin() + 20 + static_cast<std::ptrdiff_t>(off),
                             ip.begin() + 20 + static_cast<std::ptrdiff_t>(off + n));
        const bool bMore = off + n < ip.size() - 20;
        // Held fragments are the module's; the whole datagram goes to the kernel.
        EXPECT_EQ(Receive(EXC_Packet()
                              .Eth(kRouterMac, kEth0Mac)
                              .IPv4(kClient, EXC_IpAddr(10, 0, 0, 9))
                              .Id(77)
                              .Protocol(EXC_IPPROTO_UDP)
                              .Fragment(static_cast<u16>(off / 8), bMore)
                              .Payload(frag)
                              .Build()),
                  bMore ? EXC_PACKET_HANDLED : 0);
    }
    const auto got = KernelGot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].strDev, "eth0");
    EXPECT_PACKET_EQ(got[0].bytes, ip);
    EXPECT_EQ(Word(EXC_DBGW_REASSEMBLED), 1u);
}

// An inner packet of a wide-area tunnel reaches the local stack only
// through a collocated server; anything else the tunnel brings is freed.
TEST_F(ReceiveTest, TunnelledPacketsReachTheLocalStackOnlyForACollocatedServer) {
    MacPortWithServer(80);
    EXC_Server* psColo = MacPortWithServer(8080, 12, EXC_IpAddr(10, 0, 1, 12));
    Change([&] { psColo->ulCollocated = 1; });
    const auto inner = [](u32 dst, u16 usPort) {
        return EXC_Packet().IPv4(kClient, dst).TCP(kClientPort, usPort, EXC_TCP_SYN);
    };
    const struct {
        const char* what;
        EXC_Packet pkt;
        bool bDelivered;
    } cases[] = {
        {"to 127.0.0.1", inner(EXC_LOCAL_HOST, 80), false},
        {"to ulNFA", inner(kNfa, 80), false},
        {"to an address that is no cluster", inner(EXC_IpAddr(10, 0, 0, 9), 80), false},
        {"to a port the cluster does not have", inner(kCluster, 81), false},
        {"from ulNFA to the cluster", EXC_Packet().IPv4(kNfa, kCluster).TCP(kClientPort, 80, EXC_TCP_SYN), false},
        {"a runt to ulNFA", EXC_Packet().IPv4(kClient, kNfa).Protocol(EXC_IPPROTO_TCP).PayloadOfSize(4), false},
        {"a SYN for the collocated server", inner(kCluster, 8080), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kern::ClearKernelReceived(M());
        const u32 ulFreed = Word(EXC_DBGW_BUFFERS_FREED);
        EXPECT_EQ(Receive(WideArea(c.pkt), eth1_), c.bDelivered ? 0 : EXC_PACKET_HANDLED);
        const auto got = KernelGot();
        ASSERT_EQ(got.size(), c.bDelivered ? 1u : 0u);
        if (c.bDelivered) {
            EXPECT_PACKET_EQ(got[0].bytes, c.pkt.Build());
        }
        EXPECT_EQ(Word(EXC_DBGW_BUFFERS_FREED) - ulFreed, c.bDelivered ? 0u : 1u);
        EXPECT_TRUE(Sent().empty());
    }
}

// Malformed frames are handed on or dropped, never read past what arrived.
TEST_F(ReceiveTest, MalformedFramesAreHandedOnOrDropped) {
    MacPortWithServer();
    enum Fate { Kernel, Dropped };
    const auto syn = [] {
        return EXC_Packet().IPv4(kClient, kCluster).TCP(kClientPort, 80, EXC_TCP_SYN).PayloadOfSize(8);
    };
    const auto eth = [](EXC_Packet p) { return p.Eth(kRouterMac, kEth0Mac).Build(); };
    const auto wide = [](EXC_Packet p) { return WideArea(p); };
    const struct {
        const char* what;
        std::vector<u8> frame;
        Fate fate;
    } cases[] = {
        {"shorter than an IPv4 header", eth(EXC_Packet(syn()).Truncate(14 + 12)), Kernel},
        {"IHL 4", eth(EXC_Packet(syn()).IhlField(4)), Kernel},
        {"IHL 15 past the total length", eth(EXC_Packet(syn()).IhlField(15)), Kernel},
        {"total length 0", eth(EXC_Packet(syn()).TotalLengthField(0)), Kernel},
        {"total length below the header", eth(EXC_Packet(syn()).TotalLengthField(19)), Kernel},
        {"total length past the frame", eth(EXC_Packet(syn()).TotalLengthField(1500)), Kernel},
        {"fragment with IHL 15", eth(EXC_Packet(syn()).Fragment(1, true).IhlField(15)), Kernel},
        {"TCP data offset 4", eth(EXC_Packet(syn()).DataOffsetField(4)), Kernel},
        {"TCP options past the total length", eth(EXC_Packet(syn()).DataOffsetField(15)), Kernel},
        {"UDP header cut by the total length",
         eth(EXC_Packet().IPv4(kClient, kCluster).UDP(1, 2).Truncate(14 + 24).TotalLengthField(24)), Dropped},
        {"GRE header cut by the total length",
         eth(EXC_Packet().IPv4(kClient, kNfa).Protocol(EXC_IPPROTO_GRE).PayloadOfSize(4)), Kernel},
        {"wide-area tunnel with nothing inside",
         Gre(kFarEnd, kNfa, {}, EXC_GRE_KEY_WAVX_V6).Eth(kRemoteRouterMac, kEth1Mac).Build(), Dropped},
        {"wide-area inner shorter than an IPv4 header", wide(EXC_Packet(syn()).Truncate(19)), Dropped},
        {"wide-area inner total length past the tunnel", wide(EXC_Packet(syn()).TotalLengthField(200)), Dropped},
        {"wide-area inner IHL 3", wide(EXC_Packet(syn()).IhlField(3)), Dropped},
        {"wide-area inner TCP data offset 2", wide(EXC_Packet(syn()).DataOffsetField(2)), Dropped},
        {"wide-area tunnel inside a tunnel", wide(Gre(kClient, kCluster, syn().Build(), EXC_GRE_KEY_WAVX_V6)), Dropped},
        {"HA message cut inside the GRE header",
         eth(EXC_Packet().IPv4(kPartner, kNfa).Protocol(EXC_IPPROTO_GRE).PayloadOfSize(7)), Kernel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kern::ClearKernelReceived(M());
        const u32 ulFreed = Word(EXC_DBGW_BUFFERS_FREED);
        const u64 ullPackets = E()->ullPackets;
        const bool bWide = c.frame.size() > 7 && c.frame[6] == kRemoteRouterMac[0] && c.frame[7] == kRemoteRouterMac[1];
        Receive(c.frame, bWide ? eth1_ : eth0_);
        EXPECT_EQ(KernelGot().size(), c.fate == Kernel ? 1u : 0u);
        if (c.fate == Kernel && !KernelGot().empty()) {
            EXPECT_PACKET_EQ(KernelGot()[0].bytes, IpOf(c.frame));
        }
        EXPECT_EQ(Word(EXC_DBGW_BUFFERS_FREED) - ulFreed, c.fate == Dropped ? 1u : 0u);
        EXPECT_TRUE(Sent().empty());
        if (c.fate == Kernel) {
            EXPECT_EQ(E()->ullPackets, ullPackets);  // never dispatched
        }
    }
}

}  // namespace
}  // namespace dp
