// The one-hold log entry against the two appends it stands for, and the
// number writer against the C library's conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../runtime/EXC_Log.h"
#include "../support/EXC_MachineTest.h"

namespace {

EXC_LogValue T(const char* s) { return EXC_ToLogValue(s); }
EXC_LogValue W(u32 v) { return {v, nullptr, 0}; }

// Everything an append can change.
struct LogState {
    std::string ring;
    u32 ulOffset;
    u32 bWrapped;
    u32 ulSequence;
    std::string console;
    bool operator==(const LogState&) const = default;
};

class EXC_LogEntryTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        tm_->E().iDebugLevel = 1;
        tm_->E().ulDebugMask = 0;
        // Old bytes everywhere, so that every byte an append writes shows.
        for (u32 i = 0; i < EXC_LOG_RING_SIZE; ++i) logTheVXLog.pucRing[i] = static_cast<u8>('a' + i % 26);
    }
    void Set(const LogState& s) {
        std::memcpy(logTheVXLog.pucRing, s.ring.data(), EXC_LOG_RING_SIZE);
        logTheVXLog.ulOffset = s.ulOffset;
        logTheVXLog.bWrapped = s.bWrapped;
        logTheVXLog.ulSequence = s.ulSequence;
        tm_->M().ClearConsole();
    }
    LogState Get() {
        return {std::string(reinterpret_cast<const char*>(logTheVXLog.pucRing), EXC_LOG_RING_SIZE),
                logTheVXLog.ulOffset, logTheVXLog.bWrapped, logTheVXLog.ulSequence.load(), tm_->M().ConsoleText()};
    }
};

// From the same state, EXC_LogEntryV leaves ring, offset, wrap flag and
// console as EXC_LogSequence followed by EXC_LogPrintV do: at the ring's
// end (either append split, or landing exactly on the end), from a bad
// offset, with an empty message and with one cut at 1023 characters.
TEST_F(EXC_LogEntryTest, OneHoldEntryEqualsTheTwoAppends) {
    const std::string big(2000, 'x');
    const std::string exact(1023, 'y');
    struct Case {
        const char* name;
        u32 ulOffset;
        u32 bWrapped;
        u32 ulSequence;
        const char* fmt;
        std::vector<EXC_LogValue> values;
    };
    const u32 R = EXC_LOG_RING_SIZE;
    const Case cases[] = {
        {"start", 0, 0, 0, "port %d up\n", {W(80)}},
        {"middle, wrapped before", 5000, 1, 123456, "server %s weight %u\n", {T("alpha"), W(10)}},
        {"entry fills the end", R - 3, 0, 7, "after\n", {}},
        {"entry splits", R - 2, 0, 42, "after\n", {}},
        {"message splits", R - 6, 0, 1000, "0123456789", {}},
        {"message fills the end", R - 13, 0, 1000, "0123456789", {}},
        {"no room left", R, 0, 5, "abc%d", {W(7)}},
        {"bad offset", R + 77, 0, 5, "abc", {}},
        {"empty message", 100, 0, 9, "", {}},
        {"empty message at the end", R - 3, 0, 9, "%s", {EXC_LogValue{0, nullptr, 0}}},
        {"cut", 10, 0, 3, "%s", {T(big.c_str())}},
        {"cut across the end", R - 500, 0, 3, "%s", {T(big.c_str())}},
        {"exactly 1023", R - 1024, 0, 3, "%s", {T(exact.c_str())}},
        {"largest entry", R - 9, 0, 0x80000000u, "m", {}},
        {"sequence 2147483647", 64, 0, 0x7FFFFFFFu, "m", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogState before = Get();
        // Fresh old bytes: an earlier case may have written this same text.
        for (u32 i = 0; i < R; ++i) before.ring[i] = static_cast<char>('a' + i % 26);
        before.ulOffset = c.ulOffset;
        before.bWrapped = c.bWrapped;
        before.ulSequence = c.ulSequence + 1;  // taken by the caller
        before.console.clear();

        Set(before);
        logTheVXLog.ulSequence = c.ulSequence;
        EXC_LogSequence();
        EXC_LogPrintV(c.fmt, c.values.data(), static_cast<int>(c.values.size()));
        const LogState twoAppends = Get();

        Set(before);
        EXC_LogEntryV(c.ulSequence, c.fmt, c.values.data(), static_cast<int>(c.values.size()));
        const LogState oneHold = Get();

        EXPECT_TRUE(oneHold == twoAppends);
        EXPECT_EQ(oneHold.ulOffset, twoAppends.ulOffset);
        EXPECT_EQ(oneHold.bWrapped, twoAppends.bWrapped);
        EXPECT_EQ(oneHold.console, twoAppends.console);
        EXPECT_NE(oneHold.ring, before.ring);
    }
}

// The gate macro takes the number before it evaluates the arguments, as the
// separate entry did.
TEST_F(EXC_LogEntryTest, SequenceIsTakenBeforeTheArguments) {
    tm_->ClearLog();
    logTheVXLog.ulSequence = 4;
    EXC_LOG(1, EXC_DBG_NONE, "next %d\n", logTheVXLog.ulSequence.load());
    EXPECT_EQ(tm_->LogText(), "[4]next 5\n");
    EXPECT_EQ(logTheVXLog.ulSequence, 5u);
}

// Without buffers the number still advances and nothing is written.
class EXC_LogEntryWithoutBuffersTest : public EXC_MachineTest {
protected:
    EXC_TestOptions Options() override {
        EXC_TestOptions o;
        o.bLog = false;
        return o;
    }
};

TEST_F(EXC_LogEntryWithoutBuffersTest, NumberAdvancesNothingWritten) {
    tm_->E().iDebugLevel = 1;
    logTheVXLog.ulSequence = 0;
    EXC_LOG(1, EXC_DBG_NONE, "lost\n");
    EXC_LogEntryV(8, "lost", nullptr, 0);
    EXPECT_EQ(logTheVXLog.ulSequence, 1u);
    EXPECT_EQ(tm_->LogText(), "");
    EXPECT_EQ(tm_->M().ConsoleText(), "");
}

// Every digit count of every base, at width 0 and zero-padded, as the C
// library writes them; near the bound, always the leading part of it.
TEST(EXC_LogNumbers, MatchTheCLibraryAndCutFromTheEnd) {
    std::vector<u32> values = {0, 1, 7, 8, 9, 15, 16, 63, 64, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (u32 p = 10; p <= 1000000000u; p *= 10) {
        values.push_back(p - 1);
        values.push_back(p);
        values.push_back(p + 1);
        if (p > UINT_MAX / 10) break;
    }
    for (int bit = 0; bit < 32; ++bit) {
        values.push_back(1u << bit);
        values.push_back((1u << bit) - 1);
        values.push_back(static_cast<u32>(-static_cast<i64>(1u << bit)));
    }
    struct Conv {
        char letter;
        const char* cfmt;  // the C library's equivalent
        bool bSigned;
    };
    const Conv convs[] = {{'d', "%0*d", true}, {'x', "%0*X", false}, {'X', "%0*X", false}, {'o', "%0*o", false}};
    for (const Conv& cv : convs) {
        for (u32 v : values) {
            for (int width : {0, 1, 12, 13}) {
                SCOPED_TRACE(testing::Message() << cv.letter << " " << v << " width " << width);
                char expected[32];
                if (cv.bSigned) {
                    std::snprintf(expected, sizeof expected, cv.cfmt, width, static_cast<int>(v));
                } else {
                    std::snprintf(expected, sizeof expected, cv.cfmt, width, v);
                }
                const std::string full = expected;
                for (std::size_t room = 0; room <= full.size() + 1; ++room) {
                    char out[40];
                    std::memset(out, '#', sizeof out);
                    char* next = printn(static_cast<i32>(v), cv.letter, out, '0', width, out + room);
                    ASSERT_EQ(std::string(out, static_cast<std::size_t>(next - out)), full.substr(0, room));
                    for (std::size_t i = room; i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << i;
                }
            }
        }
    }
}

// Through the formatter: the digits of every size end where the next
// conversion starts.
TEST(EXC_LogNumbers, FormatterRunsConversionsTogether) {
    char out[128];
    const EXC_LogValue v[] = {W(0), W(9), W(10), W(99), W(100), W(4294967295u), W(0x80000000u), W(0xABCDEF)};
    const int n = lcl_doprnt("%d|%d|%d|%d|%d|%X|%d|%x|%o", v, 8, out, sizeof out, nullptr);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "0|9|10|99|100|FFFFFFFF|-2147483648|ABCDEF|0");
}

}  // namespace
