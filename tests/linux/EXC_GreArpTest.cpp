// GRE toward remote servers and the HA partner, and ARP: what leaves the
// wire byte by byte, and what reaches the kernel's ARP handler.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "../../model/EXC_ModelState.h"
#include "../../model/EXC_ReturnAddressTable.h"
#include "../../platform/linux/EXC_Arp.h"
#include "../../platform/linux/EXC_unipacket.h"
#include "EXC_DataPathFixture.h"

namespace dp {
namespace {

constexpr u32 kReturnAddr = EXC_IpAddr(10, 0, 0, 200);
constexpr EXC_Mac kAskerMac = {0x02, 0xDD, 0, 0, 0, 0x07};
constexpr u32 kAsker = EXC_IpAddr(10, 0, 0, 7);

std::vector<u8> GreOf(u16 usProtocol, u32 ulKey, const std::vector<u8>& payload) {
    std::vector<u8> b(8);
    EXC_StBe16(b.data(), 0, EXC_GRE_FLAGS_KEY);
    EXC_StBe16(b.data(), 2, usProtocol);
    EXC_StBe32(b.data(), 4, ulKey);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The IPv4 + GRE frame the module sends: TTL 32, DF clear.
std::vector<u8> GreFrame(const EXC_Mac& src, const EXC_Mac& dst, u32 ulSrc, u32 ulDst, u16 usId, u16 usProtocol,
                         u32 ulKey, const std::vector<u8>& payload) {
    return EXC_Packet()
        .Eth(src, dst)
        .IPv4(ulSrc, ulDst)
        .Id(usId)
        .Ttl(32)
        .Protocol(EXC_IPPROTO_GRE)
        .Payload(GreOf(usProtocol, ulKey, payload))
        .Build();
}

class GreTest : public DataPathTest {
protected:
    // A server at another site, reached through the router on eth1.
    EXC_Server* RemoteServer(u32 ulKey = 21, u32 ulAddr = kRemoteServer) {
        EXC_Server* ps = MacPortWithServer(80, ulKey, ulAddr);
        Change([&] {
            ps->ucType = EXC_SERVER_REMOTE;
            ps->ulRouterAddress = kRemoteRouter;
        });
        return ps;
    }
};

TEST_F(GreTest, PacketsForARemoteServerLeaveEncapsulated) {
    RemoteServer();
    u16 usId = EXC_GRE_FIRST_IPID;
    for (u16 usClientPort : {40000, 40001}) {
        SCOPED_TRACE(usClientPort);
        const auto syn = EXC_Packet()
                             .Eth(kRouterMac, kEth0Mac)
                             .IPv4(kClient, kCluster)
                             .TCP(usClientPort, 80, EXC_TCP_SYN)
                             .PayloadOfSize(20);
        const u32 ulFreed = Word(EXC_DBGW_BUFFERS_FREED);
        EXPECT_EQ(Receive(syn.Build()), EXC_PACKET_HANDLED);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].strDev, "eth1");
        EXPECT_FRAME_EQ(sent[0].bytes, GreFrame(kEth1Mac, kRemoteRouterMac, kNfa, kRemoteServer, usId++, 0x0800,
                                                EXC_GRE_KEY_WAVX_V6, IpOf(syn.Build())));
        EXPECT_EQ(sent[0].bytes.size(), 14u + 88u);
        EXPECT_TRUE(EXC_ChecksumsValid(sent[0].bytes));
        EXPECT_EQ(Word(EXC_DBGW_BUFFERS_FREED) - ulFreed, 1u);  // the packet now inside the tunnel
    }
    EXPECT_EQ(Word(EXC_DBGW_GRE_ENCAPSULATED), 2u);
}

// The tunnel end is the one the engine named while it held its lock: a
// server removed meanwhile, its element reused, changes nothing.
TEST_F(GreTest, TheTunnelEndIsTheOneTheEngineNamed) {
    EXC_Server* ps = RemoteServer();
    EXC_Port* pport = ps->pport;
    bool bReplaced = false;
    kern::SetLockReleaseHook(M(), "lockExecutor", [&] {
        if (bReplaced) return;
        bReplaced = true;
        EXPECT_EQ(EXC_PDeleteServer(pport, ps), 0);
        EXC_Server* psNew = mb_->Server(pport, 22, EXC_IpAddr(172, 16, 7, 2));
        EXPECT_EQ(psNew, ps);
        psNew->ucType = EXC_SERVER_REMOTE;
    });
    const auto syn = EXC_Packet().Eth(kRouterMac, kEth0Mac).IPv4(kClient, kCluster).TCP(kClientPort, 80, EXC_TCP_SYN);
    Receive(syn.Build());
    kern::SetLockReleaseHook(M(), "lockExecutor", {});
    ASSERT_TRUE(bReplaced);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FRAME_EQ(sent[0].bytes, GreFrame(kEth1Mac, kRemoteRouterMac, kNfa, kRemoteServer, EXC_GRE_FIRST_IPID, 0x0800,
                                            EXC_GRE_KEY_WAVX_V6, IpOf(syn.Build())));
}

// A reassembled datagram too long for a tunnel is dropped, not wrapped
// into a total length that overflows.
TEST_F(GreTest, ADatagramTooLongForTheTunnelIsDropped) {
    RemoteServer();
    const std::vector<u8> ip =
        EXC_Packet().IPv4(kClient, kCluster).Id(9).TCP(kClientPort, 80, EXC_TCP_SYN).PayloadOfSize(65510 - 40).Build();
    ASSERT_EQ(ip.size(), 65510u);
    constexpr std::size_t kPiece = 3280;  // at most 20 fragments a datagram
    for (std::size_t off = 0; off < ip.size() - 20; off += kPiece) {
        const std::size_t n = std::min(kPiece, ip.size() - 20 - off);
        const std::vector<u8> piece(ip.begin() + 20 + static_cast<std::ptrdiff_t>(off),
                                    ip.begin() + 20 + static_cast<std::ptrdiff_t>(off + n));
        Receive(EXC_Packet()
                    .Eth(kRouterMac, kEth0Mac)
                    .IPv4(kClient, kCluster)
                    .Id(9)
                    .Protocol(EXC_IPPROTO_TCP)
                    .Fragment(static_cast<u16>(off / 8), off + n < ip.size() - 20)
                    .Payload(piece)
                    .Build());
    }
    ASSERT_EQ(Word(EXC_DBGW_REASSEMBLED), 1u);
    EXPECT_EQ(E()->ullPackets, 1u);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Word(EXC_DBGW_GRE_ENCAPSULATED), 0u);
    EXPECT_TRUE(KernelGot().empty());
}

TEST_F(GreTest, HaMessagesLeaveInGreToThePartner) {
    const std::vector<u8> msg(12 + 44, 0x3C);
    VxrHaXmit(kNfa, kPartner, msg.data(), static_cast<u16>(msg.size()), EXC_HA_PORT_DEFAULT);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FRAME_EQ(sent[0].bytes, GreFrame(kEth0Mac, kPartnerMac, kNfa, kPartner, EXC_GRE_FIRST_IPID,
                                            EXC_HA_PORT_DEFAULT, EXC_GRE_KEY_HA_V6, msg));
    EXPECT_EQ(sent[0].bytes.size(), 14u + 84u);

    VxrHaXmit(kNfa, EXC_IpAddr(203, 0, 113, 9), msg.data(), static_cast<u16>(msg.size()), EXC_HA_PORT_DEFAULT);
    E()->ulNFA = EXC_NULL_ADDRESS;
    VxrHaXmit(kNfa, kPartner, msg.data(), static_cast<u16>(msg.size()), EXC_HA_PORT_DEFAULT);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(GreTest, AGratuitousArpAnnouncesTheAddressOnItsLink) {
    EXPECT_EQ(gratuitous_arp(kCluster), 0);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].strDev, "eth0");
    EXPECT_FRAME_EQ(
        sent[0].bytes,
        EXC_Packet().Eth(kEth0Mac, EXC_kBroadcastMac).Arp(ARPOP_REQUEST, kEth0Mac, kCluster, {}, kCluster).Build());
    EXPECT_EQ(gratuitous_arp(EXC_IpAddr(203, 0, 113, 9)), -1);
    EXPECT_TRUE(Sent().empty());
}

class ArpTest : public DataPathTest {
protected:
    void SetUp() override {
        DataPathTest::SetUp();
        ActiveReturnAddress();
    }
    void ActiveReturnAddress() {
        EXC_LockGuard g(E()->lockExecutor);
        // Owned by the primary machine, which the fixture makes active.
        ASSERT_EQ(EXC_RATInsertReturnAddress(pratTheVXReturnAddressTable, E()->fsmPri.addr, kReturnAddr), 0);
    }
    static EXC_Packet Request(u32 ulTarget) {
        return EXC_Packet().Eth(kAskerMac, EXC_kBroadcastMac).Arp(ARPOP_REQUEST, kAskerMac, kAsker, {}, ulTarget);
    }
};

TEST_F(ArpTest, RequestsForAnActiveReturnAddressAreAnswered) {
    EXPECT_EQ(Receive(Request(kReturnAddr).Build()), 0);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].strDev, "eth0");
    EXPECT_FRAME_EQ(
        sent[0].bytes,
        EXC_Packet().Eth(kEth0Mac, kAskerMac).Arp(ARPOP_REPLY, kEth0Mac, kReturnAddr, kAskerMac, kAsker).Build());
    EXPECT_TRUE(kern::KernelArpReceived(M()).empty());
}

// Only a well-formed IPv4 request of the device's kind is answered; the
// rest goes to the kernel's handler unread.
TEST_F(ArpTest, EverythingElseGoesToTheKernel) {
    E()->fsmBkp.addr = EXC_IpAddr(10, 0, 0, 201);
    E()->fsmBkp.settings.state = VX_STANDBY;
    {
        EXC_LockGuard g(E()->lockExecutor);
        ASSERT_EQ(EXC_RATInsertReturnAddress(pratTheVXReturnAddressTable, E()->fsmBkp.addr, EXC_IpAddr(10, 0, 0, 202)),
                  0);
    }
    const struct {
        const char* what;
        std::vector<u8> frame;
    } cases[] = {
        {"a request for another address", Request(kAsker + 0x01000000).Build()},
        {"a reply",
         EXC_Packet().Eth(kAskerMac, kEth0Mac).Arp(ARPOP_REPLY, kAskerMac, kAsker, kEth0Mac, kReturnAddr).Build()},
        {"a return address its standby machine owns", Request(EXC_IpAddr(10, 0, 0, 202)).Build()},
        {"a request cut before the target address", Request(kReturnAddr).Truncate(14 + 27).Build()},
        {"a request cut inside the header", Request(kReturnAddr).Truncate(14 + 6).Build()},
        {"protocol 0x86DD", Request(kReturnAddr).ArpFormat(1, 0x86DD, 6, 4).Build()},
        {"hardware address length 8", Request(kReturnAddr).ArpFormat(1, 0x0800, 8, 4).Build()},
        {"protocol address length 16", Request(kReturnAddr).ArpFormat(1, 0x0800, 6, 16).Build()},
        {"another hardware type", Request(kReturnAddr).ArpFormat(6, 0x0800, 6, 4).Build()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kern::ClearKernelReceived(M());
        EXPECT_EQ(Receive(c.frame), 0);
        EXPECT_TRUE(Sent().empty());
        const auto got = kern::KernelArpReceived(M());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, std::vector<u8>(c.frame.begin() + 14, c.frame.end()));
    }
}

// Without a kernel ARP handler behind the module, frames it does not answer are freed.
TEST_F(ArpTest, WithoutAKernelHandlerUnansweredFramesAreFreed) {
    ASSERT_EQ(lm_->Unload(), 0);
    dev_remove_pack(kern::KernelArpPacketType(M()));
    ASSERT_EQ(lm_->Load(), 0);
    Prepare();
    ActiveReturnAddress();
    ASSERT_EQ(EXC_BindingSlot().psysarp_packet_type, nullptr);
    EXPECT_EQ(Receive(Request(kAsker + 0x01000000).Build()), 0);
    EXPECT_EQ(Receive(Request(kReturnAddr).Build()), 0);
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_TRUE(kern::KernelArpReceived(M()).empty());
    // The kernel's handler back, as before the load.
    ASSERT_EQ(lm_->Unload(), 0);
    dev_add_pack(kern::KernelArpPacketType(M()));
}

}  // namespace
}  // namespace dp
