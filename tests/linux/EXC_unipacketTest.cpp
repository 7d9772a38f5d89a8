// The IPv4 + GRE header of wide-area and HA packets, byte by byte; the GRE
// unit's IP id per machine; lengths that would wrap; the bit-reversing copy.
#include "../../platform/linux/EXC_unipacket.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../platform/kernel/skbuff.h"
#include "../support/lib/EXC_PacketBuilder.h"
#include "../support/EXC_MachineTest.h"
#include "../support/EXC_WireChecksum.h"

namespace {

using UnipacketTest = EXC_MachineTest;

constexpr u32 kNfa = EXC_IpAddr(10, 1, 0, 5), kFar = EXC_IpAddr(172, 16, 2, 9), kHop = EXC_IpAddr(10, 1, 0, 1);
constexpr unsigned kHeadroom = 16;

// A buffer laid out as the encapsulation builds it: headroom, then 28 bytes
// for the header and the payload behind them, with `spare` more storage.
sk_buff* Encapsulation(const std::vector<u8>& payload, unsigned spare = 0) {
    const auto n = static_cast<unsigned>(payload.size());
    sk_buff* skb = alloc_skb(kHeadroom + static_cast<unsigned>(EXC_GRE_HDR_LEN) + n + spare, GFP_ATOMIC);
    skb_reserve(skb, kHeadroom);
    u8* p = skb_put(skb, static_cast<unsigned>(EXC_GRE_HDR_LEN) + n);
    std::memset(p, 0xEE, EXC_GRE_HDR_LEN);
    if (n != 0) std::memcpy(p + EXC_GRE_HDR_LEN, payload.data(), n);
    return skb;
}

std::vector<u8> Bytes(const sk_buff* skb) { return {skb->data, skb->data + skb->len}; }

std::vector<u8> Header(u16 totalLen, u16 id, u32 src, u32 dst, u16 proto, u32 key) {
    std::vector<u8> h = {0x45, 0x00, static_cast<u8>(totalLen >> 8), static_cast<u8>(totalLen),
                         static_cast<u8>(id >> 8), static_cast<u8>(id), 0x00, 0x00, 0x20, 0x2F, 0, 0};
    for (u32 a : {src, dst})
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<u8>(a >> (8 * i)));  // network order as held
    h.insert(h.end(), {0x20, 0x00, static_cast<u8>(proto >> 8), static_cast<u8>(proto)});
    for (int i = 3; i >= 0; --i) h.push_back(static_cast<u8>(key >> (8 * i)));
    return h;
}

TEST_F(UnipacketTest, WideAreaAndHaHeaders) {
    const auto inner = EXC_Packet().IPv4("192.168.7.9", "9.9.9.9").TCP(40001, 80, EXC_TCP_SYN).PayloadOfSize(20).Build();
    ASSERT_EQ(inner.size(), 60u);
    const std::vector<u8> haMessage(12 + 44, 0x5A);
    const struct {
        const char* what;
        std::vector<u8> payload;
        u16 proto;
        u32 key;
        u16 totalLen;
    } cases[] = {
        {"wide-area packet of 60 bytes", inner, 0x0800, EXC_GRE_KEY_WAVX_V6, 88},
        {"HA message of 12 + 44 bytes on port 31415", haMessage, EXC_HA_PORT_DEFAULT, EXC_GRE_KEY_HA_V6, 84},
    };
    u16 id = EXC_GRE_FIRST_IPID;  // the first header after load; both kinds share the counter
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = Encapsulation(c.payload);
        skb->protocol = 0;
        ASSERT_EQ(EXC_unipacket(skb, kNfa, kFar, kHop, c.proto, static_cast<int>(c.payload.size()), c.key), 0);
        ASSERT_EQ(skb->len, c.totalLen);
        const auto got = Bytes(skb);
        auto want = Header(c.totalLen, id++, kNfa, kFar, c.proto, c.key);
        want.insert(want.end(), c.payload.begin(), c.payload.end());
        want[10] = got[10];  // the checksum, verified below
        want[11] = got[11];
        EXPECT_EQ(got, want);
        EXPECT_EQ(EXC_WireIpHeaderChecksum(got), 0);
        EXPECT_EQ(skb->protocol, EXC_htons(0x0800));
        EXPECT_EQ(skb->nh.raw, skb->data);
        EXPECT_EQ(skb->tail, skb->data + skb->len);
        kfree_skb(skb);
    }
}

u16 NextHeaderId() {
    sk_buff* skb = Encapsulation({1, 2, 3, 4});
    const int rc = EXC_unipacket(skb, kNfa, kFar, kHop, 0x0800, 4, EXC_GRE_KEY_WAVX_V6);
    const u16 id = EXC_LdBe16(skb->data, 4);
    kfree_skb(skb);
    EXPECT_EQ(rc, 0);
    return id;
}

TEST_F(UnipacketTest, IpIdStartsAtDeadAndWraps) {
    EXPECT_EQ(NextHeaderId(), 0xDEAD);
    EXPECT_EQ(NextHeaderId(), 0xDEAE);
    EXC_GreStateOfMachine().usIpIdsTaken = static_cast<u16>(0xFFFF - EXC_GRE_FIRST_IPID);
    EXPECT_EQ(NextHeaderId(), 0xFFFF);
    EXPECT_EQ(NextHeaderId(), 0x0000);
    EXPECT_EQ(NextHeaderId(), 0x0001);
}

TEST_F(UnipacketTest, EachMachineHasItsOwnIpId) {
    EXPECT_EQ(NextHeaderId(), 0xDEAD);
    EXC_TestMachine other("m2", &clock_);
    other.Run([] {
        EXPECT_EQ(NextHeaderId(), 0xDEAD);
        EXPECT_EQ(NextHeaderId(), 0xDEAE);
    });
    EXPECT_EQ(NextHeaderId(), 0xDEAE);
}

TEST_F(UnipacketTest, LengthsThatWouldWrapOrOverrunAreRefused) {
    const struct {
        const char* what;
        unsigned payload;  // bytes the buffer holds behind the header
        int claimed;
        int rc;
    } cases[] = {
        {"total length one past 65535", 65507, EXC_GRE_MAX_PAYLOAD + 1, EXC_GRE_BAD_LENGTH},
        {"payload of 65536 bytes", 65507, 65536, EXC_GRE_BAD_LENGTH},
        {"negative payload", 8, -1, EXC_GRE_BAD_LENGTH},
        {"payload past the buffer's storage", 8, 9, EXC_GRE_NO_ROOM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = Encapsulation(std::vector<u8>(c.payload, 0x11));
        const auto before = Bytes(skb);
        EXPECT_EQ(EXC_unipacket(skb, kNfa, kFar, kHop, 0x0800, c.claimed, EXC_GRE_KEY_WAVX_V6), c.rc);
        EXPECT_EQ(Bytes(skb), before);
        kfree_skb(skb);
    }
    EXPECT_EQ(NextHeaderId(), 0xDEAD);  // refusals take no id

    sk_buff* skb = Encapsulation(std::vector<u8>(EXC_GRE_MAX_PAYLOAD, 0x11));
    ASSERT_EQ(EXC_unipacket(skb, kNfa, kFar, kHop, 0x0800, EXC_GRE_MAX_PAYLOAD, EXC_GRE_KEY_WAVX_V6), 0);
    EXPECT_EQ(EXC_LdBe16(skb->data, 2), 0xFFFF);
    EXPECT_EQ(skb->len, 0xFFFFu);
    kfree_skb(skb);
}

TEST(MemcpyRb, CopiesEachByteBitReversed) {
    const std::array<u8, 8> src = {0x00, 0x01, 0x80, 0x0F, 0x12, 0xA5, 0xFE, 0xFF};
    const std::array<u8, 8> want = {0x00, 0x80, 0x01, 0xF0, 0x48, 0xA5, 0x7F, 0xFF};
    std::array<u8, 10> dst;
    dst.fill(0xCC);
    memcpy_rb(std::span(dst).first(8), src);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), dst.begin()));
    EXPECT_EQ(dst[8], 0xCC);

    // Reversing twice gives every byte back; a short destination bounds the copy.
    std::array<u8, 256> all, once, twice;
    for (unsigned i = 0; i < 256; ++i) all[i] = static_cast<u8>(i);
    memcpy_rb(once, all);
    memcpy_rb(twice, once);
    EXPECT_EQ(twice, all);
    std::array<u8, 2> small = {0xCC, 0xCC};
    memcpy_rb(small, src);
    EXPECT_EQ(small, (std::array<u8, 2>{0x00, 0x80}));
}

TEST(DosAttack, IsRefused) {
    const std::array<u16, 8> values = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(EXC_DOS_Attack(values), -1);
}

}  // namespace
