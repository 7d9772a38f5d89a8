// The proxy's relays and its request buffering, on records of their own:
// which counter each case moves, and which packets a chain takes.
#include "../../engine/EXC_ProxyRelay.h"
#include "../../runtime/EXC_PacketHeaders.h"
#include "EXC_DispatchFixture.h"

namespace {

using namespace disp;

constexpr u16 kPort = 80;

// ---------------------------------------------------------------- relays

// A relaying pair outside the table, offsets not in use, so that the
// operation carries the counters as the relays leave them for the fill.
class RelayTest : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        EXC_Port* pport = Port(kPort, Kcbr);
        pserver_ = Server(pport, 1);
        (void)EXC_CRInit(&cli_, kCluster, kClient, EXC_htons(kPort), EXC_htons(kClientPort));
        (void)EXC_CRInit(&srv_, kReturn, pserver_->Listeners[0].ipaListenerAddress, 0x0104,
                         pserver_->Listeners[0].usMapPort);
        srv_.tcpflgmsk = EXC_CRF_SERVER_SIDE;
        for (EXC_ConnectionRecord* p : {&cli_, &srv_}) {
            p->pserver = pserver_;
            p->ucCurrentTCPState = ESTBD;
        }
        cli_.pcrNAT = &srv_;
        srv_.pcrNAT = &cli_;
    }

    EXC_Server* pserver_ = nullptr;
    EXC_ConnectionRecord cli_{};
    EXC_ConnectionRecord srv_{};
};

// Each relay compares the packet's seq with what the sender's half expects
// and its ack with what that half has sent. The expected packet advances
// both halves; a retransmission goes out at its own place and advances
// nothing; data after a gap move both halves past the gap; an ack off the
// mark moves the other half's expectation for the fill only. The table is
// run away from the wrap and with each case across it.
TEST_F(RelayTest, EachCaseMovesTheCountersItShould) {
    struct Case {
        const char* what;
        i32 dSeq, dAck;
        u32 dlen;
        i32 opSeq, opAck;  // the operation, from the counters of the half it goes to
        u32 ulAdvance;     // of the sender's expectation and the other half's next number
    } const cases[] = {
        {"expected", 0, 0, 100, 0, 0, 100},
        {"retransmission 10 below", -10, 0, 100, -10, 0, 0},
        {"data 20 beyond a gap", 20, 0, 100, 20, 0, 120},
        {"ack 5 below", 0, -5, 0, 0, -5, 0},
        {"ack 7 beyond", 0, 7, 50, 0, 7, 50},
    };
    for (u32 ulBase : {1000u, 0xFFFFFFF6u, 0x00000005u}) {
        for (bool bToServer : {true, false}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << c.what << (bToServer ? " toward the server" : " toward the client")
                                                << " base " << ulBase);
                // The sender's half expects ulBase and has sent ulBase + 0x100;
                // the other half sends from ulBase + 0x200, expects ulBase + 0x300.
                EXC_ConnectionRecord* pcrFrom = bToServer ? &cli_ : &srv_;
                EXC_ConnectionRecord* pcrTo = bToServer ? &srv_ : &cli_;
                EXC_CRFromPeer(pcrFrom) = ulBase;
                EXC_CRToPeer(pcrFrom) = ulBase + 0x100;
                EXC_CRToPeer(pcrTo) = ulBase + 0x200;
                EXC_CRFromPeer(pcrTo) = ulBase + 0x300;
                IPDP d{};
                d.seq = ulBase + static_cast<u32>(c.dSeq);
                d.ack = ulBase + 0x100 + static_cast<u32>(c.dAck);
                d.dlen = c.dlen;
                HPRC h{};
                {
                    EXC_LockGuard g(peTheVXExecutor->lockExecutor);
                    if (bToServer) {
                        EXC_CRFillToServerSeqAckHPRC(&h, &srv_, EXC_MOD_PROXY, &d);
                    } else {
                        EXC_CRFillToClientSeqAckHPRC(&h, &cli_, EXC_MOD_PROXY, &d);
                    }
                }
                ASSERT_EQ(h.iNumOperations, 1);
                EXPECT_EQ(h.sprc[0].iMod, EXC_MOD_PROXY);
                EXPECT_EQ(h.sprc[0].seq, ulBase + 0x200 + static_cast<u32>(c.opSeq));
                EXPECT_EQ(h.sprc[0].ack, ulBase + 0x300 + static_cast<u32>(c.opAck));
                EXPECT_EQ(EXC_CRFromPeer(pcrFrom), ulBase + c.ulAdvance);
                EXPECT_EQ(EXC_CRToPeer(pcrTo), ulBase + 0x200 + c.ulAdvance);
                EXPECT_EQ(EXC_CRToPeer(pcrFrom), ulBase + 0x100);
                EXPECT_EQ(EXC_CRFromPeer(pcrTo), ulBase + 0x300);
            }
        }
    }
}

// Without a partner there is nothing to relay to.
TEST_F(RelayTest, AHalfWithoutAPartnerRelaysNothing) {
    srv_.pcrNAT = nullptr;
    IPDP d{};
    HPRC h{};
    EXC_LockGuard g(peTheVXExecutor->lockExecutor);
    EXC_CRFillToServerSeqAckHPRC(&h, &srv_, EXC_MOD_PROXY, &d);
    EXPECT_EQ(h.iNumOperations, 0);
}

// ---------------------------------------------------------------- buffering

class BufferTest : public DispatchTest {
protected:
    static EXC_Packet Segment(u32 ulSeq, std::size_t ulLen) {
        return EXC_Packet().IPv4(kClient, kCluster).TCP(kClientPort, kPort, ACK).Seq(ulSeq).PayloadOfSize(ulLen, 'a');
    }
    // The chain's packets by their numbers and lengths.
    static std::vector<std::pair<u32, u32>> Chain(const EXC_ConnectionRecord& cr) {
        std::vector<std::pair<u32, u32>> v;
        for (const sk_buff* p = cr.pnpsBufData; p != nullptr; p = p->next)
            v.emplace_back(EXC_CRSegmentSeq(p), EXC_PHGetTcpDataLen(p));
        return v;
    }
    // Offers the bytes to the record; a packet not taken is freed.
    int Offer(EXC_ConnectionRecord& cr, const std::vector<u8>& bytes) {
        sk_buff* skb = ToSkb(bytes);
        IPDP d{};
        EXPECT_EQ(EXC_IPDPFill(&d, skb), EXC_IPDP_FILLED);
        HPRC h{};
        int rc;
        {
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            rc = EXC_CRBufferNetworkData(&cr, &d, &h);
        }
        EXPECT_EQ(h.bBuffered != 0, rc == EXC_CR_BUFFERED);
        if (rc != EXC_CR_BUFFERED) kfree_skb(skb);
        return rc;
    }
};

TEST_F(BufferTest, PacketsJoinTheChainInOrderOnly) {
    using Chain_ = std::vector<std::pair<u32, u32>>;
    auto plain = [](u32 s, std::size_t n) { return Segment(s, n).Build(); };
    auto flipped = [](std::vector<u8> b) {
        b.back() ^= 0x01;
        return b;
    };
    struct Case {
        const char* what;
        Chain_ chain;  // buffered first, in this order
        u32 ulExpected;
        std::vector<u8> pkt;
        int rc;
        Chain_ after;
    } const cases[] = {
        // clang-format off
        {"the next packet is appended", {{1000, 100}}, 1100, plain(1100, 50), EXC_CR_BUFFERED,
         {{1000, 100}, {1100, 50}}},
        {"a duplicate", {{1000, 100}}, 1100, plain(1000, 100), EXC_CR_NOT_BUFFERED, {{1000, 100}}},
        {"a gap behind the chain", {{1000, 100}}, 1100, plain(1150, 10), EXC_CR_NOT_BUFFERED, {{1000, 100}}},
        {"an overlap", {{1000, 100}}, 1100, plain(1050, 100), EXC_CR_NOT_BUFFERED, {{1000, 100}}},
        {"old data below the head", {{1000, 100}}, 1100, plain(900, 100), EXC_CR_NOT_BUFFERED, {{1000, 100}}},
        {"an empty chain takes the expected number", {}, 5000, plain(5000, 10), EXC_CR_BUFFERED, {{5000, 10}}},
        {"an empty chain refuses old data", {}, 5000, plain(4000, 10), EXC_CR_NOT_BUFFERED, {}},
        {"an empty chain refuses a first packet after a gap", {}, 5000, plain(6000, 10), EXC_CR_REFUSED, {}},
        {"nothing expected yet", {}, 0, plain(777, 10), EXC_CR_BUFFERED, {{777, 10}}},
        {"data behind an empty packet of the same number", {{1000, 0}}, 1000, plain(1000, 20), EXC_CR_BUFFERED,
         {{1000, 0}, {1000, 20}}},
        {"TCP options and a right checksum", {}, 300, Segment(300, 40).TcpHeaderWords(8).Build(), EXC_CR_BUFFERED,
         {{300, 40}}},
        {"TCP options, one payload byte changed", {}, 300, flipped(Segment(300, 40).TcpHeaderWords(8).Build()),
         EXC_CR_REFUSED, {}},
        {"a reassembled 3000-byte segment", {}, 300, plain(300, 3000), EXC_CR_BUFFERED, {{300, 3000}}},
        {"the same with one byte changed", {}, 300, flipped(plain(300, 3000)), EXC_CR_REFUSED, {}},
        {"across the wrap", {{0xFFFFFFF0u, 100}}, 0x54, plain(0x54, 50), EXC_CR_BUFFERED,
         {{0xFFFFFFF0u, 100}, {0x54, 50}}},
        // The cap counts both packets' 40 bytes of headers.
        {"a request at the cap", {{1000, 65000}}, 66000, plain(66000, 456), EXC_CR_BUFFERED,
         {{1000, 65000}, {66000, 456}}},
        {"a request past the cap", {{1000, 65000}}, 66000, plain(66000, 457), EXC_CR_OVER_CAP, {{1000, 65000}}},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXC_ConnectionRecord cr{};
        (void)EXC_CRInit(&cr, kCluster, kClient, EXC_htons(kPort), EXC_htons(kClientPort));
        for (const auto& [s, n] : c.chain) {
            cr.CLI_TO_VX = s;
            ASSERT_EQ(Offer(cr, plain(s, n)), EXC_CR_BUFFERED);
        }
        cr.CLI_TO_VX = c.ulExpected;
        EXPECT_EQ(Offer(cr, c.pkt), c.rc);
        EXPECT_EQ(Chain(cr), c.after);
        (void)EXC_PHFreeNetworkPacketStorage(cr.pnpsBufData);
    }
}

// A packet without payload is summed over its headers alone.
TEST_F(BufferTest, AnEmptyPacketsChecksumCoversItsHeaders) {
    EXC_ConnectionRecord cr{};
    (void)EXC_CRInit(&cr, kCluster, kClient, EXC_htons(kPort), EXC_htons(kClientPort));
    cr.CLI_TO_VX = 1000;
    std::vector<u8> b = Segment(1000, 0).Build();
    b[EXC_IP_HDR_MIN + EXC_TCP_OFF_WINDOW] ^= 0x10;
    EXPECT_EQ(Offer(cr, b), EXC_CR_REFUSED);
    EXPECT_EQ(Offer(cr, Segment(1000, 0).Build()), EXC_CR_BUFFERED);
    EXPECT_EQ(Chain(cr), (std::vector<std::pair<u32, u32>>{{1000, 0}}));
    (void)EXC_PHFreeNetworkPacketStorage(cr.pnpsBufData);
}

}  // namespace
