// Routing, fragmentation and the local-output hooks.
#include <gtest/gtest.h>

#include <string>

#include "KernelNetSupport.h"

namespace {

using kern::Ipv4;

// Configures devices from text and checks which routes, fragments and hook calls come out of them.
// A packet given to LocalOut is routed first, then walked through the registered local-out hooks,
// and is cut to the MTU before it reaches the capture. The callbacks are plain function pointers
// without a context argument, so they report through globals that a test clears before relying on
// them. Whoever ends up holding a buffer or a route reference must give it back, since NetTest's
// teardown expects an empty leak report.
TEST_F(NetTest, RoutesFollowPrimarySubnetsTheMachinesOwnAddressesAndTheGateway) {
    kern::ConfigureDevices(m_,
                           "eth0 10.0.0.1/24 10.0.0.9/24 label=eth0:1 172.16.0.1/16 sec;"
                           "eth1 192.168.1.1/24; eth2 10.0.0.129/25; eth3 flags=0 10.9.0.1/16; lo 10.1.0.1/16");
    const int eth1 = __dev_get_by_name("eth1")->ifindex;
    struct Row {
        const char* pszDesc;
        std::uint32_t ulDst, ulSrc;
        int iOif;
        int iReturn;
        const char* pszDev;
        std::uint32_t ulGateway, ulSource;
        unsigned short usType;
    };
    const Row rows[] = {
        {"an attached subnet", Ipv4(10, 0, 0, 2), 0, 0, 0, "eth0", Ipv4(10, 0, 0, 2), Ipv4(10, 0, 0, 1), RTN_UNICAST},
        {"the longest prefix wins", Ipv4(10, 0, 0, 200), 0, 0, 0, "eth2", Ipv4(10, 0, 0, 200), Ipv4(10, 0, 0, 129),
         RTN_UNICAST},
        {"the source given is kept", Ipv4(192, 168, 1, 7), Ipv4(10, 0, 0, 9), 0, 0, "eth1", Ipv4(192, 168, 1, 7),
         Ipv4(10, 0, 0, 9), RTN_UNICAST},
        {"a secondary's subnet is no route", Ipv4(172, 16, 0, 5), 0, 0, -ENETUNREACH, nullptr, 0, 0, 0},
        {"a device that is down is no route", Ipv4(10, 9, 0, 5), 0, 0, -ENETUNREACH, nullptr, 0, 0, 0},
        {"the loopback net is local", Ipv4(127, 0, 0, 5), 0, 0, 0, "lo", Ipv4(127, 0, 0, 5), Ipv4(127, 0, 0, 5),
         RTN_LOCAL},
        {"an own address goes through lo", Ipv4(10, 0, 0, 1), 0, 0, 0, "lo", Ipv4(10, 0, 0, 1), Ipv4(10, 0, 0, 1),
         RTN_LOCAL},
        {"an own secondary goes through lo", Ipv4(172, 16, 0, 1), 0, 0, 0, "lo", Ipv4(172, 16, 0, 1),
         Ipv4(172, 16, 0, 1), RTN_LOCAL},
        {"a subnet on lo is no way to a foreign target", Ipv4(10, 1, 0, 5), 0, 0, -ENETUNREACH, nullptr, 0, 0, 0},
        {"no default gateway", Ipv4(8, 8, 8, 8), 0, 0, -ENETUNREACH, nullptr, 0, 0, 0},
        {"a foreign source", Ipv4(10, 0, 0, 2), Ipv4(1, 2, 3, 4), 0, -EINVAL, nullptr, 0, 0, 0},
        {"bound to another device", Ipv4(10, 0, 0, 2), 0, eth1, -ENETUNREACH, nullptr, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        rt_key key{};
        key.dst = r.ulDst;
        key.src = r.ulSrc;
        key.oif = r.iOif;
        rtable* rt = nullptr;
        ASSERT_EQ(ip_route_output_key(&rt, &key), r.iReturn);
        // A failed lookup leaves no route to inspect and no reference to put back.
        if (r.iReturn != 0) continue;
        EXPECT_STREQ(rt->u.dst.dev->name, r.pszDev);
        EXPECT_EQ(rt->rt_gateway, r.ulGateway);
        EXPECT_EQ(rt->u.dst.ulGateway, r.ulGateway);
        EXPECT_EQ(rt->rt_src, r.ulSource);
        EXPECT_EQ(rt->rt_type, r.usType);
        EXPECT_EQ(rt->u.dst.output, &ip_output);
        ip_rt_put(rt);
    }
    kern::SetDefaultGateway(m_, Ipv4(192, 168, 1, 254));
    rt_key key{};
    key.dst = Ipv4(8, 8, 8, 8);
    rtable* rt = nullptr;
    ASSERT_EQ(ip_route_output_key(&rt, &key), 0);
    EXPECT_STREQ(rt->u.dst.dev->name, "eth1");
    EXPECT_EQ(rt->rt_gateway, Ipv4(192, 168, 1, 254));
    EXPECT_NE(m_.LeakReport().find("holds 1 reference"), std::string::npos);  // a route not given back shows
    ip_rt_put(rt);
}

TEST(KernelChecksumTest, AKnownHeaderSumsToItsChecksum) {
    // The checksum field (bytes 10 and 11) is zero here. The ten words add up to 0x2479C, the
    // carry folds to 0x479E, and the complement is 0xB861.
    const Bytes hdr = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                       0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    EXPECT_EQ(kern::InetChecksum(hdr.data(), hdr.size()), 0xB861);
    // An odd last byte counts as the high half of a word padded with zero: 0x0102 + 0x0300 =
    // 0x0402, complement 0xFBFD.
    Bytes odd = {0x01, 0x02, 0x03};
    EXPECT_EQ(kern::InetChecksum(odd.data(), odd.size()), static_cast<std::uint16_t>(~(0x0102 + 0x0300)));
}

std::vector<Bytes> g_out;
// Output callback for ip_fragment. It owns the buffer it is given, so it copies the bytes out
// before freeing; a buffer kept here would show up in the LiveBuffers check after the call.
int Collect(sk_buff* skb) {
    EXPECT_NE(skb->dst, nullptr);
    g_out.emplace_back(skb->data, skb->data + skb->len);
    kfree_skb(skb);
    return 0;
}

TEST_F(NetTest, FragmentsFitTheMtuAndCarryTheWholeDatagram) {
    kern::ConfigureDevices(m_, "eth0 10.0.0.1/24");
    net_device* eth0 = __dev_get_by_name("eth0");
    struct Row {
        const char* pszDesc;
        unsigned int uMtu;
        std::size_t payload;      // bytes behind the 20-byte header
        std::uint16_t usFrag;     // the original's flags and offset
        int iReturn;
        std::vector<unsigned int> vTotal, vOffset;  // per fragment; offsets in 8-byte units
        std::vector<bool> vMore;
    };
    // Each piece but the last carries the MTU less 20 header bytes, rounded down to a multiple of
    // 8, because offsets count 8-byte units. At MTU 576 that is 556, rounded to 552: totals of
    // 572, offsets 0, 69 and 138, and 1480 - 1104 = 376 bytes left for a last packet of 396. At
    // MTU 500 the pieces hold 480 bytes, so an original at offset 100 continues at 160, and its
    // own more flag stays set on the last piece too. MTU 27 leaves 7 bytes, which round down to
    // none.
    const Row rows[] = {
        {"fits: one fragment", 1500, 1480, 0, 0, {1500}, {0}, {false}},
        {"one byte over", 1500, 1481, 0, 0, {1500, 21}, {0, 185}, {true, false}},
        {"three pieces, the last shorter", 576, 1480, 0, 0, {572, 572, 396}, {0, 69, 138}, {true, true, false}},
        {"DF is not consulted", 576, 600, 0x4000, 0, {572, 68}, {0, 69}, {true, false}},
        {"a fragment's fragments keep its offset and more flag", 500, 800, 0x2000 | 100, 0, {500, 340},
         {100, 160}, {true, true}},
        {"no room for 8 bytes", 27, 100, 0, -EMSGSIZE, {}, {}, {}},
    };
    rt_key key{};
    key.dst = Ipv4(10, 0, 0, 2);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        g_out.clear();
        eth0->mtu = r.uMtu;
        // Ipv4Packet adds no transport header for this protocol number, so the datagram is exactly
        // 20 + payload bytes.
        const Bytes ip = Ipv4Packet(Ipv4(10, 0, 0, 1), Ipv4(10, 0, 0, 2), 0xFD, r.payload, 0x1234, r.usFrag);
        sk_buff* skb = BufferOf(eth0, ip);
        rtable* rt = nullptr;
        ASSERT_EQ(ip_route_output_key(&rt, &key), 0);
        // The buffer takes over the reference from the lookup, which is why no ip_rt_put follows;
        // it has to go when the original is consumed, on the -EMSGSIZE row as well.
        skb->dst = &rt->u.dst;
        EXPECT_EQ(ip_fragment(skb, &Collect), r.iReturn);
        EXPECT_EQ(kern::LiveBuffers(), 0u);  // the original is consumed
        ASSERT_EQ(g_out.size(), r.vTotal.size());
        Bytes data;
        for (std::size_t i = 0; i < g_out.size(); ++i) {
            const Bytes& f = g_out[i];
            SCOPED_TRACE("fragment " + std::to_string(i));
            EXPECT_LE(f.size(), r.uMtu);
            EXPECT_EQ(kern::LoadBe16(f.data(), 2), r.vTotal[i]);
            EXPECT_EQ(f.size(), r.vTotal[i]);
            EXPECT_EQ(kern::LoadBe16(f.data(), 4), 0x1234);
            // The low 13 bits are the offset, 0x2000 is the more-fragments flag and 0x4000 is DF,
            // which is copied to the pieces unchanged.
            EXPECT_EQ(kern::LoadBe16(f.data(), 6) & 0x1FFF, r.vOffset[i]);
            EXPECT_EQ((kern::LoadBe16(f.data(), 6) & 0x2000) != 0, r.vMore[i]);
            EXPECT_EQ(kern::LoadBe16(f.data(), 6) & 0x4000, r.usFrag & 0x4000);
            EXPECT_TRUE(IpHeaderChecksumOk(f.data()));
            EXPECT_EQ(std::memcmp(f.data() + 8, ip.data() + 8, 2), 0);  // TTL and protocol
            // Payloads are joined in the order the callback saw them, so the comparison below also
            // fails on pieces sent out of order, overlapping or with gaps.
            data.insert(data.end(), f.begin() + 20, f.end());
        }
        if (!g_out.empty()) {
            EXPECT_EQ(data, Bytes(ip.begin() + 20, ip.end()));
        }
    }
}

// Ids of the hooks in the order they ran; the hooks append and never clear, so tests that send
// twice reset it between the sends.
std::vector<int> g_order;
int g_iVerdict = NF_ACCEPT;
sk_buff* g_pStolen = nullptr;
// The id is a template argument because a hook function receives no data of its own; every
// instantiation is a separate function to register. All of them check the buffer they see and
// accept it, except Hook<1>, which returns g_iVerdict.
template <int Id>
unsigned int Hook(unsigned int hooknum, sk_buff** pskb, const net_device* in, const net_device* out,
                  int (*okfn)(sk_buff*)) {
    g_order.push_back(Id);
    sk_buff* skb = *pskb;
    EXPECT_EQ(hooknum, static_cast<unsigned int>(NF_IP_LOCAL_OUT));
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(out, skb->dev);
    EXPECT_NE(okfn, nullptr);
    EXPECT_NE(skb->dst, nullptr);  // the kernel's route
    EXPECT_EQ(skb->dst->dev, out);
    EXPECT_EQ(skb->data_len, 0u);  // linear
    EXPECT_EQ(skb->nh.raw, skb->data);
    const Bytes ip(skb->data, skb->data + skb->len);
    EXPECT_TRUE(IpHeaderChecksumOk(ip.data()));
    EXPECT_TRUE(TransportChecksumOk(ip));
    if (Id != 1) return NF_ACCEPT;
    // A stolen buffer is no longer the kernel's to free, so its pointer is kept for the test to
    // release.
    if (g_iVerdict == static_cast<int>(NF_STOLEN)) g_pStolen = skb;
    return static_cast<unsigned int>(g_iVerdict);
}

class HookTest : public NetTest {
protected:
    void SetUp() override {
        kern::ConfigureDevices(m_, "eth0 10.0.0.1/24");
        kern::SetNeighbour(m_, __dev_get_by_name("eth0"), Ipv4(10, 0, 0, 2), std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 2});
        g_order.clear();
        g_iVerdict = NF_ACCEPT;
    }
    void TearDown() override {
        // A null hook marks a slot that was never used. Unregistering a hook that is not
        // registered aborts, so such slots must be skipped.
        for (nf_hook_ops& o : ops_)
            if (o.hook != nullptr) nf_unregister_hook(&o);
        NetTest::TearDown();
    }
    void Register(int i, nf_hookfn* fn, int priority, int hooknum = NF_IP_LOCAL_OUT) {
        ops_[i] = nf_hook_ops{{}, fn, PF_INET, hooknum, priority};
        ASSERT_EQ(nf_register_hook(&ops_[i]), 0);
    }
    nf_hook_ops ops_[5] = {};
    // 52 bytes: 20 of IP header, 20 of TCP header and 12 of data. The TCP checksum is left at zero
    // for local output to fill in.
    const Bytes tcp_ = Ipv4Packet(Ipv4(10, 0, 0, 1), Ipv4(10, 0, 0, 2), 6, 12, 7);
};

TEST_F(HookTest, HooksRunInPriorityOrderOnRoutedLinearBuffersWithCompleteChecksums) {
    Register(0, &Hook<10>, 10);
    Register(1, &Hook<2>, -5);
    Register(2, &Hook<3>, 0);
    Register(3, &Hook<4>, 0);  // equal priority: after the earlier one
    // Its priority is the lowest number of the five, so it would run first if hook points shared
    // one list; its id must be absent from g_order.
    Register(4, &Hook<5>, -100, NF_IP_POST_ROUTING);
    EXPECT_EQ(kern::LocalOut(m_, tcp_), static_cast<int>(NF_ACCEPT));
    EXPECT_EQ(g_order, (std::vector<int>{2, 3, 4, 10}));
    const auto sent = kern::Capture(m_).Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(MacAt(sent[0].bytes.data()), (Mac{2, 0, 0, 0, 0, 2}));
    const Bytes ip(sent[0].bytes.begin() + 14, sent[0].bytes.end());
    // Only the transport checksum may differ from what was handed in. It is taken from the sent
    // packet because Hook has already verified it, and all other bytes must match.
    EXPECT_EQ(ip, WithTransportChecksumOf(tcp_, ip));
}

TEST_F(HookTest, AVerdictOtherThanAcceptEndsTheWalk) {
    struct Row {
        const char* pszDesc;
        unsigned int uVerdict;
        std::vector<int> vOrder;
        std::size_t nSent;
    };
    const Row rows[] = {
        {"accept: the next hook, then the wire", NF_ACCEPT, {1, 2}, 1},
        {"drop: the kernel frees it", NF_DROP, {1}, 0},
        {"stolen: the hook owns it", NF_STOLEN, {1}, 0},
    };
    Register(0, &Hook<1>, -1);
    Register(1, &Hook<2>, 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        g_order.clear();
        g_pStolen = nullptr;
        g_iVerdict = static_cast<int>(r.uVerdict);
        EXPECT_EQ(kern::LocalOut(m_, tcp_), static_cast<int>(r.uVerdict));
        EXPECT_EQ(g_order, r.vOrder);
        EXPECT_EQ(kern::Capture(m_).Take().size(), r.nSent);
        // After a steal the one live buffer is the hook's. Freeing it below also lets go of the
        // route it holds, which teardown would otherwise report.
        EXPECT_EQ(kern::LiveBuffers(), g_pStolen != nullptr ? 1u : 0u);
        if (g_pStolen != nullptr) kfree_skb(g_pStolen);
    }
}

TEST_F(HookTest, RegistrationCanFailAndOnlyRegisteredHooksAreUnregistered) {
    kern::FailNextNfRegister(m_, -ENOMEM);
    // Kept out of ops_, since the fixture's teardown would try to unregister this entry even after
    // its registration had failed.
    nf_hook_ops ops{{}, &Hook<1>, PF_INET, NF_IP_LOCAL_OUT, 0};
    EXPECT_EQ(nf_register_hook(&ops), -ENOMEM);
    EXPECT_EQ(kern::NfHooksRegistered(m_), 0u);
    EXPECT_EQ(kern::LocalOut(m_, tcp_), static_cast<int>(NF_ACCEPT));
    EXPECT_TRUE(g_order.empty());
    EXPECT_EQ(kern::NfUnregisterCalls(m_), 0);
    // The death test's statement runs in a child process, so this call does not add to the
    // parent's count, which is still 1 at the end.
    EXPECT_DEATH(nf_unregister_hook(&ops), "is not registered");
    EXPECT_EQ(nf_register_hook(&ops), 0);  // the failure was for one call
    nf_unregister_hook(&ops);
    EXPECT_EQ(kern::NfUnregisterCalls(m_), 1);
    kern::Capture(m_).Clear();
}

TEST_F(HookTest, LocalOutputPastTheMtuIsFragmentedAndWithoutARouteFails) {
    Register(0, &Hook<1>, 0);
    __dev_get_by_name("eth0")->mtu = 1500;
    // 20 + 8 + 1473 = 1501 bytes, one over the MTU. The hook still sees the packet whole, as its
    // transport checksum test needs; the wire gets 1500 and 21 bytes, each behind a 14-byte
    // Ethernet header.
    EXPECT_EQ(kern::LocalOut(m_, Ipv4Packet(Ipv4(10, 0, 0, 1), Ipv4(10, 0, 0, 2), 17, 1473)), static_cast<int>(NF_ACCEPT));
    const auto sent = kern::Capture(m_).Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 14u + 1500u);
    EXPECT_EQ(sent[1].bytes.size(), 14u + 21u);
    g_order.clear();
    // No gateway is set, so routing fails before the hooks are walked.
    EXPECT_EQ(kern::LocalOut(m_, Ipv4Packet(Ipv4(10, 0, 0, 1), Ipv4(8, 8, 8, 8), 17, 4)), -ENETUNREACH);
    EXPECT_TRUE(g_order.empty());
}

}  // namespace
