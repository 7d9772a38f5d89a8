// Result records: the names of their codes, the checked append and the dump.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "../../engine/EXC_PacketResult.h"
#include "../../runtime/EXC_Log.h"
#include "../support/EXC_MachineTest.h"

namespace {

class PacketResultTest : public EXC_MachineTest {
protected:
    void FreshLog(i32 level = 9) {
        tm_->ClearLog();
        tm_->Mod().runtime.logRing.ulSequence = 0;
        tm_->E().iDebugLevel = level;
        tm_->E().ulDebugMask = 0;  // the dump needs no mask bit
    }
    std::string Log() { return tm_->LogText(); }
};

TEST(PacketResultNames, SelectorAndResultNames) {
    // One number is looked up in three separate name tables. Code 3 is NAT as a modification and
    // FORWARD_LAN as a destination, but no result. A code outside a table, negative ones included,
    // gives the string "unknown" and not a null pointer.
    const struct {
        i32 code;
        const char* mod;
        const char* dst;
        const char* result;
    } cases[] = {
        {0, "unknown", "unknown", "unknown"},    {1, "NONE", "NO ACTION", "unknown"},
        {2, "GRE_ENCAP", "COLOCATE", "unknown"}, {3, "NAT", "FORWARD_LAN", "unknown"},
        {4, "SENDSYNACK", "discard", "unknown"}, {5, "SENDDATA", "unknown", "unknown"},
        {6, "SENDRST", "unknown", "unknown"},    {7, "SENDSYN", "unknown", "unknown"},
        {8, "SENDACK", "unknown", "unknown"},    {9, "PROXY", "unknown", "unknown"},
        {10, "SENDFIN", "unknown", "unknown"},   {11, "unknown", "unknown", "unknown"},
        {-1, "unknown", "unknown", "unknown"},   {-64, "unknown", "unknown", "PROCESS"},
        {-63, "unknown", "unknown", "DISCARD"},  {-85, "unknown", "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(EXC_HPRCModName(c.code), c.mod) << c.code;
        EXPECT_STREQ(EXC_HPRCDstName(c.code), c.dst) << c.code;
        EXPECT_STREQ(EXC_HPRCResultName(c.code), c.result) << c.code;
    }
}

// Value initialisation leaves the remaining fields zero, so an operation differs from another only
// in what the caller passes.
SPRC Op(i32 mod, i32 dst, u32 seq) {
    SPRC s{};
    s.iMod = mod;
    s.iDst = dst;
    s.seq = seq;
    return s;
}

TEST_F(PacketResultTest, AppendFillsInOrderAndRefusesAFourthOperation) {
    HPRC h{};
    // The sequence numbers 100, 101 and 102 mark the slots, so the final loop can tell that each
    // operation stayed where it was put.
    for (u32 i = 0; i < 3; ++i) {
        const SPRC s = Op(EXC_MOD_SENDRST, EXC_DST_FORWARD_LAN, 100 + i);
        ASSERT_EQ(EXC_HPRCAppendOperation(&h, &s), EXC_HPRC_APPENDED);
        EXPECT_EQ(h.iNumOperations, static_cast<i32>(i + 1));
    }
    // memcpy takes the padding along with the fields, so the later memcmp over the whole record
    // reveals any byte written by the refused append.
    HPRC full;
    std::memcpy(&full, &h, sizeof h);
    FreshLog(1);
    const SPRC fourth = Op(EXC_MOD_NAT, EXC_DST_COLOCATE, 999);
    EXPECT_EQ(EXC_HPRCAppendOperation(&h, &fourth), EXC_HPRC_FULL);
    EXPECT_EQ(std::memcmp(&h, &full, sizeof h), 0);
    // The mod and dst values are those of the refused operation, not of one already stored. Debug
    // level 1 is enough for this message.
    EXPECT_EQ(Log(), "[0]EXC_HPRCAppendOperation(): record full, iNumOperations=3 mod=3 dst=2 refused\n");
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(h.sprc[i].seq, 100 + i);

    // A negative count must be refused like a full record, since using it as an index would write
    // in front of the array. The count is left as found, not repaired.
    HPRC broken{};
    broken.iNumOperations = -1;
    EXPECT_EQ(EXC_HPRCAppendOperation(&broken, &fourth), EXC_HPRC_FULL);
    EXPECT_EQ(broken.iNumOperations, -1);
}

TEST_F(PacketResultTest, DumpOfARecordIsByteExact) {
    HPRC h{};
    h.bBuffered = 1;
    SPRC a{};
    a.iMod = EXC_MOD_NAT;
    a.iDst = EXC_DST_FORWARD_LAN;
    a.ulNextHopAddr = EXC_IpAddr(10, 0, 0, 9);
    a.pnpsBufData = reinterpret_cast<EXC_NetworkPacketStorage*>(static_cast<std::uintptr_t>(0x12345678));
    a.srca = EXC_IpAddr(10, 1, 1, 1);
    a.dsta = EXC_IpAddr(192, 168, 7, 9);
    a.srcp = EXC_htons(80);
    // 40001 is 0x9C41; swapped it becomes 0x419C, which the dump shows as 16796.
    a.dstp = EXC_htons(40001);
    // Sequence numbers are printed signed and then in hex, so this value appears as
    // -1(0xFFFFFFFF).
    a.seq = 0xFFFFFFFFu;
    a.ack = 16;
    const u8 mac[6] = {0x00, 0x1A, 0x2B, 0xC3, 0xD4, 0xFF};
    std::memcpy(a.dstmac, mac, sizeof mac);
    a.ulTunnelAddr = EXC_IpAddr(172, 16, 0, 1);  // not dumped
    SPRC b{};
    // 11 is one past the last modification name and 0 is below the first destination name; the
    // dump keeps the number beside "unknown".
    b.iMod = 11;
    b.iDst = 0;
    ASSERT_EQ(EXC_HPRCAppendOperation(&h, &a), EXC_HPRC_APPENDED);
    ASSERT_EQ(EXC_HPRCAppendOperation(&h, &b), EXC_HPRC_APPENDED);
    FreshLog(3);

    EXC_HPRCLogDebug(3, EXC_PROCESS_PKT, &h);

    EXPECT_EQ(Log(),
              "[0]EXC_HPRCLogDebug(): Entry. bBuffered=1 iNumOperations=2\n"
              "[1]HPRC: iRC=PROCESS(-64)\n"
              "[2]EXC_SPRCLogDebug(): Entry. mod=NAT(3) dst=FORWARD_LAN(3)\n"
              "[3]SPRC: NextHopAddr=0x900000A pnpsBufData=0x12345678\n"
              "[4]SPRC: srca=0x101010A dsta=0x907A8C0\n"
              "[5]SPRC: srcp=20480(0x5000) dstp=16796(0x419C)\n"
              "[6]SPRC: seq=-1(0xFFFFFFFF) ack=16(0x10)\n"
              "[7]SPRC: dstmac=00:1A:2B:C3:D4:FF\n"
              "[8]EXC_SPRCLogDebug(): Exit.\n"
              "[9]EXC_SPRCLogDebug(): Entry. mod=unknown(11) dst=unknown(0)\n"
              "[10]SPRC: NextHopAddr=0x0 pnpsBufData=0x0\n"
              "[11]SPRC: srca=0x0 dsta=0x0\n"
              "[12]SPRC: srcp=0(0x0) dstp=0(0x0)\n"
              "[13]SPRC: seq=0(0x0) ack=0(0x0)\n"
              "[14]SPRC: dstmac=00:00:00:00:00:00\n"
              "[15]EXC_SPRCLogDebug(): Exit.\n"
              "[16]EXC_HPRCLogDebug(): Exit.\n");
}

TEST_F(PacketResultTest, DumpNamesTheResultAndHonoursTheLevel) {
    const HPRC empty{};
    // A dump appears when its level does not exceed the debug level: 1 and 5 pass at 5, while 5 is
    // silent at 4. Debug level 0 silences even a dump of level 0. EXC_FORWARD_CONN has no result
    // name and shows as unknown(1).
    const struct {
        int rc;
        i32 debugLevel;
        int level;
        const char* text;
    } cases[] = {
        {EXC_DISCARD_PKT, 5, 5,
         "[0]EXC_HPRCLogDebug(): Entry. bBuffered=0 iNumOperations=0\n[1]HPRC: iRC=DISCARD(-63)\n"
         "[2]EXC_HPRCLogDebug(): Exit.\n"},
        {EXC_FORWARD_CONN, 5, 1,
         "[0]EXC_HPRCLogDebug(): Entry. bBuffered=0 iNumOperations=0\n[1]HPRC: iRC=unknown(1)\n"
         "[2]EXC_HPRCLogDebug(): Exit.\n"},
        {EXC_PROCESS_PKT, 4, 5, ""},
        {EXC_PROCESS_PKT, 0, 0, ""},
    };
    for (const auto& c : cases) {
        FreshLog(c.debugLevel);
        EXC_HPRCLogDebug(c.level, c.rc, &empty);
        EXPECT_EQ(Log(), c.text) << c.rc << " at level " << c.level;
    }
}

}  // namespace
