// The formatter's and the ring's bytes, fixed: a table of outputs to read,
// and sweeps over every conversion, flag, width, value and bound whose
// digests were recorded from the formatter as it stood when the log's texts
// were settled. A faster formatter must reproduce them byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../../runtime/EXC_Log.h"
#include "../support/EXC_MachineTest.h"

namespace {

using namespace std::string_literals;

EXC_LogValue W(u32 v) { return {v, nullptr, 0}; }
EXC_LogValue T(const char* s) { return EXC_ToLogValue(s); }
EXC_LogValue Bounded(const char* s, u32 ulMax) { return EXC_ToLogValue(EXC_LogText{s, ulMax}); }
EXC_LogValue Ptr(std::uintptr_t p) { return EXC_ToLogValue(reinterpret_cast<const int*>(p)); }
constexpr EXC_LogValue kNullText{0, nullptr, 0};

struct Formatted {
    std::string text;
    int n;
    int cut;
};

// Formats into a buffer of old bytes; checks that nothing is written past
// the NUL or at or beyond the limit.
Formatted Format(const char* fmt, const std::vector<EXC_LogValue>& v, int limit) {
    std::vector<char> out(static_cast<std::size_t>(limit) + 16, '#');
    int cut = -1;
    const int n = lcl_doprnt(fmt, v.data(), static_cast<int>(v.size()), out.data(), limit, &cut);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, limit);
    EXPECT_EQ(out[static_cast<std::size_t>(n)], '\0');
    EXPECT_TRUE(std::all_of(out.begin() + n + 1, out.end(), [](char c) { return c == '#'; })) << "written past the end";
    return {std::string(out.data(), static_cast<std::size_t>(n)), n, cut};
}

// FNV-1a over everything a run gives back.
struct Digest {
    u64 h = 14695981039346656037ull;
    void Add(const void* p, std::size_t n) {
        const u8* b = static_cast<const u8*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    }
    void Add(const std::string& s) {
        const u64 n = s.size();
        Add(&n, sizeof n);
        Add(s.data(), s.size());
    }
    void Add(int v) { Add(&v, sizeof v); }
};

struct GoldenCase {
    const char* fmt;
    std::vector<EXC_LogValue> values;
    int limit;
    std::string expected;
    int cut;
};

TEST(EXC_LogGolden, Table) {
    const GoldenCase cases[] = {
        // Decimal: signs, pads, widths; u is signed too.
        {"%d|%d|%d|%d", {W(0), W(7), W(10), W(2147483647)}, 1024, "0|7|10|2147483647", 0},
        {"%d|%D|%u", {W(static_cast<u32>(-1)), W(static_cast<u32>(-42)), W(0x80000000u)}, 1024,
         "-1|-42|-2147483648", 0},
        {"%6d|%06d|% 6d", {W(static_cast<u32>(-42)), W(static_cast<u32>(-42)), W(42)}, 1024, "-   42|-00042|    42", 0},
        {"%1d|%2d|%02d", {W(123), W(5), W(0)}, 1024, "123| 5|00", 0},
        {"%u %u", {W(4294967295u), W(99)}, 1024, "-1 99", 0},
        // Hexadecimal, both letters upper case; negatives as 32-bit patterns.
        {"%x|%X|%x|%X", {W(0), W(0xabcdef), W(0x80000000u), W(static_cast<u32>(-2))}, 1024,
         "0|ABCDEF|80000000|FFFFFFFE", 0},
        {"0x%08X|%8x|%2X", {W(0x1f), W(0xBEEF), W(0x12345)}, 1024, "0x0000001F|    BEEF|12345", 0},
        {"%010x", {W(static_cast<u32>(-1))}, 1024, "00FFFFFFFF", 0},
        // Octal.
        {"%o|%o|%o|%04o", {W(0), W(8), W(0xFFFFFFFFu), W(7)}, 1024, "0|10|37777777777|0007", 0},
        // Characters: the low byte.
        {"%c%c%c", {W('o'), W(0x14B), W(' ')}, 1024, "oK ", 0},
        {"%3c|", {W('x')}, 1024, "x|", 0},
        // Texts: right-aligned in blanks, never zeros; bounded fields.
        {"[%s][%8s][%08s][%1s]", {T("abc"), T("abc"), T("abc"), T("abc")}, 1024, "[abc][     abc][     abc][abc]", 0},
        {"[%s][%4s]", {T(""), T("")}, 1024, "[][    ]", 0},
        {"[%s][%5s][%s]", {Bounded("abcdef", 3), Bounded("abcdef", 2), Bounded("ab", 9)}, 1024, "[abc][   ab][ab]", 0},
        {"a%sb", {kNullText}, 1024, "a", 0},
        {"%d%s%d", {W(1), kNullText, W(2)}, 1024, "1", 0},
        // Pointers print their low 32 bits in hexadecimal.
        {"%p %p %010p", {Ptr(0x1234), Ptr(0xFEDCBA9876543210ull), Ptr(0xA)}, 1024, "1234 76543210 000000000A", 0},
        // Widths from the values, negative ones ignored.
        {"%*d|%0*x|%*s|", {W(5), W(3), W(4), W(0xA), W(3), T("z")}, 1024, "    3|000A|  z|", 0},
        {"%*d|%*d|", {W(static_cast<u32>(-9)), W(12), W(0), W(3)}, 1024, "12|3|", 0},
        // Letters without output take no value.
        {"%%|%ld|%q|%5%|%lu", {W(6), W(7)}, 1024, "|d|||u", 0},
        {"%l%d", {W(6)}, 1024, "6", 0},
        // Missing values read as 0, a missing text as null.
        {"%d %x %c|%s|", {W(3)}, 1024, "3 0 \0|"s, 0},
        // Endings inside a conversion.
        {"ab%", {}, 1024, "ab", 0},
        {"ab% ", {}, 1024, "ab", 0},
        {"ab%0", {}, 1024, "ab", 0},
        {"ab%12", {}, 1024, "ab", 0},
        {"ab%*", {W(3)}, 1024, "ab", 0},
        {"", {}, 1024, "", 0},
        // The bound: output stops at limit - 1 characters, and that is a cut.
        {"0123456789", {}, 11, "0123456789", 0},
        {"0123456789", {}, 10, "012345678", 1},
        {"0123456789", {}, 1, "", 1},
        {"ab%d", {W(123456)}, 6, "ab123", 1},
        {"ab%d", {W(static_cast<u32>(-123))}, 4, "ab-", 1},
        {"ab%03d", {W(static_cast<u32>(-123456))}, 8, "ab-1234", 1},
        {"ab%06d", {W(static_cast<u32>(-1))}, 9, "ab-00001", 0},
        {"ab%X", {W(0xABCDEF12)}, 7, "abABCD", 1},
        {"ab%c", {W('c')}, 3, "ab", 1},
        {"ab%s", {T("cdef")}, 5, "abcd", 1},
        {"ab%2s", {T("cdef")}, 5, "abcd", 1},
        {"ab%3s", {T("c")}, 6, "ab  c", 0},
        {"abc%%d", {}, 4, "abc", 1},
        // The width test stops the walk before the letter, without a cut.
        {"ab%3d", {W(1)}, 5, "ab", 0},
        {"ab%2d", {W(1)}, 5, "ab 1", 0},
        {"ab%3s", {T("c")}, 5, "ab", 0},
        {"ab%3s", {T("cdef")}, 5, "ab", 0},
        {"ab%*d", {W(2), W(1)}, 4, "ab", 0},
        {"ab%5%cd", {}, 6, "ab", 0},
        {"ab%2147483647d", {W(1)}, 1024, "ab", 0},
        {"ab%99999999999d", {W(1)}, 1024, "ab", 0},
        // A message of 1023 characters is whole.
        {"%1023d", {W(1)}, 1024, std::string(1022, ' ') + "1", 0},
    };
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.fmt << "\" limit " << c.limit);
        const Formatted f = Format(c.fmt, c.values, c.limit);
        EXPECT_EQ(f.text, c.expected);
        EXPECT_EQ(f.cut, c.cut);
    }
}

// Texts of every length up to past the short copies, in the format and
// through %s, each whole and nothing beyond it.
TEST(EXC_LogGolden, TextsOfEveryLength) {
    for (std::size_t n = 0; n <= 80; ++n) {
        SCOPED_TRACE(n);
        std::string a, b;
        for (std::size_t i = 0; i < n; ++i) {
            a += static_cast<char>('a' + i % 26);
            b += static_cast<char>('A' + (i * 7) % 26);
        }
        const std::string fmt = "<" + a + "%s>";
        EXPECT_EQ(Format(fmt.c_str(), {T(b.c_str())}, 1024).text, "<" + a + b + ">");
        EXPECT_EQ(Format(fmt.c_str(), {Bounded(b.c_str(), static_cast<u32>(n / 2 + 1))}, 1024).text,
                  "<" + a + b.substr(0, n / 2 + 1) + ">");
    }
}

// Every conversion letter (and the letters without output) after every
// kind of text, with each pad, each kind of width and a text after it, for
// a spread of values, at every bound from nothing to more than enough.
TEST(EXC_LogGolden, SweepOfSingleConversions) {
    const char* const prefixes[] = {"", "ab", "[0123456789abcdefghij]"};
    const char* const flags[] = {"", " ", "0"};
    const char* const widths[] = {"", "1", "5", "12", "*"};
    const char letters[] = {'d', 'D', 'u', 'x', 'X', 'o', 'c', 's', 'p', '%', 'l', 'q'};
    const char* const suffixes[] = {"", "|z\n"};
    const u32 numbers[] = {0, 1, 9, 10, 99, 100, 12345, 99999, 100000, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu,
                           static_cast<u32>(-5), static_cast<u32>(-1000000), 0xABCDEF, 'A'};
    const EXC_LogValue texts[] = {T(""), T("a"), T("abcd"), T("abcdefghijklmnopq"), Bounded("abcdef", 3), kNullText};
    const u32 starWidths[] = {static_cast<u32>(-3), 0, 4, 15};

    Digest d;
    int runs = 0;
    for (const char* prefix : prefixes)
        for (const char* flag : flags)
            for (const char* width : widths)
                for (char letter : letters)
                    for (const char* suffix : suffixes) {
                        const std::string fmt = std::string(prefix) + "%" + flag + width + letter + suffix;
                        std::vector<std::vector<EXC_LogValue>> valueSets;
                        if (letter == 's') {
                            for (const EXC_LogValue& t : texts) valueSets.push_back({t});
                        } else {
                            for (u32 v : numbers) valueSets.push_back({W(v)});
                        }
                        if (std::strcmp(width, "*") == 0) {
                            std::vector<std::vector<EXC_LogValue>> starred;
                            for (u32 sw : starWidths)
                                for (const auto& vs : valueSets) starred.push_back({W(sw), vs[0]});
                            valueSets = starred;
                        }
                        for (const auto& vs : valueSets) {
                            const Formatted whole = Format(fmt.c_str(), vs, 1024);
                            const int top = whole.n + 3;
                            for (int limit = 1; limit <= top; ++limit) {
                                const Formatted f = limit == 1024 ? whole : Format(fmt.c_str(), vs, limit);
                                d.Add(f.text);
                                d.Add(f.cut);
                                ++runs;
                            }
                        }
                    }
    EXPECT_GT(runs, 50000);
    EXPECT_EQ(d.h, 0x87be35cfea8312bcull) << std::hex << "digest 0x" << d.h;
}

// Several conversions in one text, with values missing at the end.
TEST(EXC_LogGolden, SweepOfMixedMessages) {
    const char* const fmts[] = {
        "CR 0x%X-> cli=0x%X 0x%X clus=0x%X 0x%X state=0x%X \n",
        "  psrv=0x%X pcrNAT=0x%X ts=%d tib=%d seq=0x%X ack=0x%X\n",
        "%s: CR 0x%X in bucket %d, hashes to %d\n",
        " Seq : %u\n",
        "regular TOSERVER\n",
        "%d.%d.%d.%d:%u %s %c%c %05d|%-3d|%*s|%%|%lx\n",
        "%s%s%s%d%x%o%c",
    };
    // Texts with a fixed word, so that a number conversion meeting one
    // prints the same whatever the address.
    const EXC_LogValue pool[] = {W(0x8F3A2B10u), {0x7E57, "text", 0},      W(80),          W(static_cast<u32>(-7)),
                                 {0xABC, "abcdefgh", 0}, W(65), W(3), W(0xFFFFu), W(1234567890), W(0)};
    Digest d;
    for (const char* fmt : fmts) {
        for (std::size_t nValues = 0; nValues <= 8; ++nValues) {
            for (std::size_t start = 0; start < 3; ++start) {
                std::vector<EXC_LogValue> vs;
                for (std::size_t i = 0; i < nValues; ++i) vs.push_back(pool[(start + i) % std::size(pool)]);
                const Formatted whole = Format(fmt, vs, 1024);
                for (int limit = 1; limit <= whole.n + 2; ++limit) {
                    const Formatted f = Format(fmt, vs, limit);
                    d.Add(f.text);
                    d.Add(f.cut);
                }
            }
        }
    }
    EXPECT_EQ(d.h, 0xe790fcb59ce27fb3ull) << std::hex << "digest 0x" << d.h;
}

class EXC_LogGoldenRingTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        tm_->E().iDebugLevel = 1;
        tm_->E().ulDebugMask = 0;
    }
};

// Entries and plain messages written from every kind of offset into a ring
// of old bytes: the whole ring, offset, wrap flag and console afterwards.
TEST_F(EXC_LogGoldenRingTest, SweepOfRingWrites) {
    const u32 R = EXC_LOG_RING_SIZE;
    const std::string big(2000, 'x');
    const std::string exact(1023, 'y');
    const std::string almost(1010, 'w');
    const u32 offsets[] = {0, 1, 500, R - 2000, R - 1100, R - 1040, R - 1039, R - 1038, R - 1037, R - 1036, R - 1035,
                           R - 1030, R - 1024, R - 1023, R - 1012, R - 100, R - 20, R - 14, R - 13, R - 12, R - 11,
                           R - 4, R - 3, R - 2, R - 1, R, R + 1, R + 5000};
    struct Msg {
        const char* fmt;
        std::vector<EXC_LogValue> values;
    };
    const Msg msgs[] = {
        {" Seq : %u\n", {W(3000000000u)}},
        {"regular TOSERVER\n", {}},
        {"", {}},
        {"%s", {kNullText}},
        {"%s", {T(big.c_str())}},
        {"%s", {T(exact.c_str())}},
        {"%s%d", {T(almost.c_str()), W(static_cast<u32>(-123456789))}},
        {"%s|%1020d", {T("ab"), W(5)}},
    };
    const u32 sequences[] = {0, 7, 123456, 0x7FFFFFFFu, 0x80000000u};
    Digest d;
    int step = 0;
    for (u32 off : offsets)
        for (const Msg& m : msgs)
            for (int mode = 0; mode < 3; ++mode) {
                // Old bytes that differ from case to case, so that every byte written shows.
                for (u32 i = 0; i < R; ++i) logTheVXLog.pucRing[i] = static_cast<u8>('a' + (i + step) % 26);
                std::memset(logTheVXLog.pucScratch, '#', EXC_LOG_SCRATCH_SIZE);
                logTheVXLog.ulOffset = off;
                logTheVXLog.bWrapped = static_cast<u32>(step % 2);
                const u32 seq = sequences[step % std::size(sequences)];
                logTheVXLog.ulSequence = seq;
                tm_->M().ClearConsole();
                ++step;
                const int n = static_cast<int>(m.values.size());
                if (mode == 0) {
                    EXC_LogEntryV(seq, m.fmt, m.values.data(), n);
                } else if (mode == 1) {
                    EXC_LogPrintV(m.fmt, m.values.data(), n);
                } else {
                    EXC_LogSequence();
                    EXC_LogPrintV(m.fmt, m.values.data(), n);
                }
                d.Add(logTheVXLog.pucRing, R);
                d.Add(static_cast<int>(logTheVXLog.ulOffset));
                d.Add(static_cast<int>(logTheVXLog.bWrapped));
                d.Add(static_cast<int>(logTheVXLog.ulSequence.load()));
                d.Add(tm_->M().ConsoleText());
            }
    EXPECT_EQ(d.h, 0x66d931a0e961859aull) << std::hex << "digest 0x" << d.h;
}

// The log keeps what it learns of each of its formats, by address: the
// formats here live as long as the process, as the module's own do. Each
// is written twice (learned, then known) and must give the ring what the
// formatter gives at the scratch buffer's size.
TEST_F(EXC_LogGoldenRingTest, KnownFormatsWriteWhatTheFormatterWrites) {
    static const std::vector<std::string> fmts = [] {
        std::vector<std::string> v;
        for (const char* flag : {"", "0"})
            for (const char* width : {"", "5", "*"})
                for (char letter : {'d', 'u', 'x', 'o', 'c', 's', 'p', '%', 'l'})
                    for (const char* suffix : {"", " tail\n"}) v.push_back(std::string("ab") + "%" + flag + width + letter + suffix);
        v.push_back("%s%s%s%s%s%s%s%s%s%s%s%s%s%s");  // more conversions than are kept
        v.push_back(std::string(70000, 'L') + "%d");  // text too long to keep
        v.push_back("%40000d|");                      // width too wide to keep
        return v;
    }();
    const std::string big(1500, 'q');
    const std::vector<std::vector<EXC_LogValue>> valueSets = {
        {W(42)}, {W(static_cast<u32>(-7)), W(0xABC)}, {W(3), T("xyz")}, {T(big.c_str())}, {}, {W(9), W(12345)}};
    for (const std::string& fmt : fmts) {
        for (const auto& vs : valueSets) {
            const Formatted want = Format(fmt.c_str(), vs, EXC_LOG_SCRATCH_SIZE);
            for (int pass = 0; pass < 2; ++pass) {
                SCOPED_TRACE(testing::Message() << fmt.substr(0, 40) << " pass " << pass);
                tm_->ClearLog();
                tm_->M().ClearConsole();
                EXC_LogPrintV(fmt.c_str(), vs.data(), static_cast<int>(vs.size()));
                ASSERT_EQ(tm_->LogText(), want.text);
                EXPECT_EQ(tm_->M().ConsoleText().empty(), want.cut == 0);
            }
        }
    }
}

// A format is read once: what the log learned of it stays with its address.
// Shown by changing the text behind the address, which the module's
// constant formats never do: the steps learned first still apply.
TEST_F(EXC_LogGoldenRingTest, AFormatIsReadOnce) {
    static char acFmt[] = "ab%dcd %s.\n";
    tm_->ClearLog();
    EXC_LogPrintV(acFmt, std::vector<EXC_LogValue>{W(5), T("x")}.data(), 2);
    EXPECT_EQ(tm_->LogText(), "ab5cd x.\n");
    static_assert(sizeof acFmt == sizeof "abcdefghijk");
    std::memcpy(acFmt, "abcdefghijk", sizeof acFmt);
    tm_->ClearLog();
    EXC_LogPrintV(acFmt, std::vector<EXC_LogValue>{W(5), T("x")}.data(), 2);
    EXPECT_EQ(tm_->LogText(), "ab5efgxjk") << "read again";
}

}  // namespace
