/*
 * Exercises the log from the gate macro down to the digit writer, running the real code on a
 * simulated machine and comparing exact text. The fixture tests write through EXC_LOG,
 * EXC_LogPrint or EXC_LogSequence, then read the result back as assembled log text, as raw ring
 * bytes or as console output. The ring, its offset, the wrap flag and the sequence number are
 * state of the current machine, so tests set them by hand to reach edge positions. The format
 * tests need no machine: they call lcl_doprnt and printn on '#'-filled arrays, so a write past the
 * bound shows up.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../../runtime/EXC_Log.h"
#include "../support/EXC_MachineTest.h"

namespace {

// A number carries a null text pointer. That is why "%s" given W(0x1234) ends the output just as a
// null string does.
EXC_LogValue W(u32 v) { return {v, nullptr, 0}; }
EXC_LogValue T(const char* s) { return EXC_ToLogValue(s); }

// Each test starts with an empty ring, an empty console and sequence 0. Tests that change the
// offset, the wrap flag or the gate rely on this set-up to keep cases independent.
class EXC_LogTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        tm_->ClearLog();
        tm_->M().ClearConsole();
        logTheVXLog.ulSequence = 0;
        // Level 1 with an empty mask lets EXC_LOG(1, EXC_DBG_NONE, ...) through, the form that
        // nearly all tests here use.
        tm_->E().iDebugLevel = 1;
        tm_->E().ulDebugMask = 0;
    }
    // Gives the bytes at their physical positions, so a test can tell where a message landed;
    // LogText() gives them in message order instead.
    const char* Ring() { return reinterpret_cast<const char*>(logTheVXLog.pucRing); }
    std::string Console() { return tm_->M().ConsoleText(); }
};

// Same set-up with the log switched off in the machine options, so the ring pointer stays null
// while messages are issued.
class EXC_LogWithoutBuffersTest : public EXC_LogTest {
protected:
    EXC_TestOptions Options() override {
        EXC_TestOptions o;
        o.bLog = false;
        return o;
    }
};

// Characters run from '!' to 'z' and repeat after 90, so the two halves of a 100-character message
// differ and a swapped or shifted half is noticed. Index 4 is '%', so the pattern must be passed
// as a "%s" value and not as the format itself.
std::string Pattern(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('!' + i % 90);
    return s;
}

// Every message is a "[n]" entry followed by its own text.
TEST_F(EXC_LogTest, MessagesAreStoredBackToBackAfterTheirSequenceEntry) {
    EXC_LOG(1, EXC_DBG_NONE, "port %d up\n", 80);
    EXC_LOG(1, EXC_DBG_NONE, "server %s weight %u\n", "alpha", 10);
    struct {
        char acLabel[4];  // full field, no terminator
        char acAfter[4];
    } rec = {{'w', 'e', 'b', '1'}, {'X', 'X', 'X', '\0'}};
    // The array's size has to bound the read: a plain string read would run on into acAfter and
    // log "web1XXX".
    EXC_LogPrint("raw %s|", rec.acLabel);
    EXPECT_EQ(tm_->LogText(), "[0]port 80 up\n[1]server alpha weight 10\nraw web1|");
    // Two EXC_LOG calls advance the number; the bare EXC_LogPrint neither writes an entry nor
    // counts.
    EXPECT_EQ(logTheVXLog.ulSequence, 2u);
    EXPECT_EQ(logTheVXLog.ulOffset, tm_->LogText().size());
    EXPECT_EQ(logTheVXLog.bWrapped, 0u);
}

TEST_F(EXC_LogTest, SequenceEntryHasNoNewlineAndPrintsSigned) {
    EXC_LogSequence();
    EXC_LogSequence();
    // The counter is unsigned but printed as signed: 0x7FFFFFFF gives 2147483647, the next value
    // 0x80000000 gives -2147483648, and the counter ends at 0x80000001.
    logTheVXLog.ulSequence = 0x7FFFFFFFu;
    EXC_LogSequence();
    EXC_LogSequence();
    EXPECT_EQ(tm_->LogText(), "[0][1][2147483647][-2147483648]");
    EXPECT_EQ(logTheVXLog.ulSequence, 0x80000001u);
}

TEST_F(EXC_LogTest, MessageSplitsAcrossTheEndOfTheRing) {
    const std::string msg = Pattern(100);
    // With 50 bytes left, a 100-character message puts its first 50 at the end of the ring and the
    // other 50 at the start, leaving the offset at 50.
    logTheVXLog.ulOffset = EXC_LOG_RING_SIZE - 50;
    EXC_LogPrint("%s", msg.c_str());
    EXPECT_EQ(logTheVXLog.ulOffset, 50u);
    EXPECT_EQ(logTheVXLog.bWrapped, 1u);
    EXPECT_EQ(std::string(Ring() + EXC_LOG_RING_SIZE - 50, 50), msg.substr(0, 50));
    EXPECT_EQ(std::string(Ring(), 50), msg.substr(50));
    EXPECT_EQ(Ring()[50], '\0');
    const std::string text = tm_->LogText();
    // After a wrap the text covers the whole ring, starting at the offset, so bytes not yet
    // written count towards its size and the newest message comes last.
    ASSERT_EQ(text.size(), EXC_LOG_RING_SIZE);
    EXPECT_EQ(text.substr(text.size() - 100), msg);
}

TEST_F(EXC_LogTest, ExactFillStaysAtTheEndUntilTheNextMessage) {
    logTheVXLog.ulOffset = EXC_LOG_RING_SIZE - 10;
    EXC_LogPrint("0123456789");
    // The offset may equal the ring size, one past the last byte. The wrap is put off until there
    // is something more to store, so code that indexes with the offset must allow for this value.
    EXPECT_EQ(logTheVXLog.ulOffset, EXC_LOG_RING_SIZE);
    EXPECT_EQ(logTheVXLog.bWrapped, 0u);
    EXPECT_EQ(std::string(Ring() + EXC_LOG_RING_SIZE - 10, 10), "0123456789");

    // No room left: nothing goes at the end, all of it at the start.
    EXC_LogPrint("abc%d", 7);
    EXPECT_EQ(logTheVXLog.ulOffset, 4u);
    EXPECT_EQ(logTheVXLog.bWrapped, 1u);
    EXPECT_EQ(std::string(Ring(), 4), "abc7");
    EXPECT_EQ(std::string(Ring() + EXC_LOG_RING_SIZE - 10, 10), "0123456789");
    const std::string text = tm_->LogText();
    EXPECT_EQ(text.substr(text.size() - 14), "0123456789abc7");
}

TEST_F(EXC_LogTest, EmptyResultChangesNothing) {
    EXC_LogPrint("ab");
    // A null text ends the walk over the format, so " tail" is not written either. "%%" yields no
    // character at all, so all three calls produce an empty result.
    const char* none = nullptr;
    EXC_LogPrint("");
    EXC_LogPrint("%s tail", none);
    EXC_LogPrint("%%");
    EXPECT_EQ(tm_->LogText(), "ab");
    EXPECT_EQ(logTheVXLog.ulOffset, 2u);

    // Not even at the very end of the ring.
    logTheVXLog.ulOffset = EXC_LOG_RING_SIZE;
    EXC_LogPrint("");
    EXPECT_EQ(logTheVXLog.ulOffset, EXC_LOG_RING_SIZE);
    EXPECT_EQ(logTheVXLog.bWrapped, 0u);
    EXPECT_EQ(Console(), "");
}

TEST_F(EXC_LogTest, CutAt1023CharactersWithOneConsoleNotice) {
    // The "[0]" entry is written separately and does not use up part of the message's 1023
    // characters.
    const std::string big(2000, 'x');
    EXC_LOG(1, EXC_DBG_NONE, "%s", big.c_str());
    EXPECT_EQ(tm_->LogText(), "[0]" + std::string(1023, 'x'));
    EXPECT_EQ(Console(), "<1>EXC_Log: buffer overflow!\n");

    // A cut inside a number counts too; exactly 1023 characters does not.
    tm_->ClearLog();
    tm_->M().ClearConsole();
    const std::string fill(1020, 'y');
    EXC_LogPrint("%s", std::string(1023, 'z').c_str());
    EXPECT_EQ(Console(), "");
    // 1020 fill characters leave room for three digits, so 123456 is stored as "123" and the
    // notice appears once.
    EXC_LogPrint("%s%d", fill.c_str(), 123456);
    EXPECT_EQ(tm_->LogText(), std::string(1023, 'z') + fill + "123");
    EXPECT_EQ(Console(), "<1>EXC_Log: buffer overflow!\n");
}

TEST_F(EXC_LogWithoutBuffersTest, MessagesAreDroppedSilently) {
    EXPECT_EQ(logTheVXLog.pucRing, nullptr);
    // 3000 characters would raise the overflow notice if they were formatted; the empty console
    // shows that the missing buffers are noticed before that.
    EXC_LOG(1, EXC_DBG_NONE, "lost %s\n", std::string(3000, 'q').c_str());
    EXC_LogPrint("lost");
    EXPECT_EQ(tm_->LogText(), "");
    EXPECT_EQ(Console(), "");
}

TEST_F(EXC_LogTest, FreedBuffersDropMessagesAndAllocationResetsTheRing) {
    // The log owns two blocks, the ring and the scratch buffer, so freeing lowers the count by two
    // and allocating again brings it back to this value.
    const std::size_t live = kern::LiveKmallocBlocks();
    EXC_LogFreeBuffers();
    EXPECT_EQ(kern::LiveKmallocBlocks(), live - 2);
    EXPECT_EQ(logTheVXLog.pucRing, nullptr);
    EXPECT_EQ(logTheVXLog.pucScratch, nullptr);
    EXC_LOG(1, EXC_DBG_NONE, "after free\n");
    EXC_LogFreeBuffers();  // a second call frees nothing

    // Stale values, so that the checks below prove that allocation resets them rather than finding
    // them already zero.
    logTheVXLog.ulSequence = 9;
    logTheVXLog.ulOffset = 77;
    logTheVXLog.bWrapped = 1;
    EXC_LogAllocBuffers();
    ASSERT_NE(logTheVXLog.pucRing, nullptr);
    ASSERT_NE(logTheVXLog.pucScratch, nullptr);
    EXPECT_EQ(logTheVXLog.ulSequence, 0u);
    EXPECT_EQ(logTheVXLog.ulSize, 102400u);
    EXPECT_EQ(logTheVXLog.ulOffset, 0u);
    EXPECT_EQ(logTheVXLog.bWrapped, 0u);
    // Built with an explicit length, since a string made from the pointer alone would stop at the
    // first zero byte and compare nothing.
    const std::string ring(Ring(), EXC_LOG_RING_SIZE);
    EXPECT_EQ(ring, std::string(EXC_LOG_RING_SIZE, '\0'));
    EXPECT_EQ(kern::LiveKmallocBlocks(), live);
}

TEST_F(EXC_LogTest, FailedAllocationLeavesTheLogOff) {
    // Fails the first and then the second of the two allocations. In the second case the block
    // already obtained must be given back, which the unchanged live count shows.
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        EXC_LogFreeBuffers();
        const std::size_t live = kern::LiveKmallocBlocks();
        kern::FailNthKmalloc(static_cast<std::uint64_t>(nth));
        EXC_LogAllocBuffers();
        kern::ClearKmallocFaults();
        EXPECT_EQ(logTheVXLog.pucRing, nullptr);
        EXPECT_EQ(logTheVXLog.pucScratch, nullptr);
        EXPECT_EQ(kern::LiveKmallocBlocks(), live);
        EXC_LOG(1, EXC_DBG_NONE, "dropped\n");
        EXPECT_EQ(Console(), "");
    }
}

TEST_F(EXC_LogTest, NoExecutorWritesNothing) {
    // The executor pointer is put back before any check, so the rest of the test and the teardown
    // run with the machine complete.
    EXC_Executor* pe = peTheVXExecutor;
    peTheVXExecutor = nullptr;
    EXC_LogPrint("nobody");
    peTheVXExecutor = pe;
    EXPECT_EQ(tm_->LogText(), "");
}

// The log lock is the innermost one: any other lock may be held.
TEST_F(EXC_LogTest, WritesUnderEveryOtherLock) {
    EXC_Executor& e = tm_->E();
    EXC_Lock* locks[] = {&e.lockCommand, &e.lockExecutor, &e.lockConnectionTable, &e.lockHaQueue,
                         &e.lockAffinity, &e.lockPate, &e.lockFragmentTable};
    // The locks are taken one at a time, each released at the end of its round; seven locks give
    // seven characters.
    for (EXC_Lock* l : locks) {
        EXC_LockGuard g(*l);
        EXC_LogPrint("x");
    }
    EXPECT_EQ(tm_->LogText(), "xxxxxxx");
}

// A message passes when its level is at most the current level and its mask is EXC_DBG_NONE or
// shares at least one bit with the current mask. For example, level 5 with mask 0 passes a level 3
// EXC_DBG_NONE message but stops a level 3 EXC_DBG_ANY one.
TEST_F(EXC_LogTest, GateTestsLevelAndMaskBeforeArguments) {
    struct Case {
        i32 iLevel;
        u32 ulMask;
        int iMsgLevel;
        u32 ulMsgMask;
        bool bWritten;
    };
    const Case cases[] = {
        {0, 0, 1, EXC_DBG_NONE, false},
        {-1, 0xFFFFFFFF, 1, EXC_DBG_ANY, false},
        {1, 0, 1, EXC_DBG_NONE, true},
        {1, 0, 2, EXC_DBG_NONE, false},
        {9, 0, 9, EXC_DBG_NONE, true},
        {5, 0, 3, EXC_DBG_NONE, true},
        {5, 0, 3, EXC_DBG_PACKET, false},
        {5, EXC_DBG_PACKET, 3, EXC_DBG_PACKET, true},
        {5, EXC_DBG_CKSUM | EXC_DBG_RULE, 3, EXC_DBG_PACKET, false},
        {5, EXC_DBG_SNIFF_UDP | EXC_DBG_PACKET, 3, EXC_DBG_SNIFF_UDP, true},
        {2, EXC_DBG_PACKET, 3, EXC_DBG_PACKET, false},
        {5, 0, 3, EXC_DBG_ANY, false},
        {5, 0x1, 3, EXC_DBG_ANY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.iLevel << " mask " << c.ulMask << " msg " << c.iMsgLevel
                                        << "/" << c.ulMsgMask);
        tm_->ClearLog();
        logTheVXLog.ulSequence = 0;
        tm_->E().iDebugLevel = c.iLevel;
        tm_->E().ulDebugMask = c.ulMask;
        // Counts how often the argument is evaluated. A closed gate must leave it at 0, so callers
        // must not put needed side effects in log arguments.
        int evaluated = 0;
        EXC_LOG(c.iMsgLevel, c.ulMsgMask, "n=%d\n", ++evaluated);
        EXPECT_EQ(evaluated, c.bWritten ? 1 : 0);
        EXPECT_EQ(tm_->LogText(), c.bWritten ? "[0]n=1\n" : "");
        EXPECT_EQ(logTheVXLog.ulSequence, c.bWritten ? 1u : 0u);
    }
}

TEST(EXC_LogFormat, Conversions) {
    struct Fields {
        char acName[4];  // full, no terminator
        char acNext[4];
        char acShort[8];
    };
    // acName fills its field and is followed by 'Q's, so reading beyond the array would show as
    // "wxyzQQQ".
    const Fields f = {{'w', 'x', 'y', 'z'}, {'Q', 'Q', 'Q', '\0'}, "ab"};
    struct Case {
        const char* fmt;
        std::vector<EXC_LogValue> values;
        const char* expected;
    };
    // The sign comes before the padding, so -5 in "%4d" is "-  5". Zero padding applies to numbers
    // but not to texts. Values are cut to 32 bits: 0x100000005 prints as 5, and the pointer
    // 0x123456789ABC as 56789ABC. "%u" prints as signed. An unknown letter is dropped without
    // using up a value, so "%ld %d" with the single value 7 gives "d 7". A negative "*" width
    // means no padding.
    const Case cases[] = {
        {"plain text", {}, "plain text"},
        {"%5s|", {T("abc")}, "  abc|"},
        {"%05s|", {T("abc")}, "  abc|"},
        {"%2s|", {T("abcd")}, "abcd|"},
        {"%05d", {W(42)}, "00042"},
        {"% 5d", {W(42)}, "   42"},
        {"%3d", {W(12345)}, "12345"},
        {"%d %D", {W(0), W(12)}, "0 12"},
        {"%4d|%04d", {W(static_cast<u32>(-5)), W(static_cast<u32>(-5))}, "-  5|-005"},
        {"%d", {W(0x80000000u)}, "-2147483648"},
        {"%u", {W(4294967295u)}, "-1"},
        {"%u", {W(3000000000u)}, "-1294967296"},
        {"%x", {W(255)}, "FF"},
        {"%X", {W(0xFFFFFFFFu)}, "FFFFFFFF"},
        {"%x", {W(static_cast<u32>(-16))}, "FFFFFFF0"},
        {"%5x|%05X", {W(0), W(0xab)}, "    0|000AB"},
        {"%o %o", {W(8), W(0xFFFFFFFFu)}, "10 37777777777"},
        {"%c%c", {W(65), W(0x142)}, "AB"},
        {"%ld %d", {W(7)}, "d 7"},
        {"100%% %d", {W(3)}, "100 3"},
        {"%q%d", {W(3)}, "3"},
        {"%*d|", {W(6), W(42)}, "    42|"},
        {"%0*d|%*s|", {W(4), W(7), W(3), T("a")}, "0007|  a|"},
        {"%*d|", {W(static_cast<u32>(-3)), W(42)}, "42|"},
        {"%p", {EXC_ToLogValue(reinterpret_cast<int*>(static_cast<std::uintptr_t>(0x123456789ABCull)))}, "56789ABC"},
        {"%08p", {EXC_ToLogValue(reinterpret_cast<int*>(static_cast<std::uintptr_t>(0xABu)))}, "000000AB"},
        {"a%sb%d", {EXC_LogValue{0, nullptr, 0}, W(1)}, "a"},
        {"a%sb", {W(0x1234)}, "a"},  // a number is not a text
        {"%d %s!", {}, "0 "},       // missing values: 0, then a null text
        {"[%s]", {EXC_ToLogValue(EXC_LogText{"abcdef", 3})}, "[abc]"},
        {"[%s][%s]", {EXC_ToLogValue(f.acName), EXC_ToLogValue(f.acShort)}, "[wxyz][ab]"},
        {"[%6s]", {EXC_ToLogValue(f.acName)}, "[  wxyz]"},
        {"%d %d %d %d", {EXC_ToLogValue(EXC_Relaxed<i32>(-7)), EXC_ToLogValue(0x100000005ull), EXC_ToLogValue(true),
                         EXC_ToLogValue(EXC_DBGW_RESETS)}, "-7 5 1 25"},
        {"ab%", {}, "ab"},
        {"ab%05", {}, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        char out[64];
        std::memset(out, '#', sizeof out);
        // Starts at a value that is neither result, so a call that leaves the flag unset fails the
        // check.
        int cut = -1;
        const int n = lcl_doprnt(c.fmt, c.values.data(), static_cast<int>(c.values.size()), out, 48, &cut);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.expected);
        EXPECT_EQ(out[n], '\0');
        EXPECT_EQ(cut, 0);
    }
}

// The output never passes limit - 1 characters; only running into that bound
// is a cut, while the width test stops the walk silently.
TEST(EXC_LogFormat, OutputBound) {
    struct Case {
        const char* fmt;
        std::vector<EXC_LogValue> values;
        int limit;
        const char* expected;
        int cut;
    };
    // With limit 8, "abc" leaves four characters: width 4 fits and gives "abc   1", while width 5
    // stops the walk before the number with no cut reported. A text longer than its width is
    // tested by its real length, so "vwxyz" loses its last letter and counts as a cut. The two
    // huge widths must not overflow: 2147483648 wrapped to a negative width would print "abc1".
    const Case cases[] = {
        {"abcdefg", {}, 8, "abcdefg", 0},
        {"abcdefgh", {}, 8, "abcdefg", 1},
        {"abc%d", {W(1234)}, 8, "abc1234", 0},
        {"abc%d", {W(12345678)}, 8, "abc1234", 1},
        {"abc%d", {W(static_cast<u32>(-1234567))}, 8, "abc-123", 1},
        {"abc%4d", {W(1)}, 8, "abc   1", 0},
        {"abc%5d", {W(1)}, 8, "abc", 0},
        {"abc%5s", {T("x")}, 8, "abc", 0},
        {"abc%2s", {T("wxyz")}, 8, "abcwxyz", 0},
        {"abc%2s", {T("vwxyz")}, 8, "abcvwxy", 1},
        {"abcdefg%c", {W('h')}, 8, "abcdefg", 1},
        {"abcdefg%%", {}, 8, "abcdefg", 0},
        {"%s", {T("xyz")}, 1, "", 1},
        {"", {}, 1, "", 0},
        {"abc%*d", {W(0x7FFFFFFF), W(1)}, 8, "abc", 0},
        {"abc%2147483648d", {W(1)}, 8, "abc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fmt << " limit " << c.limit);
        char out[32];
        std::memset(out, '#', sizeof out);
        int cut = -1;
        const int n = lcl_doprnt(c.fmt, c.values.data(), static_cast<int>(c.values.size()), out, c.limit, &cut);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.expected);
        EXPECT_EQ(out[n], '\0');
        EXPECT_EQ(cut, c.cut);
        // Everything from the limit on must be untouched; the terminator has to fit inside the
        // limit too.
        for (std::size_t i = static_cast<std::size_t>(c.limit); i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << i;
    }
}

TEST(EXC_LogFormat, NumberWriter) {
    struct Case {
        i32 value;
        char letter;
        char pad;
        int width;
        int room;
        const char* expected;
    };
    // Hexadecimal and octal treat the value as unsigned, so -1 in octal is 37777777777; an unknown
    // letter falls back to decimal. The room cuts after the sign and padding are placed: -5 with
    // width 4 and room 2 leaves "-0".
    const Case cases[] = {
        {0, 'd', ' ', 0, 16, "0"},
        {-5, 'd', ' ', 4, 16, "-  5"},
        {-5, 'd', '0', 4, 16, "-005"},
        {INT_MIN, 'd', ' ', 0, 16, "-2147483648"},
        {INT_MAX, 'x', ' ', 0, 16, "7FFFFFFF"},
        {-1, 'x', '0', 12, 16, "0000FFFFFFFF"},
        {-1, 'o', ' ', 0, 16, "37777777777"},
        {42, 'z', ' ', 0, 16, "42"},
        {123456, 'd', ' ', 0, 3, "123"},
        {-5, 'd', '0', 4, 2, "-0"},
        {7, 'd', ' ', 3, 0, ""},
        {7, 'd', ' ', -2, 16, "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " " << c.letter << " width " << c.width << " room " << c.room);
        char out[24];
        std::memset(out, '#', sizeof out);
        // The writer adds no terminator and returns the position after its last character, which
        // equals the start when there is no room. The caller must terminate the text.
        char* next = printn(c.value, c.letter, out, c.pad, c.width, out + c.room);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(next - out)), c.expected);
        for (std::size_t i = static_cast<std::size_t>(c.room); i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << i;
    }
}

TEST_F(EXC_LogTest, AddressTextsUseTheirOwnBuffers) {
    // Each function returns a pointer to its own buffer in the module's runtime data, so two
    // addresses can appear in one message if each goes through a different function. A second call
    // to the same function changes the text behind the earlier pointer.
    const char* a = exc::inet_ntoa(EXC_IpAddr(10, 1, 2, 3));
    const char* b = exc::inet3_ntoa(EXC_IpAddr(255, 255, 255, 255));
    EXPECT_STREQ(a, "10.1.2.3");
    EXPECT_STREQ(b, "255.255.255.255");
    EXPECT_EQ(exc::inet_ntoa(EXC_IpAddr(0, 0, 0, 0)), a);  // overwritten in place
    EXPECT_STREQ(a, "0.0.0.0");
    EXPECT_STREQ(b, "255.255.255.255");
    EXPECT_EQ(a, tm_->Mod().runtime.szInetNtoa);
    EXPECT_EQ(b, tm_->Mod().runtime.szInet3Ntoa);
}

TEST_F(EXC_LogTest, TwoMachinesKeepTheirOwnLogAndCounters) {
    EXC_TestMachine other("m2", &clock_);
    // Run makes the other machine current for the length of the call, so the same global names
    // reach its log, counters and buffers. Outside it they mean the fixture's machine again.
    other.Run([&] {
        other.E().iDebugLevel = 1;
        EXC_LOG(1, EXC_DBG_NONE, "only on %s at %s\n", "m2", exc::inet_ntoa(EXC_IpAddr(10, 0, 0, 2)));
        EXC_DbgInc(EXC_DBGW_RESETS);
    });
    EXC_LOG(1, EXC_DBG_NONE, "only on m1\n");
    EXC_LOG(1, EXC_DBG_NONE, "again\n");

    EXPECT_EQ(other.LogText(), "[0]only on m2 at 10.0.0.2\n");
    EXPECT_EQ(tm_->LogText(), "[0]only on m1\n[1]again\n");
    EXPECT_EQ(logTheVXLog.ulSequence, 2u);
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_RESETS), 0u);
    // The other machine formatted an address, yet this machine's buffer is still empty.
    EXPECT_STREQ(tm_->Mod().runtime.szInetNtoa, "");
    other.Run([&] {
        EXPECT_EQ(logTheVXLog.ulSequence, 1u);
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_RESETS), 1u);
    });
    EXPECT_EQ(other.M().ConsoleText(), "");
}

}  // namespace
