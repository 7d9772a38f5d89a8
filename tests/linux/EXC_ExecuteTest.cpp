// The execution of result records, given records of the test's own: who
// owns which buffer at each step, what leaves the devices, what reaches the
// kernel, and what an early ending leaves behind (nothing).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "../../model/EXC_ModelState.h"
#include "../../model/EXC_ReturnAddressTable.h"
#include "../../platform/linux/EXC_Receive.h"
#include "../../runtime/EXC_IPDataPacket.h"
#include "EXC_DataPathFixture.h"

namespace dp {
namespace {

constexpr u32 kReturnAddr = EXC_IpAddr(10, 0, 1, 200);
constexpr u32 kNowhere = EXC_IpAddr(203, 0, 113, 9);  // on no attached subnet

class ExecuteTest : public DataPathTest {
protected:
    // A buffer as the receive path hands it over: data at the IPv4 header,
    // room for a link header in front, the device it came in on.
    sk_buff* Received(const EXC_Packet& pkt, net_device* dev = nullptr) {
        sk_buff* skb = ToSkb(pkt.Build(), 32);
        skb->dev = dev != nullptr ? dev : eth0_;
        return skb;
    }
    sk_buff* ClientSyn() {
        return Received(EXC_Packet().IPv4(kClient, kCluster).TCP(kClientPort, 80, EXC_TCP_SYN).Seq(1000));
    }
    // Buffers linked by their next links, as a connection's request chain.
    sk_buff* Chain(std::initializer_list<EXC_Packet> pkts) {
        sk_buff* head = nullptr;
        sk_buff** pp = &head;
        for (const EXC_Packet& p : pkts) {
            *pp = Received(p);
            pp = &(*pp)->next;
        }
        return head;
    }
    static EXC_Packet Data(u32 ulSeq, std::size_t n) {
        return EXC_Packet()
            .IPv4(kClient, kCluster)
            .TCP(kClientPort, 80, EXC_TCP_ACK | EXC_TCP_PSH)
            .Seq(ulSeq)
            .PayloadOfSize(n);
    }

    // An operation from the cluster toward the client (or the server half
    // for SENDDATA), next hop given.
    static SPRC Op(i32 iMod, i32 iDst, u32 ulNextHop = kRouter, sk_buff* pnpsBufData = nullptr) {
        SPRC s{};
        s.iMod = iMod;
        s.iDst = iDst;
        s.ulNextHopAddr = ulNextHop;
        s.pnpsBufData = pnpsBufData;
        s.srca = kCluster;
        s.srcp = EXC_htons(80);
        s.dsta = kClient;
        s.dstp = EXC_htons(kClientPort);
        s.seq = 5000;
        s.ack = 1001;
        return s;
    }
    static HPRC Record(std::initializer_list<SPRC> ops, u8 bBuffered = 0) {
        HPRC h{};
        h.bBuffered = bBuffered;
        for (const SPRC& s : ops) h.sprc[h.iNumOperations++] = s;
        return h;
    }

    int Execute(const HPRC& h, sk_buff* pnps, u8 bGre = 0, const EXC_Server* pserver = nullptr) {
        IPDP ipdp{};
        (void)EXC_IPDPFill(&ipdp, pnps);
        return EXC_OSExecute(&h, pnps, pnps->dev, pserver, bGre, &ipdp);
    }
    unsigned int ExecuteLocalOut(const HPRC& h, sk_buff* pnps) {
        IPDP ipdp{};
        (void)EXC_IPDPFill(&ipdp, pnps);
        return EXC_OSExecuteLocalOut(&h, pnps, &ipdp);
    }
    u32 Freed() { return Word(EXC_DBGW_BUFFERS_FREED); }
};

// What the kernel's handler was given, in order, and whether each buffer
// still led on to another.
struct Delivery {
    std::vector<u8> bytes;
    bool bLinked;
};
std::vector<Delivery> g_deliveries;
int g_iNextResult = 0;

TEST_F(ExecuteTest, ARecordWithoutOperationsFreesThePacket) {
    EXPECT_EQ(Execute(Record({}), ClientSyn()), EXC_PACKET_HANDLED);
    EXPECT_EQ(Freed(), 1u);
    EXPECT_EQ(ExecuteLocalOut(Record({}), ClientSyn()), NF_STOLEN);
    EXPECT_EQ(Freed(), 2u);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ExecuteTest, AGeneratedSynAckAnswersTheSynWhichIsFreedAtTheEnd) {
    const u16 usId = static_cast<u16>(E()->usNextIpId.load() + 1);
    EXPECT_EQ(Execute(Record({Op(EXC_MOD_SENDSYNACK, EXC_DST_FORWARD_LAN)}), ClientSyn()), EXC_PACKET_HANDLED);
    EXPECT_EQ(Freed(), 1u);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const u8 mss[] = {2, 4, 0x05, 0xB4};
    const auto want = EXC_Packet()
                          .Eth(kEth0Mac, kRouterMac)
                          .IPv4(kCluster, kClient)
                          .Id(usId)
                          .TCP(80, kClientPort, EXC_TCP_SYN | EXC_TCP_ACK)
                          .Seq(5000)
                          .Ack(1001)
                          .Window(1024)
                          .TcpOptions(mss)
                          .Build();
    EXPECT_FRAME_EQ(sent[0].bytes, want);
    EXPECT_TRUE(EXC_ChecksumsValid(sent[0].bytes));

    // The SYN buffered on its record is the record's.
    sk_buff* syn = ClientSyn();
    EXPECT_EQ(Execute(Record({Op(EXC_MOD_SENDSYNACK, EXC_DST_FORWARD_LAN)}, 1), syn), EXC_PACKET_HANDLED);
    EXPECT_TRUE(kern::IsLiveBuffer(syn));
    EXPECT_EQ(Freed(), 1u);
    kfree_skb(syn);
}

TEST_F(ExecuteTest, LocalDeliveryGoesToTheKernelOrBackThroughLoopback) {
    {
        EXC_LockGuard g(E()->lockExecutor);
        ASSERT_EQ(EXC_RATInsertReturnAddress(pratTheVXReturnAddressTable, EXC_NULL_ADDRESS, kReturnAddr), 0);
    }
    kern::SetKernelIpResult(M(), 5);
    const auto fromServer = EXC_Packet().IPv4(kReturnAddr, kNfa).TCP(80, 1025, EXC_TCP_ACK);
    const struct {
        const char* what;
        EXC_Packet pkt;
        bool bOnLo;
        int iResult;
        const char* pszKernelDev;
    } cases[] = {
        {"to another address", EXC_Packet().IPv4(kClient, kCluster).TCP(1, 80, EXC_TCP_ACK), false, 5, "eth0"},
        // The loopback route brings it back; it reaches the kernel from lo.
        {"to ulNFA from a return address, received on eth0", fromServer, false, 0, "lo"},
        {"the same received on lo", fromServer, true, 5, "lo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kern::ClearKernelReceived(M());
        EXPECT_EQ(Execute(Record({Op(EXC_MOD_NONE, EXC_DST_COLOCATE)}),
                          Received(c.pkt, c.bOnLo ? kern::Loopback(M()) : eth0_)),
                  c.iResult);
        (void)kern::RunBacklog(M());
        const auto got = KernelGot();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].strDev, c.pszKernelDev);
        EXPECT_PACKET_EQ(got[0].bytes, c.pkt.Build());
    }
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ExecuteTest, OnlyTheFirstLocalDeliveryCounts) {
    g_iNextResult = 3;
    kern::SetHostIpHandler(M(), [](sk_buff* skb, net_device*) {
        kfree_skb(skb);
        return g_iNextResult++;
    });
    EXPECT_EQ(
        Execute(Record({Op(EXC_MOD_SENDRST, EXC_DST_COLOCATE), Op(EXC_MOD_SENDACK, EXC_DST_COLOCATE)}), ClientSyn()),
        3);
    EXPECT_EQ(KernelGot().size(), 2u);
    EXPECT_EQ(g_iNextResult, 5);
    EXPECT_EQ(Freed(), 1u);  // the received SYN, at the end
}

// A failed send in the middle of a chain costs that buffer only; a failed
// last send ends the execution.
TEST_F(ExecuteTest, FailedSendsAreCountedAndFreed) {
    E()->ulNFA = EXC_IpAddr(192, 0, 2, 250);  // reached by no device
    const auto toServer = [](u32 dst) { return EXC_Packet().IPv4(kClient, dst).TCP(kClientPort, 80, EXC_TCP_ACK); };
    SPRC chainOp = Op(EXC_MOD_NONE, EXC_DST_FORWARD_LAN, kServer,
                      Chain({toServer(kCluster), toServer(E()->ulNFA), EXC_Packet(toServer(kCluster)).Seq(9)}));
    chainOp.bUseBufData = 1;
    sk_buff* syn = ClientSyn();
    EXPECT_EQ(Execute(Record({chainOp, Op(EXC_MOD_NONE, EXC_DST_DISCARD, 0, syn)}), syn), EXC_PACKET_HANDLED);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FRAME_EQ(sent[0].bytes, toServer(kCluster).Eth(kEth1Mac, kServerMac).Build());
    EXPECT_FRAME_EQ(sent[1].bytes, EXC_Packet(toServer(kCluster)).Seq(9).Eth(kEth1Mac, kServerMac).Build());
    EXPECT_EQ(E()->ullSendFailed, 1u);
    EXPECT_EQ(Freed(), 2u);  // the second buffer, then the SYN by the discard that still ran

    DebugLevel(1);
    const u16 usId = E()->usNextIpId.load();
    EXPECT_EQ(
        Execute(Record({Op(EXC_MOD_NONE, EXC_DST_FORWARD_LAN, kNowhere), Op(EXC_MOD_SENDRST, EXC_DST_FORWARD_LAN)}),
                ClientSyn()),
        EXC_PACKET_HANDLED);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(E()->usNextIpId.load(), usId);  // no RST was built
    EXPECT_EQ(E()->ullSendFailed, 2u);
    EXPECT_EQ(Freed(), 3u);
    EXPECT_NE(lm_->LogText().find("EXC_ip_input: error from pkt mods iRC=-1.\n"), std::string::npos);
}

TEST_F(ExecuteTest, AFailedModificationFreesThePacketAndEndsTheExecution) {
    SPRC gre = Op(EXC_MOD_GRE_ENCAP, EXC_DST_FORWARD_LAN, kRemoteRouter);
    gre.ulTunnelAddr = kRemoteServer;
    SPRC greNoEnd = gre;
    greNoEnd.ulTunnelAddr = EXC_NULL_ADDRESS;
    const struct {
        const char* what;
        SPRC op;
        bool bNoNfa;
    } cases[] = {
        {"an unknown modification", Op(11, EXC_DST_FORWARD_LAN), false},
        {"encapsulation without ulNFA", gre, true},
        {"encapsulation without a tunnel end", greNoEnd, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int iLevel : {1, 5}) {
            DebugLevel(iLevel);
            lm_->ClearLog();
            E()->ulNFA = c.bNoNfa ? EXC_NULL_ADDRESS : kNfa;
            const u32 ulFreed = Freed();
            EXPECT_EQ(Execute(Record({c.op, Op(EXC_MOD_SENDRST, EXC_DST_FORWARD_LAN)}), ClientSyn()),
                      EXC_PACKET_HANDLED);
            EXPECT_EQ(Freed() - ulFreed, 1u);
            const std::string log = lm_->LogText();
            EXPECT_NE(log.find(">>> 410 iMOD ERROR. Testing pOriginalPnps="), std::string::npos);
            EXPECT_EQ(log.find(">>> 420 iMOD ERROR. FREEING") != std::string::npos, iLevel == 5);
            EXPECT_EQ(log.find(">>> 440 iMOD ERROR.  returning EXC_PACKET_HANDLED\n") != std::string::npos,
                      iLevel == 5);
        }
    }
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Word(EXC_DBGW_GRE_ENCAPSULATED), 0u);
}

// An ACK that cannot be built before a buffered request: the request chain
// the operations brought is freed, once, with the received packet.
TEST_F(ExecuteTest, AnEarlyEndingFreesWhatTheRemainingOperationsBrought) {
    enum First { AckWithoutMemory, SendFails, UnknownModDiscarding };
    const struct {
        const char* what;
        First first;
        bool bHook;
    } cases[] = {
        {"the ACK's buffer cannot be had", AckWithoutMemory, false},
        {"the first send fails", SendFails, false},
        {"the failed operation was to discard a buffer", UnknownModDiscarding, false},
        {"in the local-output hook", AckWithoutMemory, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const u32 ulFreed = Freed();
        sk_buff* discard = Received(Data(1, 10));
        SPRC first = Op(EXC_MOD_SENDACK, EXC_DST_FORWARD_LAN, kServer);
        SPRC last = Op(EXC_MOD_NONE, EXC_DST_DISCARD, 0, discard);
        if (c.first == SendFails) first = Op(EXC_MOD_NONE, EXC_DST_FORWARD_LAN, kNowhere);
        if (c.first == UnknownModDiscarding) {
            first = Op(11, EXC_DST_DISCARD, 0, discard);
            last = Op(EXC_MOD_NONE, EXC_DST_NO_ACTION);
        }
        const HPRC h = Record(
            {first, Op(EXC_MOD_SENDDATA, EXC_DST_FORWARD_LAN, kServer, Chain({Data(1, 100), Data(101, 50)})), last});
        sk_buff* syn = ClientSyn();
        if (c.first == AckWithoutMemory) kern::FailNthBufferAlloc(1);
        if (c.bHook)
            EXPECT_EQ(ExecuteLocalOut(h, syn), NF_STOLEN);
        else
            EXPECT_EQ(Execute(h, syn), EXC_PACKET_HANDLED);
        kern::FailNthBufferAlloc(0);
        EXPECT_EQ(Freed() - ulFreed, 4u);  // the request's two buffers, the buffer to discard, the received packet
        EXPECT_TRUE(Sent().empty());
        EXC_ExpectNoLeaks(M());
    }
}

// A request to a collocated server reaches the local stack whole, in order,
// each buffer on its own.
TEST_F(ExecuteTest, ARequestChainIsDeliveredLocallyBufferByBuffer) {
    g_deliveries.clear();
    kern::SetHostIpHandler(M(), [](sk_buff* skb, net_device*) {
        g_deliveries.push_back({std::vector<u8>(skb->data, skb->data + skb->len), skb->next != nullptr});
        kfree_skb(skb);
        return 0;
    });
    SPRC sendData = Op(EXC_MOD_SENDDATA, EXC_DST_COLOCATE, kNfa, Chain({Data(1, 0), Data(1, 100), Data(101, 50)}));
    sendData.srca = EXC_IpAddr(10, 0, 1, 200);
    sendData.dsta = kCluster;  // the collocated server listens on the cluster address
    sendData.seq = 7000;
    EXPECT_EQ(Execute(Record({sendData}), ClientSyn()), 0);
    ASSERT_EQ(g_deliveries.size(), 3u);
    const u32 aulSeq[] = {7000, 7000, 7100};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(g_deliveries[i].bLinked);
        EXPECT_EQ(EXC_LdBe32(g_deliveries[i].bytes.data(), 24), aulSeq[i]);
    }
    EXPECT_EQ(Freed(), 1u);  // only the received packet

    // The hook cannot pass another buffer on: it frees the whole chain.
    EXPECT_EQ(
        ExecuteLocalOut(Record({Op(EXC_MOD_SENDDATA, EXC_DST_COLOCATE, kNfa, Chain({Data(1, 10), Data(11, 10)}))}),
                        ClientSyn()),
        NF_STOLEN);
    EXPECT_EQ(Freed(), 4u);
    EXPECT_EQ(g_deliveries.size(), 3u);
}

// While the record holds the received packet, only a chain the engine hands
// to an operation carries it, and it leaves once.
TEST_F(ExecuteTest, ABufferedPacketLeavesOnlyWithItsChain) {
    sk_buff* syn = ClientSyn();
    sk_buff* head = Received(Data(1, 20));
    head->next = syn;
    const HPRC h = Record(
        {Op(EXC_MOD_NONE, EXC_DST_DISCARD, 0, syn), Op(EXC_MOD_SENDDATA, EXC_DST_FORWARD_LAN, kServer, head)}, 1);
    EXPECT_EQ(Execute(h, syn), EXC_PACKET_HANDLED);
    EXPECT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Freed(), 0u);
}

TEST_F(ExecuteTest, DiscardingTheReceivedPacketFreesItOnce) {
    sk_buff* syn = ClientSyn();
    EXPECT_EQ(Execute(Record({Op(EXC_MOD_NONE, EXC_DST_NO_ACTION), Op(EXC_MOD_NONE, EXC_DST_DISCARD, 0, syn)}), syn),
              EXC_PACKET_HANDLED);
    EXPECT_EQ(Freed(), 1u);
    syn = ClientSyn();
    EXPECT_EQ(
        Execute(Record({Op(EXC_MOD_NONE, EXC_DST_DISCARD, 0, syn), Op(EXC_MOD_NONE, EXC_DST_DISCARD, 0, syn)}), syn),
        EXC_PACKET_HANDLED);
    EXPECT_EQ(Freed(), 2u);
}

TEST_F(ExecuteTest, AnUnknownDestinationEndsTheExecution) {
    DebugLevel(1);
    EXPECT_EQ(Execute(Record({Op(EXC_MOD_SENDRST, 9),
                              Op(EXC_MOD_SENDDATA, EXC_DST_FORWARD_LAN, kServer, Chain({Data(1, 10)}))}),
                      ClientSyn()),
              EXC_PACKET_HANDLED);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Freed(), 3u);  // the RST built, the request, the received packet
    const std::string log = lm_->LogText();
    EXPECT_NE(log.find("EXC_ip_input: error unknown dst 9.\n"), std::string::npos);
    EXPECT_NE(log.find("EXC_ip_input: error from pkt mods iRC=-1.\n"), std::string::npos);
}

TEST_F(ExecuteTest, TheHookLetsItsOwnBufferGoOnOrSendsIt) {
    sk_buff* syn = ClientSyn();
    EXPECT_EQ(ExecuteLocalOut(Record({Op(EXC_MOD_NONE, EXC_DST_COLOCATE)}), syn), NF_ACCEPT);
    EXPECT_TRUE(kern::IsLiveBuffer(syn));
    EXPECT_EQ(Freed(), 0u);
    kfree_skb(syn);  // the kernel's again

    EXPECT_EQ(ExecuteLocalOut(Record({Op(EXC_MOD_NONE, EXC_DST_FORWARD_LAN, kServer)}), ClientSyn()), NF_STOLEN);
    EXPECT_EQ(Sent().size(), 1u);
    // A generated segment to be delivered locally is dropped; the hook's buffer with it.
    EXPECT_EQ(ExecuteLocalOut(Record({Op(EXC_MOD_SENDRST, EXC_DST_COLOCATE)}), ClientSyn()), NF_STOLEN);
    EXPECT_EQ(Freed(), 2u);
    EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace dp
