#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "../../engine/EXC_FragmentTable.h"
#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_LogTypes.h"
#include "../../platform/kernel/netdevice.h"
#include "../../platform/kernel/skbuff.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_MemoryPool.h"
#include "../support/lib/EXC_ModelBuilder.h"
#include "../support/lib/EXC_PacketBuilder.h"
#include "../support/EXC_MachineTest.h"

namespace {

constexpr u32 kSrc = EXC_IpAddr(198, 51, 100, 7);
constexpr u32 kDst = EXC_IpAddr(192, 0, 2, 10);
constexpr u16 kId = 0x4242;

// One fragment: payload offset and length in bytes.
struct Slice {
    u16 usOffset;
    u16 usLength;
    bool bMore;
};

// The three fragments of a 3000-byte datagram.
constexpr Slice kThree[] = {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}};

class FragmentTableTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        dev_.hard_header_len = 14;
        for (std::size_t i = 0; i < 3000; ++i) datagram_.push_back(static_cast<u8>(i * 7 + 3));
    }
    void TearDown() override {
        if (peTheVXExecutor != nullptr) (void)EXC_FTDelete(FT());
        EXC_MachineTest::TearDown();
    }

    EXC_FragmentTable* FT() { return &tm_->E().ftFragments; }
    u32 ElementsInUse() { return EXC_ModelBuilder::InUse(tm_->E().mpFragments); }

    // The fragment's bytes, cut from the datagram's payload (or counting
    // bytes past it); edit changes the packet before it is built.
    std::vector<u8> Bytes(const Slice& p, u16 usId = kId, u8 ucProto = EXC_IPPROTO_TCP,
                          const std::function<void(EXC_Packet&)>& edit = {}) {
        std::vector<u8> payload(p.usLength);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            const std::size_t at = p.usOffset + i;
            payload[i] = at < datagram_.size() ? datagram_[at] : static_cast<u8>(at);
        }
        EXC_Packet pkt;
        pkt.IPv4(kSrc, kDst).Id(usId).Protocol(ucProto).Fragment(static_cast<u16>(p.usOffset / 8), p.bMore).Payload(
            payload);
        if (edit) edit(pkt);
        return pkt.Build();
    }
    // As the device hands a frame over: its Ethernet header in front.
    sk_buff* Skb(const std::vector<u8>& bytes) {
        sk_buff* skb = ToSkb(bytes, dev_.hard_header_len);
        skb->mac.raw = skb->data - dev_.hard_header_len;
        skb->dev = &dev_;
        return skb;
    }
    // Feeds one fragment; a refused one is freed here, as the receive
    // handler frees it.
    int Feed(const Slice& p, u16 usId = kId, u8 ucProto = EXC_IPPROTO_TCP, sk_buff** ppOut = nullptr) {
        sk_buff* skb = Skb(Bytes(p, usId, ucProto));
        const int rc = EXC_FTHandleFragmentIngress(FT(), &skb);
        if (rc == EXC_DISCARD_PKT) kfree_skb(skb);
        if (ppOut != nullptr) *ppOut = rc == EXC_FT_REASSEMBLED ? skb : nullptr;
        return rc;
    }

    net_device dev_{};
    std::vector<u8> datagram_;
};

// ---------------------------------------------------------------- rebuild

// Every arrival order of the three fragments: the first two are held, the
// last rebuilds the datagram into one new buffer on the receiving device,
// with no own address set.
TEST_F(FragmentTableTest, ThreeFragmentsInAnyOrderRebuildTheDatagramOnTheReceivingDevice) {
    ASSERT_EQ(tm_->E().ulNFA.load(), EXC_NULL_ADDRESS);
    std::array<int, 3> order = {0, 1, 2};
    const std::vector<u8> expected =
        EXC_Packet().IPv4(kSrc, kDst).Id(kId).Protocol(EXC_IPPROTO_TCP).Payload(datagram_).Build();
    do {
        SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
        const u32 ulRebuilt = EXC_DbgGet(EXC_DBGW_REASSEMBLED), ulUsed = EXC_DbgGet(EXC_DBGW_FRAGMENTS_USED);
        const u32 ulFreed = EXC_DbgGet(EXC_DBGW_BUFFERS_FREED);
        EXPECT_EQ(Feed(kThree[order[0]]), EXC_FT_HELD);
        EXPECT_EQ(Feed(kThree[order[1]]), EXC_FT_HELD);
        sk_buff* whole = nullptr;
        ASSERT_EQ(Feed(kThree[order[2]], kId, EXC_IPPROTO_TCP, &whole), EXC_FT_REASSEMBLED);
        ASSERT_NE(whole, nullptr);
        ASSERT_EQ(whole->len, expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), whole->data));
        EXPECT_EQ(whole->dev, &dev_);
        // Linear, with room for the link header in front: 16 + 14 rounded up.
        EXPECT_EQ(skb_headroom(whole), 32u);
        EXPECT_EQ(whole->tail, whole->data + whole->len);
        EXPECT_EQ(whole->nh.raw, whole->data);
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_REASSEMBLED) - ulRebuilt, 1u);
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_FRAGMENTS_USED) - ulUsed, 3u);
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_BUFFERS_FREED) - ulFreed, 3u);
        EXPECT_EQ(FT()->iNumRecords, 0);
        EXPECT_EQ(FT()->pmpeHeadRecords, nullptr);
        EXPECT_EQ(ElementsInUse(), 0u);
        EXPECT_EQ(kern::LiveBuffers(), 1u);
        kfree_skb(whole);
    } while (std::next_permutation(order.begin(), order.end()));
}

// Bytes behind the total length (an untrimmed buffer) are not part of the
// datagram.
TEST_F(FragmentTableTest, BytesBehindTheTotalLengthAreLeftOut) {
    EXPECT_EQ(Feed(kThree[0]), EXC_FT_HELD);
    EXPECT_EQ(Feed(kThree[2]), EXC_FT_HELD);
    std::vector<u8> padded = Bytes(kThree[1]);
    padded.insert(padded.end(), 6, 0xEE);
    sk_buff* skb = Skb(padded);
    ASSERT_EQ(EXC_FTHandleFragmentIngress(FT(), &skb), EXC_FT_REASSEMBLED);
    EXPECT_EQ(skb->len, 3020u);
    EXPECT_TRUE(std::equal(datagram_.begin(), datagram_.end(), skb->data + 20));
    kfree_skb(skb);
}

// A rebuild that fails drops the whole datagram, the fragment in hand too.
TEST_F(FragmentTableTest, FailedRebuildConsumesTheDatagram) {
    const struct {
        const char* what;
        std::vector<Slice> slices;
        bool bFailAlloc;
        const char* message;
        u32 ulAllocFailures;
    } kCases[] = {
        {"more than 65535 bytes", {{0, 65512, true}, {65512, 8, false}}, false, nullptr, 0},
        {"no buffer", {kThree[0], kThree[1], kThree[2]}, true, "prv_ftrf: Exit error: could not get pnps.\n", 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        tm_->ClearLog();
        const u32 ulRebuilt = EXC_DbgGet(EXC_DBGW_REASSEMBLED), ulFailed = EXC_DbgGet(EXC_DBGW_SKB_ALLOC_FAILED);
        for (std::size_t i = 0; i + 1 < c.slices.size(); ++i) EXPECT_EQ(Feed(c.slices[i]), EXC_FT_HELD);
        // The last fragment's buffer is made before the failure is armed.
        sk_buff* skb = Skb(Bytes(c.slices.back()));
        if (c.bFailAlloc) kern::FailNthBufferAlloc(1);
        EXPECT_EQ(EXC_FTHandleFragmentIngress(FT(), &skb), EXC_FT_HELD);
        kern::FailNthBufferAlloc(0);
        EXPECT_EQ(kern::LiveBuffers(), 0u);
        EXPECT_EQ(FT()->iNumRecords, 0);
        EXPECT_EQ(ElementsInUse(), 0u);
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_REASSEMBLED), ulRebuilt);
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_SKB_ALLOC_FAILED) - ulFailed, c.ulAllocFailures);
        const std::string log = tm_->LogText();
        if (c.message != nullptr) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
        EXPECT_NE(log.find("exc_fthfi: error, could not reassemble fragments.\n"), std::string::npos) << log;
    }
}

// ---------------------------------------------------------------- placing

TEST_F(FragmentTableTest, NoFragmentComesStraightBack) {
    sk_buff* skb = Skb(EXC_Packet().IPv4(kSrc, kDst).TCP(1000, 80, EXC_TCP_SYN).Build());
    sk_buff* const before = skb;
    EXPECT_EQ(EXC_FTHandleFragmentIngress(FT(), &skb), EXC_FT_NOT_FRAGMENT);
    EXPECT_EQ(skb, before);
    EXPECT_EQ(FT()->iNumRecords, 0);
    EXPECT_EQ(ElementsInUse(), 0u);
    kfree_skb(skb);
}

// Fragments are kept in order and may touch but never overlap; a refused
// one leaves its datagram's record as it was.
TEST_F(FragmentTableTest, RepeatedOrOverlappingFragmentsAreRefused) {
    const struct {
        const char* what;
        std::vector<Slice> held;
        Slice slice;
        int rc;
    } kCases[] = {
        {"same offset as the first", {{0, 1480, true}}, {0, 1480, true}, EXC_DISCARD_PKT},
        {"same offset, other length", {{1480, 16, true}}, {1480, 8, true}, EXC_DISCARD_PKT},
        {"overlaps the end of the one before", {{0, 1480, true}}, {1472, 8, true}, EXC_DISCARD_PKT},
        {"starts where the one before ends", {{0, 1480, true}}, {1480, 8, true}, EXC_FT_HELD},
        {"runs into the one after", {{0, 1480, true}, {2960, 40, false}}, {1480, 1488, true}, EXC_DISCARD_PKT},
        {"ends where the one after starts", {{0, 1480, true}, {2968, 40, false}}, {1480, 1488, true},
         EXC_FT_REASSEMBLED},
        {"a first fragment after a later one", {{1480, 8, true}}, {0, 1488, true}, EXC_DISCARD_PKT},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        for (const Slice& p : c.held) ASSERT_EQ(Feed(p), EXC_FT_HELD);
        const i32 iHeld = FT()->pmpeHeadRecords != nullptr
                              ? EXC_MPData<EXC_FragmentRecord>(FT()->pmpeHeadRecords)->iNumElements
                              : 0;
        sk_buff* whole = nullptr;
        EXPECT_EQ(Feed(c.slice, kId, EXC_IPPROTO_TCP, &whole), c.rc);
        if (c.rc == EXC_DISCARD_PKT) {
            ASSERT_EQ(FT()->iNumRecords, 1);
            EXPECT_EQ(EXC_MPData<EXC_FragmentRecord>(FT()->pmpeHeadRecords)->iNumElements, iHeld);
            EXPECT_EQ(ElementsInUse(), static_cast<u32>(iHeld) + 1);  // the record's own element
        }
        kfree_skb(whole);
        (void)EXC_FTDelete(FT());
        EXPECT_EQ(kern::LiveBuffers(), 0u);
    }
}

// Datagrams are told apart by source, destination, protocol and id.
TEST_F(FragmentTableTest, DatagramsDifferingInIdOrProtocolKeepSeparateRecords) {
    const struct {
        const char* what;
        u16 usId;
        u8 ucProto;
    } kOther[] = {{"id", kId + 1, EXC_IPPROTO_TCP}, {"protocol", kId, EXC_IPPROTO_UDP}};
    for (const auto& c : kOther) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Feed(kThree[0]), EXC_FT_HELD);
        EXPECT_EQ(Feed(kThree[1], c.usId, c.ucProto), EXC_FT_HELD);
        EXPECT_EQ(FT()->iNumRecords, 2);
        EXPECT_EQ(Feed(kThree[2], c.usId, c.ucProto), EXC_FT_HELD);
        sk_buff* whole = nullptr;
        EXPECT_EQ(Feed(kThree[2], kId, EXC_IPPROTO_TCP, &whole), EXC_FT_HELD);
        EXPECT_EQ(whole, nullptr);
        EXPECT_EQ(Feed(kThree[1], kId, EXC_IPPROTO_TCP, &whole), EXC_FT_REASSEMBLED);
        EXPECT_EQ(FT()->iNumRecords, 1);
        kfree_skb(whole);
        (void)EXC_FTDelete(FT());
    }
}

// Headers that cannot be trusted are never stored: a fragment whose header
// is too short, runs past its total length, or whose total length runs
// past its buffer is refused. What is no fragment, or too short to tell,
// is left to the receive handler.
TEST_F(FragmentTableTest, UntrustworthyHeaders) {
    const Slice kMid = {1480, 32, true};
    const struct {
        const char* what;
        std::function<void(EXC_Packet&)> edit;
        int rc;
    } kCases[] = {
        {"IHL 4", [](EXC_Packet& p) { p.IhlField(4); }, EXC_DISCARD_PKT},
        {"header past the total length", [](EXC_Packet& p) { p.IhlField(15); }, EXC_DISCARD_PKT},
        {"total length past the buffer", [](EXC_Packet& p) { p.TotalLengthField(53); }, EXC_DISCARD_PKT},
        {"no fragment with IHL 4", [](EXC_Packet& p) { p.Fragment(0, false).IhlField(4); }, EXC_FT_NOT_FRAGMENT},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = Skb(Bytes(kMid, kId, EXC_IPPROTO_TCP, c.edit));
        EXPECT_EQ(EXC_FTHandleFragmentIngress(FT(), &skb), c.rc);
        EXPECT_EQ(FT()->iNumRecords, 0);
        EXPECT_EQ(ElementsInUse(), 0u);
        kfree_skb(skb);
    }
    // Nineteen bytes of a fragment's header: not read.
    std::vector<u8> bytes = Bytes(kMid);
    bytes.resize(19);
    sk_buff* skb = Skb(bytes);
    EXPECT_EQ(EXC_FTHandleFragmentIngress(FT(), &skb), EXC_FT_NOT_FRAGMENT);
    kfree_skb(skb);
}

// ---------------------------------------------------------------- limits

// The limits are read at every use and have no range checks.
TEST_F(FragmentTableTest, RecordLimit) {
    EXPECT_EQ(FT()->iMaxRecords, 150);
    // Room in the pool for 151 records with one fragment each.
    EXC_MPCheckSpace(&tm_->E().mpFragments, 6, EXC_MP_LOCK_CONNECTION_TABLE);
    for (u16 i = 0; i < 150; ++i) ASSERT_EQ(Feed(kThree[0], static_cast<u16>(i)), EXC_FT_HELD) << i;
    tm_->ClearLog();
    EXPECT_EQ(Feed(kThree[0], 150), EXC_DISCARD_PKT);
    const std::string log = tm_->LogText();
    EXPECT_NE(log.find("prv_FTInsertRecord: Error, no room for record. num=150\n"), std::string::npos) << log;
    EXPECT_NE(log.find("exc_fthfi: error, could not insert record: iRC=-74\n"), std::string::npos) << log;
    EXPECT_EQ(FT()->iNumRecords, 150);
    // A fragment of an open datagram still finds its record.
    EXPECT_EQ(Feed(kThree[1], 7), EXC_FT_HELD);
    FT()->iMaxRecords = 151;
    EXPECT_EQ(Feed(kThree[0], 150), EXC_FT_HELD);
    FT()->iMaxRecords = 0;
    EXPECT_EQ(Feed(kThree[0], 151), EXC_DISCARD_PKT);
}

TEST_F(FragmentTableTest, FragmentsPerRecordLimit) {
    EXPECT_EQ(FT()->iMaxElementsPerRecord, 20);
    for (u16 i = 1; i <= 20; ++i) ASSERT_EQ(Feed({static_cast<u16>(8 * i), 8, true}), EXC_FT_HELD) << i;
    tm_->ClearLog();
    EXPECT_EQ(Feed({8 * 21, 8, true}), EXC_DISCARD_PKT);
    EXPECT_NE(tm_->LogText().find("exc_fthfi: error, too many elements for record.\n"), std::string::npos);
    // Even the fragment that would complete it: such a datagram never completes.
    EXPECT_EQ(Feed({0, 8, true}), EXC_DISCARD_PKT);
    FT()->iMaxElementsPerRecord = 22;
    EXPECT_EQ(Feed({0, 8, true}), EXC_FT_HELD);
    sk_buff* whole = nullptr;
    EXPECT_EQ(Feed({8 * 21, 8, false}, kId, EXC_IPPROTO_TCP, &whole), EXC_FT_REASSEMBLED);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->len, 20u + 8 * 22);
    kfree_skb(whole);
}

// An empty fragment pool refuses both a new record and a new fragment.
TEST_F(FragmentTableTest, EmptyPoolRefuses) {
    EXC_MemoryPool& mp = tm_->E().mpFragments;
    std::vector<EXC_MemoryPoolElement*> taken;
    while (EXC_MemoryPoolElement* p = EXC_MPTake(&mp)) taken.push_back(p);
    tm_->ClearLog();
    EXPECT_EQ(Feed(kThree[0]), EXC_DISCARD_PKT);
    EXPECT_NE(tm_->LogText().find("exc_fthfi: error, could not insert record: iRC=-72\n"), std::string::npos);
    EXPECT_EQ(FT()->iNumRecords, 0);
    // One element: the record takes it and the fragment finds none. The
    // record stays, empty, until it expires.
    EXC_MPReturn(taken.back());
    taken.pop_back();
    EXPECT_EQ(Feed(kThree[0]), EXC_DISCARD_PKT);
    EXPECT_EQ(FT()->iNumRecords, 1);
    for (EXC_MemoryPoolElement* p : taken) EXC_MPReturn(p);
}

// The refusal messages need a bit of the debug mask, any bit.
TEST_F(FragmentTableTest, MessagesNeedAnyMaskBit) {
    for (u32 ulMask : {0u, 0x1u, 0x80000000u}) {
        tm_->E().ulDebugMask = ulMask;
        tm_->ClearLog();
        EXPECT_EQ(Feed(kThree[0]), EXC_FT_HELD);
        EXPECT_EQ(Feed(kThree[0]), EXC_DISCARD_PKT);
        EXPECT_EQ(tm_->LogText().find("exc_fthfi: error, could not insert element.\n") != std::string::npos,
                  ulMask != 0)
            << ulMask;
        (void)EXC_FTDelete(FT());
    }
}

// ---------------------------------------------------------------- expiry

// A record survives iMaxGarbageCyclesPerRec sweeps and goes at the next;
// fragments arriving meanwhile do not extend its life.
TEST_F(FragmentTableTest, IncompleteDatagramsExpire) {
    const struct {
        i32 iCycles;
        int iSweepsToLive;
        bool bSecondFragment;
    } kCases[] = {{2, 3, false}, {2, 3, true}, {0, 1, false}, {5, 6, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.iCycles);
        FT()->iMaxGarbageCyclesPerRec = c.iCycles;
        const u32 ulExpired = EXC_DbgGet(EXC_DBGW_FRAGMENTS_EXPIRED);
        EXPECT_EQ(Feed(kThree[2]), EXC_FT_HELD);  // a lone last fragment
        for (int i = 1; i < c.iSweepsToLive; ++i) {
            if (c.bSecondFragment && i == 1) {
                EXPECT_EQ(Feed(kThree[1]), EXC_FT_HELD);
            }
            EXPECT_EQ(EXC_FTGarbageCollect(FT()), 0);
            EXPECT_EQ(FT()->iNumRecords, 1) << "sweep " << i;
        }
        EXPECT_EQ(EXC_FTGarbageCollect(FT()), 0);
        EXPECT_EQ(FT()->iNumRecords, 0);
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_FRAGMENTS_EXPIRED) - ulExpired, c.bSecondFragment ? 2u : 1u);
        EXPECT_EQ(kern::LiveBuffers(), 0u);
        EXPECT_EQ(ElementsInUse(), 0u);
    }
}

// Teardown gives the held fragment buffers back before the pools go.
TEST_F(FragmentTableTest, TeardownFreesHeldFragments) {
    EXPECT_EQ(Feed(kThree[0]), EXC_FT_HELD);
    EXPECT_EQ(Feed(kThree[1], kId + 1), EXC_FT_HELD);
    EXPECT_EQ(Feed(kThree[2], kId + 1), EXC_FT_HELD);
    FT()->iMaxRecords = 3;
    EXPECT_EQ(kern::LiveBuffers(), 3u);
    (void)EXC_FTDelete(FT());
    EXPECT_EQ(kern::LiveBuffers(), 0u);
    EXPECT_EQ(ElementsInUse(), 0u);
    EXPECT_EQ(FT()->iNumRecords, 0);
    EXPECT_EQ(FT()->iMaxRecords, 150);
    // The executor's release does the same.
    EXPECT_EQ(Feed(kThree[0]), EXC_FT_HELD);
    tm_->Teardown();
    EXPECT_EQ(kern::LiveBuffers(), 0u);
}

}  // namespace
