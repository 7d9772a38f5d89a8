// Frames on the wire: the virtual switch and loopback only queue, ARP
// frames as sent byte by byte, the kernel's ARP answers, and two machines
// resolving each other over the switch.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <functional>
#include <set>
#include <string>

#include "KernelNetSupport.h"

namespace {

using kern::Htons;
using kern::Ipv4;

constexpr std::uint16_t kType = 0x88B5;
std::vector<std::string> g_got;  // the machines a handler ran on

int Count(sk_buff* skb, net_device*, packet_type*) {
    g_got.push_back(kern::Current()->strName);
    kfree_skb(skb);
    return 0;
}

// Machines with one device each on a switch, and a counting handler.
class WireTest : public NetTest {
protected:
    kern::Machine& Add(const char* name, const char* ip) {
        auto& m = *vMachines_.emplace_back(std::make_unique<kern::Machine>(name, &clock_));
        kern::ConfigureDevices(m, std::string("eth0 ") + ip);
        sw_.Attach(kern::FindDevice(m, "eth0"));
        net_.Add(m);
        kern::MachineScope s(m);
        dev_add_pack(&vCounters_.emplace_back(packet_type{Htons(kType), nullptr, &Count, nullptr, nullptr}));
        return m;
    }
    void Send(kern::Machine& from, const Mac& dst) {
        kern::MachineScope s(from);
        net_device* dev = kern::FindDevice(from, "eth0");
        const Bytes f = EthFrame(dst, MacOf(dev), kType, Bytes(46, 1));
        sk_buff* skb = BufferOf(dev, f);
        EXPECT_EQ(dev_queue_xmit(skb), 0);
    }
    void TearDown() override {
        for (auto& m : vMachines_) EXPECT_EQ(m->LeakReport(), "");
        NetTest::TearDown();
    }

    kern::VirtualSwitch sw_;
    kern::Network net_;
    std::vector<std::unique_ptr<kern::Machine>> vMachines_;
    std::deque<packet_type> vCounters_;

    void SetUp() override {
        net_.Add(sw_);
        g_got.clear();
    }
};

TEST_F(WireTest, ASendOnlyQueuesAndTheWireDelivers) {
    kern::Machine& a = Add("a", "10.0.0.1/24");
    Add("b", "10.0.0.2/24");
    Send(a, kBroadcastMac);
    EXPECT_TRUE(g_got.empty());  // nothing ran in the sender's thread
    EXPECT_EQ(sw_.Pending(), 1u);
    EXPECT_EQ(net_.RunUntilIdle(), 2u);  // one frame moved, one processed
    EXPECT_EQ(g_got, std::vector<std::string>{"b"});
    ASSERT_EQ(sw_.Sent().size(), 1u);
    EXPECT_EQ(sw_.Sent()[0].strDev, "eth0");
    EXPECT_EQ(sw_.Sent()[0].bytes.size(), 60u);
}

TEST_F(WireTest, TheSwitchLearnsWhereAddressesAreOrFloods) {
    kern::Machine& a = Add("a", "10.0.0.1/24");
    kern::Machine& b = Add("b", "10.0.0.2/24");
    kern::Machine& c = Add("c", "10.0.0.3/24");
    const Mac macA = MacOf(kern::FindDevice(a, "eth0")), macB = MacOf(kern::FindDevice(b, "eth0"));
    const Mac unknown = {0x02, 0x77, 0, 0, 0, 1};
    struct Row {
        const char* pszDesc;
        kern::Machine* pFrom;
        Mac dst;
        std::set<std::string> want;
    };
    const Row rows[] = {
        {"broadcast reaches all but the sender", &a, kBroadcastMac, {"b", "c"}},
        {"a learned address gets its port only", &b, macA, {"a"}},
        {"an unknown address is flooded", &a, unknown, {"b", "c"}},
        {"every sender is learned", &c, macB, {"b"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        g_got.clear();
        Send(*r.pFrom, r.dst);
        net_.RunUntilIdle();
        EXPECT_EQ(std::set<std::string>(g_got.begin(), g_got.end()), r.want);
        EXPECT_EQ(g_got.size(), r.want.size());
    }
}

TEST_F(WireTest, AFloodingSwitchSendsEveryFrameToEveryOtherPort) {
    kern::VirtualSwitch hub(kern::VirtualSwitch::Mode::Flooding);
    kern::Machine& a = Add("a", "10.0.0.1/24");
    kern::Machine& b = Add("b", "10.0.0.2/24");
    Add("c", "10.0.0.3/24");
    for (auto& m : vMachines_) hub.Attach(kern::FindDevice(*m, "eth0"));
    net_.Add(hub);
    Send(a, kBroadcastMac);
    net_.RunUntilIdle();
    g_got.clear();
    Send(b, MacOf(kern::FindDevice(a, "eth0")));
    net_.RunUntilIdle();
    EXPECT_EQ(std::set<std::string>(g_got.begin(), g_got.end()), (std::set<std::string>{"a", "c"}));
}

TEST_F(NetTest, LoopbackQueuesOnTheMachinesOwnBacklog) {
    kern::ConfigureDevices(m_, "eth0 10.0.0.1/24");
    const Bytes ip = Ipv4Packet(Ipv4(10, 0, 0, 1), Ipv4(10, 0, 0, 1), 17, 8);
    EXPECT_EQ(kern::LocalOut(m_, ip), static_cast<int>(NF_ACCEPT));
    EXPECT_TRUE(kern::KernelIpReceived(m_).empty());
    EXPECT_EQ(kern::RunBacklog(m_), 1u);
    const auto got = kern::KernelIpReceived(m_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].strDev, "lo");
    EXPECT_EQ(got[0].ucPktType, PACKET_HOST);
    EXPECT_EQ(got[0].bytes, WithTransportChecksumOf(ip, got[0].bytes));
    EXPECT_EQ(kern::Capture(m_).Count(), 0u);
}

TEST_F(NetTest, ArpSendBuildsTheStandardFrame) {
    kern::ConfigureDevices(m_, "eth0 mac=02:00:00:00:00:01 10.0.0.1/24; eth1 noarp");
    net_device* eth0 = __dev_get_by_name("eth0");
    const unsigned char peer[6] = {0x02, 0, 0, 0, 0, 0x07}, other[6] = {0x02, 0xAA, 0, 0, 0, 0x01};
    struct Row {
        const char* pszDesc;
        int iOp;
        std::uint32_t ulDest, ulSrc;
        const unsigned char *pDestHw, *pSrcHw, *pTargetHw;
        Bytes want;
    };
    const Row rows[] = {
        {"a request: broadcast, the device's own address, no target",
         ARPOP_REQUEST, Ipv4(10, 0, 0, 2), Ipv4(10, 0, 0, 1), nullptr, nullptr, nullptr,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x06,  // link header
          0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01,                          // Ethernet, IPv4, 6, 4, request
          0x02, 0, 0, 0, 0, 0x01, 10, 0, 0, 1,                                     // sender
          0, 0, 0, 0, 0, 0, 10, 0, 0, 2}},                                         // target
        {"a reply with every address given",
         ARPOP_REPLY, Ipv4(10, 0, 0, 7), Ipv4(10, 0, 0, 1), peer, other, peer,
         {0x02, 0, 0, 0, 0, 0x07, 0x02, 0xAA, 0, 0, 0, 0x01, 0x08, 0x06,
          0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02,
          0x02, 0xAA, 0, 0, 0, 0x01, 10, 0, 0, 1,
          0x02, 0, 0, 0, 0, 0x07, 10, 0, 0, 7}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        arp_send(r.iOp, ETH_P_ARP, r.ulDest, eth0, r.ulSrc, r.pDestHw, r.pSrcHw, r.pTargetHw);
        const auto sent = kern::Capture(m_).Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].strDev, "eth0");
        EXPECT_EQ(sent[0].bytes, r.want);
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, Ipv4(10, 0, 0, 2), __dev_get_by_name("eth1"), 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(kern::Capture(m_).Count(), 0u);
}

Bytes ArpBody(int op, const Mac& sha, std::uint32_t sip, std::uint32_t tip, std::uint16_t proto = ETH_P_IP,
              std::uint8_t hln = 6, std::uint8_t pln = 4) {
    Bytes a(28);
    kern::StoreBe16(a.data(), 0, ARPHRD_ETHER);
    kern::StoreBe16(a.data(), 2, proto);
    a[4] = hln;
    a[5] = pln;
    kern::StoreBe16(a.data(), 6, static_cast<std::uint16_t>(op));
    std::memcpy(a.data() + 8, sha.data(), 6);
    kern::StoreRaw32(a.data(), 14, sip);
    kern::StoreRaw32(a.data(), 24, tip);
    return a;
}

TEST_F(NetTest, TheKernelsArpHandlerAnswersForTheMachinesOwnAddressesOnly) {
    kern::ConfigureDevices(m_, "eth0 mac=02:00:00:00:00:01 10.0.0.1/24 10.0.0.9/24 label=eth0:1");
    net_device* eth0 = __dev_get_by_name("eth0");
    const Mac peer = {0x02, 0, 0, 0, 0, 0x07};
    const std::uint32_t own = Ipv4(10, 0, 0, 1), sec = Ipv4(10, 0, 0, 9);
    // Each row's sender has an address of its own, so rows do not share neighbours.
    struct Row {
        const char* pszDesc;
        std::function<Bytes(std::uint32_t sender)> body;
        std::uint32_t ulAnsweredFor;  // 0: no reply
        bool bLearned;
    };
    const Row rows[] = {
        {"another host's address", [&](std::uint32_t s) { return ArpBody(ARPOP_REQUEST, peer, s, Ipv4(10, 0, 0, 99)); },
         0, false},
        {"a reply to the machine", [&](std::uint32_t s) { return ArpBody(ARPOP_REPLY, peer, s, own); }, 0, true},
        {"truncated",
         [&](std::uint32_t s) {
             Bytes b = ArpBody(ARPOP_REQUEST, peer, s, own);
             b.pop_back();
             return b;
         },
         0, false},
        {"protocol 0x86DD", [&](std::uint32_t s) { return ArpBody(ARPOP_REQUEST, peer, s, own, 0x86DD); }, 0, false},
        {"hardware length 8", [&](std::uint32_t s) { return ArpBody(ARPOP_REQUEST, peer, s, own, ETH_P_IP, 8); }, 0,
         false},
        {"protocol length 16", [&](std::uint32_t s) { return ArpBody(ARPOP_REQUEST, peer, s, own, ETH_P_IP, 6, 16); },
         0, false},
        {"a gratuitous request", [&](std::uint32_t s) { return ArpBody(ARPOP_REQUEST, peer, s, s); }, 0, false},
        {"a secondary address", [&](std::uint32_t s) { return ArpBody(ARPOP_REQUEST, peer, s, sec); }, sec, true},
        {"the primary address", [&](std::uint32_t s) { return ArpBody(ARPOP_REQUEST, peer, s, own); }, own, true},
    };
    std::size_t n = 0;
    std::uint8_t last = 20;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        const std::uint32_t them = Ipv4(10, 0, 0, ++last);
        kern::InjectFrame(eth0, EthFrame(kBroadcastMac, peer, ETH_P_ARP, r.body(them)));
        kern::RunBacklog(m_);
        EXPECT_EQ(kern::KernelArpReceived(m_).size(), ++n);
        const auto sent = kern::Capture(m_).Take();
        Mac mac{};
        EXPECT_EQ(kern::LookupNeighbour(m_, them, mac.data()), r.bLearned);
        if (r.ulAnsweredFor == 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        EXPECT_EQ(mac, peer);
        ASSERT_EQ(sent.size(), 1u);
        Bytes reply = ArpBody(ARPOP_REPLY, MacOf(eth0), r.ulAnsweredFor, them);
        std::memcpy(reply.data() + 18, peer.data(), 6);
        EXPECT_EQ(sent[0].bytes, EthFrame(peer, MacOf(eth0), ETH_P_ARP, reply));
    }
    // A sender claiming the machine's own address is not believed.
    kern::InjectFrame(eth0, EthFrame(kBroadcastMac, peer, ETH_P_ARP, ArpBody(ARPOP_REPLY, peer, own, own)));
    kern::RunBacklog(m_);
    Mac mac{};
    EXPECT_FALSE(kern::LookupNeighbour(m_, own, mac.data()));
}

TEST_F(WireTest, TwoMachinesResolveEachOtherAndTheHeldPacketsFollow) {
    kern::Machine& a = Add("a", "10.0.0.1/24");
    kern::Machine& b = Add("b", "10.0.0.2/24");
    const std::uint32_t ipA = Ipv4(10, 0, 0, 1), ipB = Ipv4(10, 0, 0, 2);
    for (std::uint16_t id = 0; id < 5; ++id)
        EXPECT_EQ(kern::LocalOut(a, Ipv4Packet(ipA, ipB, 17, 10, id)), static_cast<int>(NF_ACCEPT));
    const auto asked = sw_.Sent();
    ASSERT_EQ(asked.size(), 1u);  // one request while the address is unknown
    EXPECT_EQ(kern::LoadBe16(asked[0].bytes.data(), 12), ETH_P_ARP);
    EXPECT_EQ(MacAt(asked[0].bytes.data()), kBroadcastMac);

    net_.RunUntilIdle();
    const auto got = kern::KernelIpReceived(b);
    ASSERT_EQ(got.size(), 3u);  // a few are held; the oldest gave way
    for (std::uint16_t i = 0; i < 3; ++i) {
        const Bytes sent = Ipv4Packet(ipA, ipB, 17, 10, static_cast<std::uint16_t>(i + 2));
        EXPECT_EQ(got[i].bytes, WithTransportChecksumOf(sent, got[i].bytes));
        EXPECT_TRUE(TransportChecksumOk(got[i].bytes));
        EXPECT_EQ(got[i].ucPktType, PACKET_HOST);
    }
    Mac mac{};
    ASSERT_TRUE(kern::LookupNeighbour(a, ipB, mac.data()));
    EXPECT_EQ(mac, MacOf(kern::FindDevice(b, "eth0")));
    ASSERT_TRUE(kern::LookupNeighbour(b, ipA, mac.data()));  // learned from the request
    EXPECT_EQ(mac, MacOf(kern::FindDevice(a, "eth0")));

    const std::size_t before = sw_.Sent().size();
    EXPECT_EQ(kern::LocalOut(b, Ipv4Packet(ipB, ipA, 17, 10, 9)), static_cast<int>(NF_ACCEPT));
    net_.RunUntilIdle();
    EXPECT_EQ(sw_.Sent().size(), before + 1);  // no further ARP
    EXPECT_EQ(kern::KernelIpReceived(a).size(), 1u);
}

}  // namespace
