// The live machine's host stack on the virtual clock: echo requests to the
// machine's own addresses are answered through the local output, byte for
// byte; every other packet is dropped and counted; off, the kernel's IPv4
// handler only records.
#include <gtest/gtest.h>

#include <functional>

#include "KernelNetSupport.h"

namespace {

using kern::Ipv4;

constexpr Mac kOurs = {0x02, 0, 0, 0, 2, 2};
constexpr Mac kPeer = {0x02, 0, 0, 0, 2, 1};
const std::uint32_t kOurIp = Ipv4(192, 0, 2, 2);
const std::uint32_t kPeerIp = Ipv4(192, 0, 2, 1);

int g_hooked = 0;
unsigned int CountOutput(unsigned int, sk_buff**, const net_device*, const net_device*, int (*)(sk_buff*)) {
    ++g_hooked;
    return NF_ACCEPT;
}

class HostStackTest : public NetTest {
protected:
    void SetUp() override {
        kern::ConfigureDevices(m_, "eth0 mac=02:00:00:00:02:02 192.0.2.2/24");
        eth0_ = __dev_get_by_name("eth0");
        kern::SetNeighbour(m_, eth0_, kPeerIp, kPeer);
        kern::EnableHostStack(m_);
        g_hooked = 0;
        ASSERT_EQ(nf_register_hook(&hook_), 0);
    }
    void TearDown() override {
        nf_unregister_hook(&hook_);
        NetTest::TearDown();
    }
    // What the machine sent for one frame in.
    std::vector<kern::Frame> Exchange(const Mac& dst, const Bytes& ip) {
        kern::InjectFrame(eth0_, EthFrame(dst, kPeer, ETH_P_IP, ip));
        kern::RunBacklog(m_);
        return kern::Capture(m_).Take();
    }

    net_device* eth0_ = nullptr;
    nf_hook_ops hook_{{}, &CountOutput, PF_INET, NF_IP_LOCAL_OUT, 0};
};

// The reply a host gives: addresses swapped, type 0, the rest of the
// message as it came, a fresh header without options; the id is the
// sender's choice and taken from what was sent.
Bytes ReplyTo(const Bytes& echo, std::uint8_t tos, const Bytes& got) {
    Bytes msg = echo;
    msg[0] = 0;
    kern::StoreBe16(msg.data(), 2, 0);
    kern::StoreBe16(msg.data(), 2, static_cast<std::uint16_t>(~RefSum(msg.data(), msg.size())));
    Bytes ip = Ipv4With(kOurIp, kPeerIp, 1, msg, 0, tos);
    if (got.size() >= 14 + 6) {
        ip[4] = got[14 + 4];
        ip[5] = got[14 + 5];
        kern::StoreBe16(ip.data(), 10, 0);
        kern::StoreBe16(ip.data(), 10, static_cast<std::uint16_t>(~RefSum(ip.data(), 20)));
    }
    return EthFrame(kPeer, kOurs, ETH_P_IP, ip);
}

TEST_F(HostStackTest, EchoRequestsToOwnAddressesAreAnsweredAndTheRestDropped) {
    const Bytes echo = IcmpEcho(8, 0x1234, 7, 56);
    using Edit = std::function<void(Bytes&)>;
    auto resum = [](Bytes& p) {
        kern::StoreBe16(p.data(), 10, 0);
        kern::StoreBe16(p.data(), 10, static_cast<std::uint16_t>(~RefSum(p.data(), (p[0] & 15u) * 4u)));
    };
    struct Row {
        const char* pszDesc;
        Mac dst;
        Bytes ip;
        Edit edit;
        bool bReply;
    };
    const Row rows[] = {
        {"an echo request to the machine", kOurs, Ipv4With(kPeerIp, kOurIp, 1, echo), {}, true},
        {"options are not echoed", kOurs, Ipv4With(kPeerIp, kOurIp, 1, echo, 2, 0x10), {}, true},
        {"padding behind the total length is not echoed", kOurs, Ipv4With(kPeerIp, kOurIp, 1, echo),
         [](Bytes& p) { p.insert(p.end(), 6, 0xEE); }, true},
        {"a bad header checksum", kOurs, Ipv4With(kPeerIp, kOurIp, 1, echo), [](Bytes& p) { p[10] ^= 1; }, false},
        {"a bad message checksum", kOurs, Ipv4With(kPeerIp, kOurIp, 1, echo), [](Bytes& p) { p[20 + 8] ^= 1; }, false},
        {"a message shorter than its header", kOurs, Ipv4With(kPeerIp, kOurIp, 1, Bytes{8, 0, 0xF7, 0xFF}), {}, false},
        {"a total length past the frame", kOurs, Ipv4With(kPeerIp, kOurIp, 1, echo),
         [&](Bytes& p) {
             kern::StoreBe16(p.data(), 2, static_cast<std::uint16_t>(p.size() + 1));
             resum(p);
         },
         false},
        {"a header length below 20", kOurs, Ipv4With(kPeerIp, kOurIp, 1, echo),
         [&](Bytes& p) {
             p[0] = 0x44;
             resum(p);
         },
         false},
        {"version 6", kOurs, Ipv4With(kPeerIp, kOurIp, 1, echo),
         [&](Bytes& p) {
             p[0] = 0x65;
             resum(p);
         },
         false},
        {"a first fragment", kOurs, Ipv4With(kPeerIp, kOurIp, 1, echo),
         [&](Bytes& p) {
             kern::StoreBe16(p.data(), 6, 0x2000);
             resum(p);
         },
         false},
        {"an echo reply", kOurs, Ipv4With(kPeerIp, kOurIp, 1, IcmpEcho(0, 1, 1, 8)), {}, false},
        {"another host's address", kOurs, Ipv4With(kPeerIp, Ipv4(192, 0, 2, 9), 1, echo), {}, false},
        {"another host's hardware address", Mac{0x02, 9, 9, 9, 9, 9}, Ipv4With(kPeerIp, kOurIp, 1, echo), {}, false},
        {"the subnet broadcast", kBroadcastMac, Ipv4With(kPeerIp, Ipv4(192, 0, 2, 255), 1, echo), {}, false},
        {"from the subnet broadcast", kOurs, Ipv4With(Ipv4(192, 0, 2, 255), kOurIp, 1, echo), {}, false},
        {"from a multicast address", kOurs, Ipv4With(Ipv4(224, 0, 0, 1), kOurIp, 1, echo), {}, false},
        {"from 0.0.0.0", kOurs, Ipv4With(0, kOurIp, 1, echo), {}, false},
        {"to 127.0.0.1 from the wire", kOurs, Ipv4With(kPeerIp, Ipv4(127, 0, 0, 1), 1, echo), {}, false},
        {"UDP to the machine", kOurs, Ipv4Packet(kPeerIp, kOurIp, 17, 8), {}, false},
        {"TCP to the machine", kOurs, Ipv4Packet(kPeerIp, kOurIp, 6, 0), {}, false},
        {"an IPv4 header cut short", kOurs, Ipv4With(kPeerIp, kOurIp, 1, echo), [](Bytes& p) { p.resize(19); },
         false},
    };
    std::uint64_t replies = 0, dropped = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        Bytes ip = r.ip;
        if (r.edit) r.edit(ip);
        const int hookedBefore = g_hooked;
        const auto sent = Exchange(r.dst, ip);
        (r.bReply ? replies : dropped) += 1;
        EXPECT_EQ(kern::HostStackStats(m_).ullEchoReplies, replies);
        EXPECT_EQ(kern::HostStackStats(m_).ullDropped, dropped);
        if (!r.bReply) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        EXPECT_EQ(g_hooked, hookedBefore + 1);  // through the local output
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].strDev, "eth0");
        EXPECT_EQ(sent[0].bytes, ReplyTo(echo, ip[1], sent[0].bytes));
        const Bytes replyIp(sent[0].bytes.begin() + 14, sent[0].bytes.end());
        EXPECT_TRUE(IpHeaderChecksumOk(replyIp.data()));
        EXPECT_EQ(RefSum(replyIp.data() + 20, replyIp.size() - 20), 0xFFFF);
    }
    EXPECT_EQ(kern::KernelIpReceived(m_).size(), std::size(rows));  // the recorder still sees them all
}

TEST_F(HostStackTest, OffTheKernelsHandlerOnlyRecords) {
    kern::EnableHostStack(m_, false);
    EXPECT_TRUE(Exchange(kOurs, Ipv4With(kPeerIp, kOurIp, 1, IcmpEcho(8, 1, 1, 8))).empty());
    EXPECT_EQ(kern::KernelIpReceived(m_).size(), 1u);
    EXPECT_EQ(kern::HostStackStats(m_).ullDropped, 0u);
}

TEST_F(HostStackTest, AnEchoToAnUnresolvedPeerWaitsForItsAddress) {
    const std::uint32_t far = Ipv4(192, 0, 2, 77);
    const Mac farMac = {0x02, 0, 0, 0, 2, 77};
    const Bytes echo = IcmpEcho(8, 9, 9, 0);
    kern::InjectFrame(eth0_, EthFrame(kOurs, farMac, ETH_P_IP, Ipv4With(far, kOurIp, 1, echo)));
    kern::RunBacklog(m_);
    auto sent = kern::Capture(m_).Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(kern::LoadBe16(sent[0].bytes.data(), 12), ETH_P_ARP);  // who has 192.0.2.77?
    Bytes arp(28);
    kern::StoreBe16(arp.data(), 0, ARPHRD_ETHER);
    kern::StoreBe16(arp.data(), 2, ETH_P_IP);
    arp[4] = 6;
    arp[5] = 4;
    kern::StoreBe16(arp.data(), 6, ARPOP_REPLY);
    std::memcpy(arp.data() + 8, farMac.data(), 6);
    kern::StoreRaw32(arp.data(), 14, far);
    std::memcpy(arp.data() + 18, kOurs.data(), 6);
    kern::StoreRaw32(arp.data(), 24, kOurIp);
    kern::InjectFrame(eth0_, EthFrame(kOurs, farMac, ETH_P_ARP, arp));
    kern::RunBacklog(m_);
    sent = kern::Capture(m_).Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(MacAt(sent[0].bytes.data()), farMac);
    EXPECT_EQ(kern::LoadRaw32(sent[0].bytes.data(), 14 + 16), far);
    EXPECT_EQ(sent[0].bytes[14 + 20], 0);  // the echo reply
}

}  // namespace
