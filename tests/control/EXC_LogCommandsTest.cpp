// Log commands 35, 36 and 37.
#include "../../runtime/EXC_Log.h"
#include "EXC_CommandTest.h"

namespace {

constexpr u32 kRing = EXC_LOG_RING_SIZE;
// The most log bytes that a read below brings back: requests for 90000 and 80000 bytes both end at
// this many, which fill the record from 0x10 up to offset 64000.
constexpr u32 kMax = 63984;

// Seven times the index alone would repeat after 256 bytes. The quotient makes bytes 256 apart
// differ: RingByte(0) is 0, RingByte(256) is 1.
u8 RingByte(u32 i) { return static_cast<u8>(i * 7 + i / 251); }

class LogCommandsTest : public EXC_CommandTest {
protected:
    // A ring whose every byte tells its position.
    void Ring(u32 ulOffset, u32 bWrapped) {
        EXC_LogBuffer* plog = plogTheVXLog;
        // The whole ring is filled even when it has not wrapped, so a tail read that runs past
        // ulOffset shows up as known bytes where the sentinel should be.
        for (u32 i = 0; i < kRing; ++i) plog->pucRing[i] = RingByte(i);
        plog->ulSize = kRing;
        plog->ulOffset = ulOffset;
        plog->bWrapped = bWrapped;
    }
    // The reply holds these ring spans from 0x10 on, and the sentinel after.
    static void ExpectSpans(const EXC_Command& c, const std::vector<std::pair<u32, u32>>& spans) {
        std::size_t at = 0x10;
        for (const auto& [from, n] : spans) {
            for (u32 i = 0; i < n; ++i, ++at) {
                ASSERT_EQ(c.R8(at), RingByte(from + i)) << "record offset " << at << ", ring offset " << from + i;
            }
        }
        // Spans that reach the record's end leave no byte behind them to check.
        if (at < rec::kRecordSize) {
            EXPECT_EQ(c.R8(at), kSentinel) << "record offset " << at;
        }
    }
};

TEST_F(LogCommandsTest, ReadLogCopiesAWindowOfTheRing) {
    Ring(5000, 0);
    struct Case {
        const char* what;
        u32 ulWanted, ulOffset, ulFrom, ulN;
    };
    // ReadLog takes plain ring positions and ignores the write position 5000. A window of 100 from
    // kRing - 10 would run 90 bytes over the end, so its start moves back to kRing - 100; it is
    // neither shortened nor wrapped.
    const Case aCases[] = {
        {"a window", 50, 100, 100, 50},
        {"count above the record", 90000, 0, 0, kMax},
        {"window past the ring's end moves back", 100, kRing - 10, kRing - 100, 100},
        {"offset beyond the ring starts at 0", 20, 200000, 0, 20},
        {"nothing asked", 0, 7, 0, 0},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.what);
        EXC_Command c = Filled(EXC_COMMAND_ReadLog);
        c.U32(0x18, k.ulWanted).U32(0x1C, k.ulOffset);
        ASSERT_EQ(c.Run(), 0);
        EXPECT_EQ(c.ReplyLength(), static_cast<u32>(rec::kRecordSize));
        ExpectSpans(c, {{k.ulFrom, k.ulN}});
    }
}

TEST_F(LogCommandsTest, ReadLogSetsTheFullLengthAlways) {
    Ring(0, 0);
    EXC_Command c(EXC_COMMAND_ReadLog, 0x100);
    c.U32(0x18, 16);
    ASSERT_EQ(c.Run(), 0);
    // The device cuts the reply to the request; the command asked for all.
    EXPECT_EQ(c.ReplyLength(), 0x100u);
    EXC_Command d(EXC_COMMAND_ReadLog);
    d.U32(0x18, 16);
    ASSERT_EQ(d.RunDirect(), 0);
    EXPECT_EQ(d.ReplyLength(), static_cast<u32>(rec::kRecordSize));
}

TEST_F(LogCommandsTest, ReadLogTailCopiesTheNewestBytesInOrder) {
    struct Case {
        const char* what;
        u32 ulOffset, bWrapped, ulWanted;
        std::vector<std::pair<u32, u32>> spans;
    };
    // With 70000 bytes written and 80000 asked, the cut to kMax keeps the newest bytes, so the
    // copy starts at 6016. Wrapped at offset 100, a request for 300 takes the older 200 from the
    // ring's end first, then the newest 100 from its start.
    const Case aCases[] = {
        {"not wrapped, fewer than written", 500, 0, 100, {{400, 100}}},
        {"not wrapped, more than written", 500, 0, 600, {{0, 500}}},
        {"not wrapped, count above the record", 70000, 0, 80000, {{70000 - kMax, kMax}}},
        {"wrapped, within the newest part", 1000, 1, 300, {{700, 300}}},
        {"wrapped, reaching into the older part", 100, 1, 300, {{kRing - 200, 200}, {0, 100}}},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.what);
        Ring(k.ulOffset, k.bWrapped);
        EXC_Command c = Filled(EXC_COMMAND_ReadLogTail);
        c.U32(0x18, k.ulWanted);
        ASSERT_EQ(c.Run(), 0);
        EXPECT_EQ(c.ReplyLength(), static_cast<u32>(rec::kRecordSize));
        ExpectSpans(c, k.spans);
    }
}

TEST_F(LogCommandsTest, ReadLogTailKeepsTheRequestLength) {
    Ring(500, 0);
    EXC_Command c(EXC_COMMAND_ReadLogTail, 0x40);
    c.U32(0x18, 10);
    // RunDirect leaves out the device's cut, so 0x40 is what the command itself left, unlike
    // ReadLog, which sets the full length.
    ASSERT_EQ(c.RunDirect(), 0);
    EXPECT_EQ(c.ReplyLength(), 0x40u);
}

TEST_F(LogCommandsTest, ClearLogEmptiesTheRing) {
    Ring(3000, 1);
    plogTheVXLog->ulSequence = 99;
    // A wrong size shows that clearing restores this field too, not just the positions.
    plogTheVXLog->ulSize = 17;
    EXC_Command clear(EXC_COMMAND_ClearLog);
    ASSERT_EQ(clear.Run(), 0);
    const EXC_LogBuffer* plog = plogTheVXLog;
    EXPECT_EQ(plog->ulSequence.load(), 0u);
    EXPECT_EQ(plog->ulSize, kRing);
    EXPECT_EQ(plog->ulOffset, 0u);
    EXPECT_EQ(plog->bWrapped, 0u);
    EXC_Command read = Filled(EXC_COMMAND_ReadLog);
    read.U32(0x18, kMax).U32(0x1C, 0);
    ASSERT_EQ(read.Run(), 0);
    EXPECT_EQ(read.RBytes(0x10, kMax), std::vector<u8>(kMax, 0));
    // A single read returns kMax bytes at most, so the ring itself is checked to its end.
    for (u32 i = 0; i < kRing; ++i) ASSERT_EQ(plog->pucRing[i], 0) << i;
}

// Once the ring is gone the log reads as empty and clearing touches no
// buffer.
TEST_F(LogCommandsTest, MissingRingReadsAsEmpty) {
    EXC_LogFreeBuffers();
    for (i32 iCode : {EXC_COMMAND_ReadLog, EXC_COMMAND_ReadLogTail, EXC_COMMAND_ClearLog}) {
        SCOPED_TRACE(iCode);
        EXC_Command c = Filled(iCode);
        c.U32(0x18, 100).U32(0x1C, 0);
        ASSERT_EQ(c.Run(), 0);
        // The request words end at 0x1F, so 0x20 is the first byte behind them that still holds
        // the fill. A copy of 100 bytes from 0x10 would have covered it.
        EXPECT_EQ(c.R8(0x20), kSentinel);
        EXPECT_EQ(c.ReplyLength(), static_cast<u32>(rec::kRecordSize));
    }
}

}  // namespace
