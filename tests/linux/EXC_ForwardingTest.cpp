// The module as a host runs it: loaded, configured by command records
// through its control device, frames injected on its devices and the frames
// that leave them checked byte by byte against frames built the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../platform/kernel/if_arp.h"
#include "../../platform/kernel/netfilter.h"
#include "../../platform/kernel/time.h"
#include "EXC_ForwardingFixture.h"

namespace fw {
namespace {

constexpr u8 SYN = EXC_TCP_SYN;
constexpr u8 ACK = EXC_TCP_ACK;
constexpr u8 FIN = EXC_TCP_FIN;
constexpr u8 PSH = EXC_TCP_PSH;
constexpr u8 RST = EXC_TCP_RST;

// The first ephemeral port of a return address, 1025, as the connection
// record holds it: its two bytes exchanged on the wire.
constexpr u16 kFirstEphemeral = 260;
constexpr u32 kRemoteServer = EXC_IpAddr(172, 16, 7, 1);

EXC_Packet ClientTcp(u16 usPort, u8 ucFlags, u32 ulSeq, u32 ulAck, u16 usClientPort = kClientPort) {
    return EXC_Packet().IPv4(kClient, kCluster).TCP(usClientPort, usPort, ucFlags).Seq(ulSeq).Ack(ulAck);
}

// A client's packet from the router, and the same packet as it leaves for a
// local server.
Hop ToServer(const char* what, const EXC_Packet& pkt, u32 ulServerKey) {
    return {what, "eth0", Framed(pkt, kRouterMac, kEth0Mac), "eth1", Framed(pkt, kEth1Mac, ServerMac(ulServerKey))};
}

u32 Status(u32 ulServerKey, u16 usPort, std::size_t ulField) {
    return site::ServerStatus(kClusterKey, usPort, ulServerKey, ulField).value_or(0xFFFFFFFFu);
}

// ---------------------------------------------------------------- MAC

// Every packet of the client's half goes to the server's link address as it
// came; the server answers the client directly.
TEST_F(ForwardingTest, MacForwardingCarriesAWholeConnectionUnchanged) {
    Service({.usPort = 80}, LocalServer(11, 80));
    const Hop hops[] = {
        ToServer("SYN", ClientTcp(80, SYN, 1000, 0), 11),
        ToServer("ACK of the server's SYN-ACK", ClientTcp(80, ACK, 1001, 5001), 11),
        ToServer("request", ClientTcp(80, ACK | PSH, 1001, 5001).Payload("GET / HTTP/1.0\r\n\r\n"), 11),
        ToServer("client's FIN", ClientTcp(80, FIN | ACK, 1019, 5601), 11),
        ToServer("ACK of the server's FIN", ClientTcp(80, ACK, 1020, 5602), 11),
    };
    ExpectHops(hops);
    // The controller sees one connection, closing.
    EXPECT_EQ(Status(11, 80, rec::ServerStatus::kTotalConnections), 1u);
    EXPECT_EQ(Status(11, 80, rec::ServerStatus::kActiveConnections), 0u);
    EXPECT_EQ(Status(11, 80, rec::ServerStatus::kFINishedConnections), 1u);
}

// ---------------------------------------------------------------- NAT

// The client's packets leave from the return address and an ephemeral port
// to the server's own address and port; the server's answers leave from the
// cluster toward the client through the client router.
TEST_F(ForwardingTest, NatRewritesBothWays) {
    site::Server server = LocalServer(12, 8080);
    server.ulReturn = kReturn;
    Service({.usPort = 81, .usMethod = site::kNat}, server);
    const auto up = [](const char* what, u8 ucFlags, u32 ulSeq, u32 ulAck, std::string_view data = {}) {
        const EXC_Packet in = ClientTcp(81, ucFlags, ulSeq, ulAck).Payload(data);
        const EXC_Packet out = EXC_Packet()
                                   .IPv4(kReturn, ServerAddr(12))
                                   .TCP(kFirstEphemeral, 8080, ucFlags)
                                   .Seq(ulSeq)
                                   .Ack(ulAck)
                                   .Payload(data);
        return Hop{what, "eth0", Framed(in, kRouterMac, kEth0Mac), "eth1", Framed(out, kEth1Mac, ServerMac(12))};
    };
    const auto down = [](const char* what, u8 ucFlags, u32 ulSeq, u32 ulAck, std::string_view data = {}) {
        const EXC_Packet in = EXC_Packet()
                                  .IPv4(ServerAddr(12), kReturn)
                                  .TCP(8080, kFirstEphemeral, ucFlags)
                                  .Seq(ulSeq)
                                  .Ack(ulAck)
                                  .Payload(data);
        const EXC_Packet out =
            EXC_Packet().IPv4(kCluster, kClient).TCP(81, kClientPort, ucFlags).Seq(ulSeq).Ack(ulAck).Payload(data);
        return Hop{what, "eth1", Framed(in, ServerMac(12), kEth1Mac), "eth0", Framed(out, kEth0Mac, kRouterMac)};
    };
    const Hop hops[] = {
        up("client's SYN", SYN, 1000, 0),
        down("server's SYN-ACK", SYN | ACK, 7000, 1001),
        up("client's ACK", ACK, 1001, 7001),
        up("request", ACK | PSH, 1001, 7001, "GET /"),
        down("response", ACK | PSH, 7001, 1006, "200 OK"),
        up("client's FIN", FIN | ACK, 1006, 7007),
        down("server's FIN", FIN | ACK, 7007, 1007),
        up("client's last ACK", ACK, 1007, 7008),
    };
    ExpectHops(hops);
}

// The machine's own stack as a client of the cluster: its SYN is balanced
// on the way out, and the server's answer comes back to the stack.
TEST_F(ForwardingTest, TheOwnStackReachesTheClusterThroughTheOutputHook) {
    Service({.usPort = 80}, LocalServer(11, 80));
    const EXC_Packet syn = EXC_Packet().IPv4(kNfa, kCluster).TCP(33000, 80, SYN).Seq(1000);
    EXPECT_EQ(kern::LocalOut(M(), syn.Build()), static_cast<int>(NF_STOLEN));
    const std::vector<kern::Frame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].strDev, "eth1");
    EXPECT_FRAME_EQ(sent[0].bytes, Framed(syn, kEth1Mac, ServerMac(11)));
    EXPECT_TRUE(EXC_ChecksumsValid(sent[0].bytes));
    const EXC_Packet answer = EXC_Packet().IPv4(kCluster, kNfa).TCP(80, 33000, SYN | ACK).Seq(5000).Ack(1001);
    // From a cluster to the own address: it goes round through the loopback device.
    const Hop hops[] = {
        {"the server's answer", "eth1", Framed(answer, ServerMac(11), kEth1Mac), kLocalStack, answer.Build(), "lo"}};
    ExpectHops(hops);
}

// ---------------------------------------------------------------- collocated

// A server on this machine, by its flag or by its address being the own
// one, gets the packets through the local stack as they came.
TEST_F(ForwardingTest, CollocatedServersGetThePacketsOnTheLocalStack) {
    site::Server flagged = LocalServer(13, 82);
    flagged.bCollocated = true;
    Service({.usPort = 82}, flagged);
    Service({.usPort = 83}, {.ulKey = 15, .ulAddr = kNfa, .usMapPort = 83, .mac = kEth0Mac});
    const auto local = [](const char* what, const EXC_Packet& pkt) {
        return Hop{what, "eth0", Framed(pkt, kRouterMac, kEth0Mac), kLocalStack, pkt.Build()};
    };
    const Hop hops[] = {
        local("SYN for the flagged server", ClientTcp(82, SYN, 1000, 0)),
        local("its ACK", ClientTcp(82, ACK, 1001, 3001)),
        local("its request", ClientTcp(82, ACK | PSH, 1001, 3001).Payload("hello")),
        local("SYN for the server on the own address", ClientTcp(83, SYN, 1000, 0)),
    };
    ExpectHops(hops);
}

// ---------------------------------------------------------------- UDP and GRE

// Datagrams go to a local server as they came; a server at another site
// gets datagrams and segments alike inside the wide-area tunnel, routed to
// that site's router, one identification after the other.
TEST_F(ForwardingTest, DatagramsLeaveUnchangedAndServersElsewhereThroughTheTunnel) {
    Service({.usPort = 53, .ucType = site::kUdp}, LocalServer(14, 53));
    const site::Server remote{.ulKey = 21,
                              .ulAddr = kRemoteServer,
                              .usMapPort = 443,
                              .mac = ServerMac(21),
                              .bRemote = true,
                              .ulRouter = kRemoteRouter};
    Service({.usPort = 443}, remote);
    site::Server remoteUdp = remote;
    remoteUdp.ulKey = 22;
    remoteUdp.usMapPort = 5353;
    Service({.usPort = 5353, .ucType = site::kUdp}, remoteUdp);

    const EXC_Packet query = EXC_Packet().IPv4(kClient, kCluster).UDP(kClientPort, 53).Payload("which address?");
    const EXC_Packet syn = ClientTcp(443, SYN, 1000, 0).PayloadOfSize(20);
    const EXC_Packet ack = ClientTcp(443, ACK, 1001, 9001);
    const EXC_Packet mdns = EXC_Packet().IPv4(kClient, kCluster).UDP(kClientPort, 5353).PayloadOfSize(100);
    const auto tunnelled = [](const char* what, const EXC_Packet& pkt, u16 usId) {
        return Hop{what, "eth0", Framed(pkt, kRouterMac, kEth0Mac), "eth1",
                   Framed(Gre(kNfa, kRemoteServer, usId, pkt.Build()), kEth1Mac, kRemoteRouterMac)};
    };
    const Hop hops[] = {
        ToServer("a datagram for a local server", query, 14),
        tunnelled("a SYN for a server at another site", syn, kFirstGreId),
        tunnelled("the next segment of its connection", ack, kFirstGreId + 1),
        tunnelled("a datagram for a server at another site", mdns, kFirstGreId + 2),
    };
    ExpectHops(hops);
}

// ---------------------------------------------------------------- ARP

// A return address is answered on the wire while a server uses it; once the
// last one is gone, the kernel's ARP handler hears the request instead.
TEST_F(ForwardingTest, ArpIsAnsweredForAnActiveReturnAddress) {
    site::Server server = LocalServer(12, 8080);
    server.ulReturn = kReturn;
    Service({.usPort = 81, .usMethod = site::kNat}, server);
    const std::vector<u8> request = EXC_Packet()
                                        .Eth(ServerMac(12), EXC_kBroadcastMac)
                                        .Arp(ARPOP_REQUEST, ServerMac(12), ServerAddr(12), {}, kReturn)
                                        .Build();
    Inject("eth1", request);
    std::vector<kern::Frame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].strDev, "eth1");
    EXPECT_FRAME_EQ(sent[0].bytes, EXC_Packet()
                                       .Eth(kEth1Mac, ServerMac(12))
                                       .Arp(ARPOP_REPLY, kEth1Mac, kReturn, ServerMac(12), ServerAddr(12))
                                       .Build());
    EXPECT_TRUE(kern::KernelArpReceived(M()).empty());

    ASSERT_EQ(site::RemoveServer(kClusterKey, 81, 12), 0);
    Inject("eth1", request);
    EXPECT_TRUE(Sent().empty());
    const std::vector<kern::Received> got = kern::KernelArpReceived(M());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, std::vector<u8>(request.begin() + 14, request.end()));
}

// ---------------------------------------------------------------- fragments

// The fragments of a datagram for a cluster are held until it is whole; the
// whole datagram is forwarded, fragmented again where the server's link
// needs it.
TEST_F(ForwardingTest, FragmentedDatagramsAreReassembledAndForwarded) {
    Service({.usPort = 53, .ucType = site::kUdp}, LocalServer(14, 53));
    const struct {
        const char* what;
        u16 usId;
        std::size_t ulPayload;   // of the UDP datagram
        std::size_t ulPiece;     // fragment size in, a multiple of 8
        bool bReversed;          // the last fragment first
        std::size_t ulPieceOut;  // 0: the datagram leaves whole
    } cases[] = {
        {"in order, whole it fits the server's link", 1, 972, 496, false, 0},
        {"out of order", 2, 972, 496, true, 0},
        {"past the server's link MTU", 3, 2972, 1480, false, 1480},
    };
    const auto fragments = [](const std::vector<u8>& ip, u16 usId, std::size_t ulPiece) {
        std::vector<EXC_Packet> v;
        for (std::size_t off = 0; off < ip.size() - 20; off += ulPiece) {
            const std::size_t n = std::min(ulPiece, ip.size() - 20 - off);
            const std::vector<u8> piece(ip.begin() + 20 + static_cast<std::ptrdiff_t>(off),
                                        ip.begin() + 20 + static_cast<std::ptrdiff_t>(off + n));
            v.push_back(EXC_Packet()
                            .IPv4(kClient, kCluster)
                            .Id(usId)
                            .Protocol(17)
                            .Fragment(static_cast<u16>(off / 8), off + n < ip.size() - 20)
                            .Payload(piece));
        }
        return v;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EXC_Packet whole =
            EXC_Packet().IPv4(kClient, kCluster).Id(c.usId).UDP(kClientPort, 53).PayloadOfSize(c.ulPayload);
        const std::vector<u8> ip = whole.Build();
        std::vector<EXC_Packet> in = fragments(ip, c.usId, c.ulPiece);
        if (c.bReversed) std::reverse(in.begin(), in.end());
        for (std::size_t i = 0; i + 1 < in.size(); ++i) {
            Inject("eth0", Framed(in[i], kRouterMac, kEth0Mac));
            EXPECT_TRUE(Sent().empty()) << "fragment " << i << " left before the datagram was whole";
        }
        Inject("eth0", Framed(in.back(), kRouterMac, kEth0Mac));
        const std::vector<kern::Frame> sent = Sent();
        std::vector<std::vector<u8>> want;
        if (c.ulPieceOut == 0) {
            want.push_back(Framed(whole, kEth1Mac, ServerMac(14)));
        } else {
            for (const EXC_Packet& f : fragments(ip, c.usId, c.ulPieceOut))
                want.push_back(Framed(f, kEth1Mac, ServerMac(14)));
        }
        ASSERT_EQ(sent.size(), want.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(sent[i].strDev, "eth1");
            EXPECT_FRAME_EQ(sent[i].bytes, want[i]);
            EXPECT_TRUE(EXC_ChecksumsValid(sent[i].bytes));
        }
    }
    EXPECT_TRUE(kern::KernelIpReceived(M()).empty());
}

// ---------------------------------------------------------------- the tick

// A server whose weight the controller sets to 0 keeps its connections; the
// next tick finds them, and the packets that follow, of any connection,
// carry RSTs to those clients through the client router.
TEST_F(ForwardingTest, ClientsOfAServerTakenOutOfServiceAreResetOnTheNextPackets) {
    Service({.usPort = 80, .bResetOnServerDown = true}, LocalServer(11, 80));
    Service({.usPort = 81}, LocalServer(12, 81));
    const struct {
        u16 usClientPort;
        u32 ulSeq, ulAck;  // the client's last numbers
    } clients[] = {{40001, 1001, 5001}, {40002, 2001, 6001}};
    for (const auto& c : clients) {
        Inject("eth0", Framed(ClientTcp(80, SYN, c.ulSeq - 1, 0, c.usClientPort), kRouterMac, kEth0Mac));
        Inject("eth0", Framed(ClientTcp(80, ACK, c.ulSeq, c.ulAck, c.usClientPort), kRouterMac, kEth0Mac));
    }
    ASSERT_EQ(Sent().size(), 4u);
    ASSERT_EQ(site::Weight(kClusterKey, 80, 11, 0), 0);

    // Another client's connection to the other port, segment by segment.
    u32 ulSeq = 100;
    const auto next = [&] {
        const u8 ucFlags = ulSeq == 100 ? SYN : ACK;
        return ClientTcp(81, ucFlags, ulSeq++, 0, 45000);
    };
    ExpectHops(std::vector<Hop>{ToServer("before the tick: nothing rides", next(), 12)});

    clock_.Advance(HZ / 2);
    const u16 usId = lm_->E().usNextIpId.load();
    const EXC_Packet carrier = next();
    Inject("eth0", Framed(carrier, kRouterMac, kEth0Mac));
    const std::vector<kern::Frame> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].strDev, "eth1");
    EXPECT_FRAME_EQ(sent[0].bytes, Framed(carrier, kEth1Mac, ServerMac(12)));
    const u8 mss[] = {2, 4, 0x05, 0xB4};
    std::vector<u16> vReset;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(sent[i].bytes.size(), 14u + 24u);
        const u16 usClientPort = EXC_LdBe16(sent[i].bytes.data(), 14 + 20 + 2);
        const auto* c = std::find_if(std::begin(clients), std::end(clients),
                                     [&](const auto& cl) { return cl.usClientPort == usClientPort; });
        ASSERT_NE(c, std::end(clients)) << "a reset to client port " << usClientPort;
        vReset.push_back(usClientPort);
        EXPECT_EQ(sent[i].strDev, "eth0");
        EXPECT_FRAME_EQ(sent[i].bytes, EXC_Packet()
                                           .Eth(kEth0Mac, kRouterMac)
                                           .IPv4(kCluster, kClient)
                                           .Id(static_cast<u16>(usId + i))
                                           .TCP(80, usClientPort, RST)
                                           .Seq(c->ulAck)
                                           .Ack(c->ulSeq)
                                           .Window(1024)
                                           .TcpOptions(mss)
                                           .Build());
        EXPECT_TRUE(EXC_ChecksumsValid(sent[i].bytes));
    }
    std::sort(vReset.begin(), vReset.end());
    EXPECT_EQ(vReset, (std::vector<u16>{40001, 40002}));
    // Each client is reset once.
    clock_.Advance(HZ / 2);
    ExpectHops(std::vector<Hop>{ToServer("after the resets went", next(), 12)});
}

// Marked down, a server loses its connections at once: no reset is queued
// for them, and their next segments start nothing.
TEST_F(ForwardingTest, AServerMarkedDownLosesItsConnectionsWithoutResets) {
    Service({.usPort = 80, .bResetOnServerDown = true}, LocalServer(11, 80));
    Service({.usPort = 81}, LocalServer(12, 81));
    Inject("eth0", Framed(ClientTcp(80, SYN, 1000, 0), kRouterMac, kEth0Mac));
    Inject("eth0", Framed(ClientTcp(80, ACK, 1001, 5001), kRouterMac, kEth0Mac));
    ASSERT_EQ(Sent().size(), 2u);
    using SL = rec::ServerList;
    EXC_Command down = site::ServerSelector(EXC_COMMAND_MarkServersDown, kClusterKey, 80);
    down.U32(SL::kCount, 1).U32(SL::Entry(0) + SL::kServerIdKey, 11);
    ASSERT_EQ(down.Run(), 0);
    clock_.Advance(HZ / 2);
    const Hop hops[] = {
        {"the client's next segment",
         "eth0",
         Framed(ClientTcp(80, ACK | PSH, 1001, 5001).Payload("x"), kRouterMac, kEth0Mac),
         kNowhere,
         {}},
        ToServer("another connection's SYN, alone", ClientTcp(81, SYN, 1, 0, 45000), 12),
    };
    ExpectHops(hops);
}

// Connections idle past their time-outs are collected by the tick: the
// controller sees them go, and their next segments start nothing.
TEST_F(ForwardingTest, TheTickCollectsIdleConnections) {
    Service({.usPort = 80}, LocalServer(11, 80));
    Inject("eth0", Framed(ClientTcp(80, SYN, 1000, 0, 40001), kRouterMac, kEth0Mac));
    Inject("eth0", Framed(ClientTcp(80, ACK, 1001, 5001, 40001), kRouterMac, kEth0Mac));
    Inject("eth0", Framed(ClientTcp(80, SYN, 3000, 0, 40002), kRouterMac, kEth0Mac));
    ASSERT_EQ(Sent().size(), 3u);
    EXPECT_EQ(Status(11, 80, rec::ServerStatus::kActiveConnections), 2u);

    clock_.AdvanceSeconds(290);
    EXPECT_EQ(Status(11, 80, rec::ServerStatus::kActiveConnections), 2u);
    clock_.AdvanceSeconds(40);  // idle past 300 s, and a sweep since
    EXPECT_EQ(Status(11, 80, rec::ServerStatus::kActiveConnections), 0u);
    const Hop hops[] = {
        {"the established one's next segment",
         "eth0",
         Framed(ClientTcp(80, ACK | PSH, 1001, 5001, 40001).Payload("late"), kRouterMac, kEth0Mac),
         kNowhere,
         {}},
        {"the half-open one's ACK",
         "eth0",
         Framed(ClientTcp(80, ACK, 3001, 8001, 40002), kRouterMac, kEth0Mac),
         kNowhere,
         {}},
    };
    ExpectHops(hops);
}

// The tick rolls the bytes of the client's segments up into rates once a
// minute: per server, port and executor, as the controller reads them.
TEST_F(ForwardingTest, TheTickRollsTheByteRatesUp) {
    Service({.usPort = 80}, LocalServer(11, 80));
    Inject("eth0", Framed(ClientTcp(80, SYN, 1000, 0), kRouterMac, kEth0Mac));
    constexpr u32 kSegments = 180, kBytes = 1000;
    for (u32 i = 0; i <= kSegments; ++i)
        Inject("eth0",
               Framed(ClientTcp(80, ACK | PSH, 1001 + i * kBytes, 5001).PayloadOfSize(kBytes), kRouterMac, kEth0Mac));
    ASSERT_EQ(Sent().size(), kSegments + 2);
    const auto rates = [] {
        EXC_Command port = site::ServerSelector(EXC_COMMAND_GetPortStatus, kClusterKey, 80);
        EXC_Command exec(EXC_COMMAND_GetExecutorStatus);
        EXPECT_EQ(port.Run(), 0);
        EXPECT_EQ(exec.Run(), 0);
        return std::vector<u32>{Status(11, 80, rec::ServerStatus::kBytesPerSecond),
                                port.R32(rec::PortStatus::kBytesPerSecond),
                                exec.R32(rec::ExecutorStatus::kBytesPerSecond)};
    };
    clock_.AdvanceSeconds(59);
    EXPECT_EQ(rates(), (std::vector<u32>{0, 0, 0}));
    clock_.AdvanceSeconds(1);
    // 180 000 bytes in 60 seconds, in thousands.
    EXPECT_EQ(rates(), (std::vector<u32>{3, 3, 3}));
}

// ---------------------------------------------------------------- unload

// Connections, a NAT pair and a held fragment do not keep anything behind
// after the unload; what arrives afterwards is the kernel's alone.
TEST_F(ForwardingTest, AnUnloadWithTrafficInFlightLeavesNothingBehind) {
    Service({.usPort = 80}, LocalServer(11, 80));
    site::Server nat = LocalServer(12, 8080);
    nat.ulReturn = kReturn;
    Service({.usPort = 81, .usMethod = site::kNat}, nat);
    const EXC_Packet syn = ClientTcp(80, SYN, 1000, 0);
    Inject("eth0", Framed(syn, kRouterMac, kEth0Mac));
    Inject("eth0", Framed(ClientTcp(81, SYN, 1000, 0), kRouterMac, kEth0Mac));
    Inject("eth0", Framed(EXC_Packet().IPv4(kClient, kCluster).Id(9).Protocol(6).Fragment(0, true).PayloadOfSize(64),
                          kRouterMac, kEth0Mac));
    ASSERT_EQ(Sent().size(), 2u);

    ASSERT_EQ(lm_->Unload(), 0);
    EXC_ExpectCleanUnload(*lm_);
    kern::ClearKernelReceived(M());
    Inject("eth0", Framed(syn, kRouterMac, kEth0Mac));
    EXPECT_TRUE(Sent().empty());
    const std::vector<kern::Received> got = kern::KernelIpReceived(M());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_PACKET_EQ(got[0].bytes, syn.Build());
}

}  // namespace
}  // namespace fw
