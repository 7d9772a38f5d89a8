// Transmission: which device reaches an address, buffers the module builds,
// sending toward a next hop, generated segments and the buffer dumps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../model/EXC_ModelTypes.h"
#include "../../platform/linux/EXC_Transmit.h"
#include "EXC_DataPathFixture.h"

namespace dp {
namespace {

class TransmitTest : public DataPathTest {
protected:
    sk_buff* Packet(const EXC_Packet& pkt) { return ToSkb(pkt.Build(), 32); }
    static SPRC Segment(i32 iMod) {
        SPRC s{};
        s.iMod = iMod;
        s.iDst = EXC_DST_FORWARD_LAN;
        s.ulNextHopAddr = kRouter;
        s.srca = kCluster;
        s.srcp = EXC_htons(80);
        s.dsta = kClient;
        s.dstp = EXC_htons(kClientPort);
        s.seq = 1000;
        s.ack = 2001;
        return s;
    }
};

TEST_F(TransmitTest, TheDeviceForATargetHoldsItsSubnetAsAPrimaryAddress) {
    kern::ConfigureDevices(M(),
                           "eth2 flags=0 10.0.2.1/24; eth3 10.0.3.1/24 10.0.4.1/24 sec; eth4 127.0.0.1/8 10.0.5.1/24;"
                           "eth5; eth6 10.0.0.9/24");
    const struct {
        const char* what;
        u32 ulTarget;
        const char* pszDev;  // null: none
    } cases[] = {
        {"a client-side host", EXC_IpAddr(10, 0, 0, 77), "eth0"},  // eth6 holds the subnet too, later
        {"a server", kServer, "eth1"},
        {"the device's own address", kEth1Addr, "eth1"},
        {"a device whose flags are 0", EXC_IpAddr(10, 0, 2, 9), nullptr},
        {"a secondary address's subnet", EXC_IpAddr(10, 0, 4, 9), nullptr},
        {"behind a device whose first address is 127.0.0.1", EXC_IpAddr(10, 0, 5, 9), nullptr},
        {"the loopback network", EXC_IpAddr(127, 0, 0, 5), nullptr},
        {"no attached subnet", EXC_IpAddr(203, 0, 113, 9), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net_device* dev = EXC_getDeviceForTarget(c.ulTarget);
        if (c.pszDev == nullptr) {
            EXPECT_EQ(dev, nullptr) << dev->name;
        } else {
            ASSERT_NE(dev, nullptr);
            EXPECT_STREQ(dev->name, c.pszDev);
        }
    }
    net_device* eth3 = kern::FindDevice(M(), "eth3");
    EXPECT_EQ(EXC_getAddressForDevice(eth3), EXC_IpAddr(10, 0, 3, 1));
    EXPECT_EQ(EXC_getAddressForDevice(kern::FindDevice(M(), "eth5")), EXC_NULL_ADDRESS);
    EXPECT_EQ(EXC_getDeviceForSource(EXC_IpAddr(10, 0, 3, 1)), eth3);
    EXPECT_EQ(EXC_getDeviceForSource(EXC_IpAddr(10, 0, 4, 1)), nullptr);
}

TEST_F(TransmitTest, NewBuffersHaveRoomForTheLinkHeader) {
    u8* ip = nullptr;
    sk_buff* skb = EXC_OSGetNewNetworkPacketStorage(kServer, 44, &ip);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->len, 44u);
    EXPECT_EQ(ip, skb->data);
    EXPECT_EQ(skb->nh.raw, skb->data);
    EXPECT_EQ(skb->h.raw, skb->data);
    EXPECT_EQ(skb->dev, eth1_);
    EXPECT_GE(skb_headroom(skb), 16u + 16u);
    EXPECT_EQ(skb->mac.raw, skb->data - ETH_HLEN);
    kfree_skb(skb);

    const struct {
        const char* what;
        u32 ulTarget;
        u16 usLen;
        bool bNoNfa, bNoMemory;
        u32 ulAllocFailures;
    } refusals[] = {
        {"length 0", kServer, 0, false, false, 0},
        {"ulNFA not set", kServer, 44, true, false, 0},
        {"no device for the target", EXC_IpAddr(203, 0, 113, 9), 44, false, false, 0},
        {"no memory", kServer, 44, false, true, 1},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        E()->ulNFA = c.bNoNfa ? EXC_NULL_ADDRESS : kNfa;
        const u32 ulFailures = Word(EXC_DBGW_SKB_ALLOC_FAILED);
        if (c.bNoMemory) kern::FailNthBufferAlloc(1);
        EXPECT_EQ(EXC_OSGetNewNetworkPacketStorage(c.ulTarget, c.usLen, &ip), nullptr);
        kern::FailNthBufferAlloc(0);
        EXPECT_EQ(Word(EXC_DBGW_SKB_ALLOC_FAILED) - ulFailures, c.ulAllocFailures);
    }
}

TEST_F(TransmitTest, PacketsGoUnchangedToTheNextHopsLinkAddress) {
    const auto pkt = EXC_Packet().IPv4(kClient, kCluster).TCP(kClientPort, 80, EXC_TCP_SYN).Seq(7);
    EXPECT_EQ(EXC_send_packet(Packet(pkt), kServer), 0);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].strDev, "eth1");
    EXPECT_FRAME_EQ(sent[0].bytes, EXC_Packet(pkt).Eth(kEth1Mac, kServerMac).Build());

    // A buffer of the local-output hook gives its route back first.
    sk_buff* skb = Packet(pkt);
    rt_key key{};
    key.dst = kCluster;
    rtable* rt = nullptr;
    ASSERT_EQ(ip_route_output_key(&rt, &key), 0);
    skb->dst = &rt->u.dst;
    EXPECT_EQ(EXC_send_packet(skb, kServer), 0);
    EXPECT_EQ(Sent().size(), 1u);

    DebugLevel(9);
    skb = Packet(pkt);
    EXPECT_EQ(EXC_send_packet(skb, EXC_IpAddr(203, 0, 113, 9)), -1);
    EXPECT_TRUE(kern::IsLiveBuffer(skb));  // still the caller's
    kfree_skb(skb);
    EXPECT_NE(lm_->LogText().find("send_packet: Error, no output device for 0x"), std::string::npos);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(TransmitTest, PacketsPastTheMtuAreFragmentedWhateverDontFragmentSays) {
    for (std::size_t total : {1500u, 1501u}) {
        SCOPED_TRACE(total);
        const auto pkt = EXC_Packet().IPv4(kClient, kServer).DontFragment().UDP(5000, 53).PayloadOfSize(total - 28);
        EXPECT_EQ(EXC_send_packet(Packet(pkt), kServer), 0);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), total == 1500 ? 1u : 2u);
        if (total == 1500) {
            EXPECT_FRAME_EQ(sent[0].bytes, EXC_Packet(pkt).Eth(kEth1Mac, kServerMac).Build());
        }
        for (const auto& f : sent) EXPECT_TRUE(EXC_ChecksumsValid(f.bytes));
    }
}

TEST_F(TransmitTest, GeneratedSegmentsAre44BytesWithTheMssOption) {
    const u8 mss[] = {2, 4, 0x05, 0xB4};
    const struct {
        i32 iMod;
        u8 ucFlags;
    } cases[] = {
        {EXC_MOD_SENDSYNACK, EXC_TCP_SYN | EXC_TCP_ACK},
        {EXC_MOD_SENDRST, EXC_TCP_RST},
        {EXC_MOD_SENDSYN, EXC_TCP_SYN},
        {EXC_MOD_SENDACK, EXC_TCP_ACK},
        {EXC_MOD_SENDFIN, EXC_TCP_FIN | EXC_TCP_ACK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iMod);
        const SPRC s = Segment(c.iMod);
        const u16 usId = static_cast<u16>(E()->usNextIpId.load() + 1);
        sk_buff* skb = nullptr;
        ASSERT_EQ(EXC_iPktModCbr(E(), &skb, &s), 0);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->dev, eth0_);
        EXPECT_PACKET_EQ(std::vector<u8>(skb->data, skb->data + skb->len), EXC_Packet()
                                                                               .IPv4(kCluster, kClient)
                                                                               .Id(usId)
                                                                               .TCP(80, kClientPort, c.ucFlags)
                                                                               .Seq(1000)
                                                                               .Ack(2001)
                                                                               .Window(1024)
                                                                               .TcpOptions(mss)
                                                                               .Build());
        kfree_skb(skb);
    }
    for (i32 iMod : {EXC_MOD_SENDDATA, EXC_MOD_PROXY, EXC_MOD_NONE}) {
        SCOPED_TRACE(iMod);
        const SPRC s = Segment(iMod);
        sk_buff* skb = reinterpret_cast<sk_buff*>(1);
        EXPECT_EQ(EXC_iPktModCbr(E(), &skb, &s), -1);
        EXPECT_EQ(skb, nullptr);
    }
    E()->ulNFA = EXC_NULL_ADDRESS;
    const SPRC s = Segment(EXC_MOD_SENDRST);
    sk_buff* skb = nullptr;
    EXPECT_EQ(EXC_iPktModCbr(E(), &skb, &s), -1);
    EXPECT_EQ(skb, nullptr);
}

TEST_F(TransmitTest, TheTwoTestSegmentsLeaveAsBuilt) {
    EXC_Server* ps = MacPortWithServer();
    ASSERT_EQ(EXC_send_reset(kCluster, EXC_htons(80), kClient, EXC_htons(kClientPort), ps), 0);
    ASSERT_EQ(EXC_test_send_tos(kNfa, kClient, kRouter), 0);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FRAME_EQ(sent[0].bytes, EXC_Packet()
                                       .Eth(kEth1Mac, kServerMac)
                                       .IPv4(kClient, kCluster)
                                       .Id(0xBEEF)
                                       .Ttl(32)
                                       .TCP(kClientPort, 80, EXC_TCP_RST)
                                       .Window(0)
                                       .Build());
    EXPECT_FRAME_EQ(sent[1].bytes, EXC_Packet()
                                       .Eth(kEth0Mac, kRouterMac)
                                       .IPv4(kNfa, kClient)
                                       .Id(0xDEAD)
                                       .Ttl(32)
                                       .TCP(0, 0, EXC_TCP_SYN)
                                       .Window(0)
                                       .Build());
    EXPECT_EQ(EXC_test_send_tos(kNfa, kClient, EXC_IpAddr(203, 0, 113, 9)), -1);
}

TEST_F(TransmitTest, TheBufferDumpShowsFieldsAndBytes) {
    sk_buff* skb = Packet(EXC_Packet().IPv4(kClient, kCluster).UDP(1, 2).Payload("ABC"));
    EXC_show_skbuff(skb);
    EXPECT_TRUE(lm_->LogText().empty());  // level 9 only
    DebugLevel(9);
    EXC_show_skbuff(skb);
    const std::string log = lm_->LogText();
    EXPECT_NE(log.find("------start print sk_buff--------\n"), std::string::npos);
    EXPECT_NE(log.find("--------end print sk_buff--------\n"), std::string::npos);
    // The storage from its head: 32 bytes of headroom, then the packet.
    EXPECT_NE(log.find("00032 45 00 00 1F "), std::string::npos);
    EXPECT_NE(log.find("01 00 02 00 0B "), std::string::npos);  // the UDP header
    EXPECT_NE(log.find("ABC\n"), std::string::npos);            // and the text column
    kfree_skb(skb);
}

}  // namespace
}  // namespace dp
