// Devices from a description, the device list and address lists as the
// module walks them, link headers, and what a received frame's header says.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "KernelNetSupport.h"

namespace {

using kern::Ipv4;

struct AddrRow {
    std::string strDev;
    std::uint32_t ulLocal, ulMask, ulBroadcast;
    std::string strLabel;
    bool bSecondary;
    auto Tie() const { return std::tie(strDev, ulLocal, ulMask, ulBroadcast, strLabel, bSecondary); }
    bool operator==(const AddrRow& o) const { return Tie() == o.Tie(); }
};

void PrintTo(const AddrRow& r, std::ostream* os) {
    *os << r.strDev << " " << std::hex << kern::Ntohl(r.ulLocal) << "/" << kern::Ntohl(r.ulMask) << " bc "
        << kern::Ntohl(r.ulBroadcast) << " " << r.strLabel << (r.bSecondary ? " sec" : "");
}

// What the module sees: the list in order, each device's addresses in order.
std::vector<AddrRow> Walk(std::vector<std::string>* names) {
    std::vector<AddrRow> rows;
    read_lock(&dev_base_lock);
    read_lock(&inetdev_lock);
    for (net_device* d = dev_base; d != nullptr; d = d->next) {
        names->push_back(d->name);
        if (in_device* in = __in_dev_get(d))
            for (in_ifaddr* a = in->ifa_list; a != nullptr; a = a->ifa_next)
                rows.push_back({d->name, a->ifa_local, a->ifa_mask, a->ifa_broadcast, a->ifa_label,
                                (a->ifa_flags & IFA_F_SECONDARY) != 0});
    }
    read_unlock(&inetdev_lock);
    read_unlock(&dev_base_lock);
    return rows;
}

TEST_F(NetTest, ADescriptionGivesTheListInOrderWithPrimariesFirst) {
    kern::ConfigureDevices(m_,
                           "eth0 mac=02:00:00:00:00:01 mtu=1400 10.0.0.1/24 10.0.0.9/24 label=eth0:1 192.168.5.1/16;"
                           "eth1 flags=0 172.16.0.1/12 sec\n"
                           "eth2 noarp; lo 127.0.0.2/8 pri; default via 10.0.0.254");
    std::vector<std::string> names;
    const std::vector<AddrRow> want = {
        {"eth0", Ipv4(10, 0, 0, 1), Ipv4(255, 255, 255, 0), Ipv4(10, 0, 0, 255), "eth0", false},
        {"eth0", Ipv4(192, 168, 5, 1), Ipv4(255, 255, 0, 0), Ipv4(192, 168, 255, 255), "eth0", false},
        {"eth0", Ipv4(10, 0, 0, 9), Ipv4(255, 255, 255, 0), Ipv4(10, 0, 0, 255), "eth0:1", true},
        {"eth1", Ipv4(172, 16, 0, 1), Ipv4(255, 240, 0, 0), Ipv4(172, 31, 255, 255), "eth1", true},
        {"lo", Ipv4(127, 0, 0, 1), Ipv4(255, 0, 0, 0), Ipv4(127, 255, 255, 255), "lo", false},
        {"lo", Ipv4(127, 0, 0, 2), Ipv4(255, 0, 0, 0), Ipv4(127, 255, 255, 255), "lo", false},
    };
    EXPECT_EQ(Walk(&names), want);
    EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth1", "eth2", "lo"}));

    net_device* eth0 = __dev_get_by_name("eth0");
    ASSERT_NE(eth0, nullptr);
    EXPECT_EQ(MacOf(eth0), (Mac{0x02, 0, 0, 0, 0, 1}));
    EXPECT_EQ(eth0->mtu, 1400u);
    EXPECT_EQ(eth0->type, ARPHRD_ETHER);
    EXPECT_EQ(eth0->hard_header_len, ETH_HLEN);
    EXPECT_EQ(eth0->addr_len, ETH_ALEN);
    EXPECT_EQ(__dev_get_by_name("eth1")->flags, 0);
    EXPECT_EQ(__dev_get_by_name("eth2")->ip_ptr, nullptr);  // no IPv4 configuration
    EXPECT_NE(__dev_get_by_name("eth2")->flags & IFF_NOARP, 0);
    EXPECT_EQ(__dev_get_by_name("lo")->flags & IFF_LOOPBACK, IFF_LOOPBACK);
    EXPECT_EQ(__dev_get_by_name("eth9"), nullptr);
}

TEST_F(NetTest, DerivedHardwareAddressesDifferBetweenMachinesAndDevices) {
    kern::Machine other("k2", &clock_);
    kern::ConfigureDevices(m_, "eth0; eth1");
    kern::ConfigureDevices(other, "eth0");
    const Mac a = MacOf(kern::FindDevice(m_, "eth0")), b = MacOf(kern::FindDevice(m_, "eth1"));
    const Mac c = MacOf(kern::FindDevice(other, "eth0"));
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a[0] & 1, 0);  // unicast
    EXPECT_EQ(kern::FindDevice(other, "eth1"), nullptr);
}

TEST_F(NetTest, AMalformedDescriptionPanics) {
    EXPECT_DEATH(kern::ConfigureDevices(m_, "eth0 10.0.0.1"), "want an address");
    EXPECT_DEATH(kern::ConfigureDevices(m_, "eth0 mac=02:00"), "mac=02:00");
    EXPECT_DEATH(kern::ConfigureDevices(m_, "default 10.0.0.1"), "default via");
    EXPECT_DEATH(kern::ConfigureDevices(m_, "eth0 10.0.0.1/33"), "10.0.0.1/33");
}

TEST_F(NetTest, HardHeaderLeavesTheDestinationToTheOutputUnlessGivenOrNotNeeded) {
    kern::ConfigureDevices(m_, "eth0 mac=02:00:00:00:00:01; eth1 mac=02:00:00:00:00:02 noarp");
    const Mac peer = {0x02, 0xAA, 0, 0, 0, 7}, own = {0x02, 0xBB, 0, 0, 0, 9};
    struct Row {
        const char* pszDesc;
        const char* pszDev;
        const Mac* pDst;
        const Mac* pSrc;
        int iReturn;
        Mac wantDst, wantSrc;
    };
    const Row rows[] = {
        {"no destination: left for the output", "eth0", nullptr, nullptr, -ETH_HLEN, {}, {0x02, 0, 0, 0, 0, 1}},
        {"destination and source given", "eth0", &peer, &own, ETH_HLEN, peer, own},
        {"a device without ARP needs none", "eth1", nullptr, nullptr, ETH_HLEN, {}, {0x02, 0, 0, 0, 0, 2}},
        {"loopback needs none", "lo", nullptr, nullptr, ETH_HLEN, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        net_device* dev = __dev_get_by_name(r.pszDev);
        sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
        skb_reserve(skb, 16);
        skb_put(skb, 20);
        unsigned char* ip = skb->data;
        EXPECT_EQ(dev->hard_header(skb, dev, ETH_P_IP, r.pDst, r.pSrc, 20), r.iReturn);
        EXPECT_EQ(skb->data, ip - ETH_HLEN);
        EXPECT_EQ(skb->len, 34u);
        EXPECT_EQ(MacAt(skb->data), r.wantDst);
        EXPECT_EQ(MacAt(skb->data + 6), r.wantSrc);
        EXPECT_EQ(kern::LoadBe16(skb->data, 12), ETH_P_IP);
        kfree_skb(skb);
    }
}

TEST_F(NetTest, TheEthernetHeaderOfAReceivedFrameSaysWhereItWasHeaded) {
    kern::ConfigureDevices(m_, "eth0 mac=02:00:00:00:00:01");
    net_device* eth0 = __dev_get_by_name("eth0");
    struct Row {
        const char* pszDesc;
        Mac dst;
        std::uint16_t usType;
        unsigned char ucPktType;
        std::uint16_t usProtocol;  // host order
    };
    const Row rows[] = {
        {"to the device", {0x02, 0, 0, 0, 0, 1}, ETH_P_IP, PACKET_HOST, ETH_P_IP},
        {"broadcast", kBroadcastMac, ETH_P_ARP, PACKET_BROADCAST, ETH_P_ARP},
        {"multicast", {0x01, 0x00, 0x5E, 0, 0, 1}, ETH_P_IP, PACKET_MULTICAST, ETH_P_IP},
        {"another host", {0x02, 0, 0, 0, 0, 2}, ETH_P_IP, PACKET_OTHERHOST, ETH_P_IP},
        {"an 802.3 length field", {0x02, 0, 0, 0, 0, 1}, 0x05DC, PACKET_HOST, ETH_P_802_3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        const Bytes f = EthFrame(r.dst, {0x02, 9, 9, 9, 9, 9}, r.usType, Bytes(20, 0xAB));
        sk_buff* skb = BufferOf(eth0, f);
        EXPECT_EQ(kern::Ntohs(eth_type_trans(skb, eth0)), r.usProtocol);
        EXPECT_EQ(skb->pkt_type, r.ucPktType);
        EXPECT_EQ(skb->mac.raw + ETH_HLEN, skb->data);
        EXPECT_EQ(skb->len, 20u);
        kfree_skb(skb);
    }
}

}  // namespace
