// Generated segments: the header template, the 44-byte SYN-ACK, RST, SYN, ACK
// and FIN, refused modifications, the IP id counter, and the rewrite of a
// buffered request chain. Layouts are checked byte by byte and checksums by
// the independent wire routines.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_Executor.h"
#include "../../include/EXC_HPRC.h"
#include "../../platform/kernel/skbuff.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_PacketHeaders.h"
#include "../../runtime/EXC_PacketRewrite.h"
#include "../support/lib/EXC_PacketBuilder.h"
#include "../support/EXC_WireChecksum.h"
#include "EXC_TraceTest.h"

namespace {

using GeneratedSegmentTest = EXC_TraceTest;
using Segment = std::array<u8, EXC_PH_GEN_SEGMENT_LEN>;

constexpr std::size_t kIpCheck = 10, kTcpCheck = 36;

// Every byte but the two checksum fields, which the wire routines verify.
void ExpectLayout(std::span<const u8> got, std::span<const u8> want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (i == kIpCheck || i == kIpCheck + 1 || i == kTcpCheck || i == kTcpCheck + 1) continue;
        EXPECT_EQ(got[i], want[i]) << "offset " << i;
    }
}

TEST_F(GeneratedSegmentTest, TemplateIsA40ByteSegmentWithValidChecksums) {
    EXC_TcpIpHdrDefault hdr;
    std::memset(hdr.auc, 0xA5, sizeof hdr.auc);
    EXC_vPHInitTcpIpHdrDefault(&hdr);
    const u8 want[40] = {
        0x45, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x40, 0x06, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    ExpectLayout(hdr.auc, want);
    EXPECT_EQ(EXC_WireIpHeaderChecksum(hdr.auc), 0);
    EXPECT_EQ(EXC_WireTransportChecksum(hdr.auc), 0);
}

TEST_F(GeneratedSegmentTest, TemplateDumpIsWrittenFromLevelFive) {
    EXC_TcpIpHdrDefault hdr;
    EXC_vPHInitTcpIpHdrDefault(&hdr);
    FreshLog(4);
    EXC_vPHLogTcpIpHdrDefault(&hdr);
    EXPECT_EQ(Log(), "");
    FreshLog(5, EXC_DBG_PACKET);
    EXC_vPHLogTcpIpHdrDefault(&hdr);
    const std::string log = Log();
    EXPECT_NE(log.find("[1]  ver=4 hlen=5 tos=0x0 totlen=40(10240)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[8]  hlen=5 flags= win=1024\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[9]  cksum="), std::string::npos) << log;
}

SPRC Operation(i32 iMod) {
    SPRC s{};
    s.iMod = iMod;
    s.srca = EXC_IpAddr(10, 0, 0, 1);
    s.dsta = EXC_IpAddr(192, 168, 1, 200);
    s.srcp = EXC_htons(80);
    s.dstp = EXC_htons(40001);
    s.seq = 1000;
    s.ack = 2001;
    return s;
}

// The segment of Operation() as it must leave, written out byte by byte.
Segment Expected(u16 id, u8 flags, u16 mss) {
    return {0x45, 0x00, 0x00, 0x2C, static_cast<u8>(id >> 8), static_cast<u8>(id), 0x00, 0x00, 0x40, 0x06, 0, 0,
            10, 0, 0, 1, 192, 168, 1, 200,                           // addresses
            0x00, 0x50, 0x9C, 0x41,                                  // 80 -> 40001
            0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x07, 0xD1,          // seq 1000, ack 2001
            0x60, flags, 0x04, 0x00, 0, 0, 0x00, 0x00,               // doff 6, window 1024, urp 0
            0x02, 0x04, static_cast<u8>(mss >> 8), static_cast<u8>(mss)};
}

TEST_F(GeneratedSegmentTest, EachModificationGivesItsSegment) {
    const struct {
        const char* what;
        i32 iMod;
        u8 flags;
        u16 mss;
    } cases[] = {
        {"SYN-ACK", EXC_MOD_SENDSYNACK, 0x12, 1460},
        {"RST carries the option too", EXC_MOD_SENDRST, 0x04, 1460},
        {"SYN", EXC_MOD_SENDSYN, 0x02, 1460},
        {"ACK", EXC_MOD_SENDACK, 0x10, 1460},
        {"FIN carries ACK", EXC_MOD_SENDFIN, 0x11, 1460},
        {"the MSS as given", EXC_MOD_SENDSYNACK, 0x12, 536},
    };
    EXC_TcpIpHdrDefault hdr;
    EXC_vPHInitTcpIpHdrDefault(&hdr);
    std::atomic<u16> counter{0x1233};
    u16 id = 0x1234;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Segment seg;
        seg.fill(0xA5);
        const SPRC op = Operation(c.iMod);
        ASSERT_EQ(EXC_iPHGenNewCbrHdrs(&hdr, seg, &counter, c.mss, &op), 0);
        ExpectLayout(seg, Expected(id, c.flags, c.mss));
        EXPECT_EQ(EXC_WireIpHeaderChecksum(seg), 0);
        EXPECT_EQ(EXC_WireTransportChecksum(seg), 0);
        EXPECT_EQ(counter.load(), id);
        ++id;
    }
}

TEST_F(GeneratedSegmentTest, OtherModificationsAreRefusedAndStillTakeAnId) {
    EXC_TcpIpHdrDefault hdr;
    EXC_vPHInitTcpIpHdrDefault(&hdr);
    std::atomic<u16> counter{100};
    const i32 refused[] = {EXC_MOD_SENDDATA, EXC_MOD_PROXY, EXC_MOD_NAT, 0, 11};
    std::string wantLog;
    int seq = 0;
    FreshLog(1, EXC_DBG_PACKET);
    for (i32 iMod : refused) {
        SCOPED_TRACE(iMod);
        Segment seg{};
        const SPRC op = Operation(iMod);
        EXPECT_EQ(EXC_iPHGenNewCbrHdrs(&hdr, seg, &counter, 1460, &op), EXC_PH_UNKNOWN_MOD);
        // Left a 40-byte segment: no option, no flags.
        EXPECT_EQ(EXC_LdBe16(seg.data(), 2), 40);
        EXPECT_EQ(seg[32], 0x50);
        EXPECT_EQ(seg[33], 0x00);
        EXPECT_EQ(EXC_Ld32(seg.data(), 40), 0u);
        wantLog += "[" + std::to_string(seq++) + "]Error: unknown iMod " + std::to_string(iMod) +
                   " in EXC_iPHGenNewCbrHdrs().\n";
    }
    EXPECT_EQ(counter.load(), static_cast<u16>(100 + std::size(refused)));
    EXPECT_EQ(Log(), wantLog);
}

TEST_F(GeneratedSegmentTest, IdCounterWrapsFrom65535ToZero) {
    EXC_TcpIpHdrDefault hdr;
    EXC_vPHInitTcpIpHdrDefault(&hdr);
    std::atomic<u16> counter{65534};
    const SPRC op = Operation(EXC_MOD_SENDACK);
    for (u16 want : {u16{65535}, u16{0}, u16{1}}) {
        Segment seg;
        ASSERT_EQ(EXC_iPHGenNewCbrHdrs(&hdr, seg, &counter, 1460, &op), 0);
        EXPECT_EQ(EXC_LdBe16(seg.data(), 4), want);
        EXPECT_EQ(EXC_WireIpHeaderChecksum(seg), 0);
    }
}

// ---- the buffered request ----------------------------------------------

EXC_Packet Request(std::size_t payload, u8 first) {
    return EXC_Packet()
        .IPv4("192.168.7.9", "10.1.1.1")
        .Id(7)
        .TCP(40001, 80, EXC_TCP_ACK | EXC_TCP_PSH)
        .Seq(5555)
        .Ack(6666)
        .PayloadOfSize(payload, first);
}

std::vector<u8> Bytes(const sk_buff* skb) { return {skb->data, skb->data + skb->len}; }

struct ChainTest : GeneratedSegmentTest {
    std::vector<sk_buff*> chain;
    void Build(const std::vector<std::vector<u8>>& packets) {
        for (const auto& p : packets) chain.push_back(ToSkb(p));
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) chain[i]->next = chain[i + 1];
    }
    void TearDown() override {
        if (!chain.empty()) {
            EXPECT_EQ(EXC_PHFreeNetworkPacketStorage(chain[0]), 0);
        }
        GeneratedSegmentTest::TearDown();
    }
};

SPRC ToServer(u32 seq) {
    SPRC s{};
    s.iMod = EXC_MOD_SENDDATA;
    s.srca = EXC_IpAddr(10, 9, 0, 1);  // return address
    s.dsta = EXC_IpAddr(10, 9, 0, 20);
    s.srcp = EXC_htons(1025);
    s.dstp = EXC_htons(8080);
    s.seq = seq;
    s.ack = 0xABCDEF01;
    return s;
}

TEST_F(ChainTest, ChainGetsConsecutiveSequenceNumbers) {
    const std::size_t sizes[] = {100, 200, 50};
    std::vector<std::vector<u8>> in;
    for (std::size_t i = 0; i < 3; ++i) in.push_back(Request(sizes[i], static_cast<u8>(i * 60)).Build());
    Build(in);
    const u32 S = 0xFFFFFF00u;  // the numbers wrap within the chain
    const SPRC op = ToServer(S);
    ASSERT_EQ(EXC_PHSendBufferedData(chain[0], &op), 0);
    const u32 want[] = {S, S + 100, S + 300};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto expected = EXC_Packet()
                                  .IPv4("10.9.0.1", "10.9.0.20")
                                  .Id(7)
                                  .TCP(1025, 8080, EXC_TCP_ACK | EXC_TCP_PSH)
                                  .Seq(want[i])
                                  .Ack(0xABCDEF01)
                                  .PayloadOfSize(sizes[i], static_cast<u8>(i * 60))
                                  .Build();
        EXPECT_EQ(Bytes(chain[i]), expected);
        EXPECT_EQ(EXC_WireIpHeaderChecksum(Bytes(chain[i])), 0);
        EXPECT_EQ(EXC_WireTransportChecksum(Bytes(chain[i])), 0);
    }
    EXPECT_EQ(op.seq, S);  // the operation itself is not advanced
}

TEST_F(ChainTest, RewriteFailureStopsTheChain) {
    auto shortOne = Request(10, 0).Build();
    shortOne.resize(30);  // the TCP header is cut
    const std::vector<std::vector<u8>> in = {Request(100, 0).Build(), shortOne, Request(20, 0).Build()};
    Build(in);
    const SPRC op = ToServer(1);
    EXPECT_EQ(EXC_PHSendBufferedData(chain[0], &op), EXC_PKTMOD_BAD_HEADERS);
    EXPECT_NE(Bytes(chain[0]), in[0]);
    EXPECT_EQ(Bytes(chain[1]), in[1]);
    EXPECT_EQ(Bytes(chain[2]), in[2]);
}

TEST_F(GeneratedSegmentTest, EmptyChainIsDone) {
    const SPRC op = ToServer(1);
    EXPECT_EQ(EXC_PHSendBufferedData(nullptr, &op), 0);
}

}  // namespace
