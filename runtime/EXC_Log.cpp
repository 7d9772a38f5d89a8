#include "EXC_Log.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../platform/kernel/console.h"
#include "../platform/kernel/memory.h"

namespace {

// The value at index i, or an empty one past the end: a missing number
// reads as 0 and a missing text as null.
EXC_LogValue prv_Value(const EXC_LogValue* values, int nValues, int i) {
    if (values == nullptr || i < 0 || i >= nValues) return {0, nullptr, 0};
    return values[i];
}

// The buffer pointers are cleared under lockLog at teardown while a writer
// may be testing them without the lock.
u8* prv_LoadPtr(u8*& p) { return std::atomic_ref<u8*>(p).load(std::memory_order_relaxed); }
void prv_StorePtr(u8*& p, u8* v) { std::atomic_ref<u8*>(p).store(v, std::memory_order_relaxed); }

bool prv_HasBuffers(EXC_LogBuffer* plog) {
    return plog != nullptr && prv_LoadPtr(plog->pucRing) != nullptr && prv_LoadPtr(plog->pucScratch) != nullptr;
}

// Exactly n bytes, by overlapping word copies for the short texts of
// traces: output may go straight into the ring, whose bytes beyond the
// message are old text that must stay.
inline void prv_Copy(char* o, const char* p, std::size_t n) {
    const auto words = [&](auto w) {
        constexpr std::size_t k = sizeof w;
        decltype(w) a, b;
        std::memcpy(&a, p, k);
        std::memcpy(&b, p + n - k, k);
        std::memcpy(o, &a, k);
        std::memcpy(o + n - k, &b, k);
    };
    if (n >= 8 && n <= 16) {
        words(u64{});
    } else if (n >= 4 && n < 8) {
        words(u32{});
    } else if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) o[i] = p[i];
    } else if (n <= 32) {
        words(u64{});
        std::memcpy(o + 8, p + 8, 8);
        std::memcpy(o + n - 16, p + n - 16, 8);
    } else {
        std::memcpy(o, p, n);
    }
}

// Room for the digits of any 32-bit number in any of the bases.
constexpr int kMaxDigits = 11;

// Two digits at a time: "00" to "99", and "00" to "FF".
struct prv_DigitPairs {
    char acDec[200];
    char acHex[512];
    constexpr prv_DigitPairs() : acDec(), acHex() {
        constexpr char kHex[] = "0123456789ABCDEF";
        for (int i = 0; i < 100; ++i) {
            acDec[2 * i] = static_cast<char>('0' + i / 10);
            acDec[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
        for (int i = 0; i < 256; ++i) {
            acHex[2 * i] = kHex[i >> 4];
            acHex[2 * i + 1] = kHex[i & 15];
        }
    }
};
constexpr prv_DigitPairs kPairs;

// 10^t for t = 1..9; 0 at t = 0, so that 0 has one digit.
constexpr u32 kPow10[10] = {0, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// A number ready to write: the magnitude, its base and digit count, and
// whether a sign goes first.
struct prv_Number {
    u32 mag;
    u32 base;
    int nDigits;
    bool bNegative;
    int Length() const { return nDigits + (bNegative ? 1 : 0); }
};

// The letter as the walk acts on it: 'd' for d, D and u (all signed), 'X'
// for x, X and p, 'o', 'c', 's', 0 at the end, '%' for any letter that is
// swallowed.
constexpr char prv_Kind(char letter) {
    switch (letter) {
    case 'd':
    case 'D':
    case 'u':
        return 'd';
    case 'x':
    case 'X':
    case 'p':
        return 'X';
    case 'o':
    case 'c':
    case 's':
    case '\0':
        return letter;
    default:
        return '%';
    }
}

// kind is 'd', 'X' or 'o'.
inline prv_Number prv_Convert(i32 value, char kind) {
    const u32 pattern = static_cast<u32>(value);
    if (kind == 'd') {
        // The magnitude of INT32_MIN is representable as u32.
        const bool bNegative = value < 0;
        const u32 mag = bNegative ? 0u - pattern : pattern;
        const int t = ((32 - std::countl_zero(mag | 1u)) * 1233) >> 12;  // about log10
        return {mag, 10, t + 1 - (mag < kPow10[t] ? 1 : 0), bNegative};
    }
    // Octal and hexadecimal show negatives as their 32-bit pattern.
    const int bits = 32 - std::countl_zero(pattern | 1u);
    if (kind == 'X') return {pattern, 16, (bits + 3) / 4, false};
    return {pattern, 8, (bits + 2) / 3, false};
}

// 2^48 / 10^(2k-2), rounded up: a number of k digit pairs as a fixed-point
// fraction of 10^(2k-2), for k = 2 to 4.
constexpr u64 kPairFraction[5] = {0, 0, 2814749767107ull, 28147497672ull, 281474977ull};

// The decimal digits of v (at least 100), n of them, at p. Above eight
// digits the top one or two come by a multiply and shift (v / 10^8); the
// rest are read off a fixed-point fraction two digits per multiply by 100,
// with no division. The +1 keeps the fraction above its exact value and so
// little off that no pair is floored wrong (checked for every u32).
inline void prv_WriteDecimal(u32 v, int n, char* p) {
    if (n > 8) {
        const u32 hi = static_cast<u32>((static_cast<u64>(v) * 1441151881u) >> 57);
        v -= hi * 100000000u;
        if (n == 10) {
            std::memcpy(p, &kPairs.acDec[2 * hi], 2);
            p += 2;
        } else {
            *p++ = static_cast<char>('0' + hi);
        }
        n = 8;
    }
    const int k = (n + 1) / 2;
    u64 y = ((static_cast<u64>(v) * kPairFraction[k]) >> 16) + 1;
    const u32 first = static_cast<u32>(y >> 32);
    if ((n & 1) != 0) {
        *p++ = static_cast<char>('0' + first);
    } else {
        std::memcpy(p, &kPairs.acDec[2 * first], 2);
        p += 2;
    }
    for (int i = 1; i < k; ++i) {
        y = static_cast<u64>(static_cast<u32>(y)) * 100;
        std::memcpy(p, &kPairs.acDec[2 * (y >> 32)], 2);
        p += 2;
    }
}

// The digits, most significant first, in exactly the nDigits positions from p.
inline void prv_WriteDigits(const prv_Number& n, char* p) {
    u32 v = n.mag;
    if (n.base == 10) {
        if (v >= 100) {
            prv_WriteDecimal(v, n.nDigits, p);
        } else if (v >= 10) {
            std::memcpy(p, &kPairs.acDec[2 * v], 2);
        } else {
            *p = static_cast<char>('0' + v);
        }
        return;
    }
    char* q = p + n.nDigits;
    if (n.base == 16) {
        // Two digits a step, by table.
        for (int i = n.nDigits; i >= 2; i -= 2) {
            q -= 2;
            std::memcpy(q, &kPairs.acHex[2 * (v & 0xFF)], 2);
            v >>= 8;
        }
        if (q != p) q[-1] = kPairs.acHex[2 * (v & 0xF) + 1];
        return;
    }
    do {
        *--q = static_cast<char>('0' + (v & 7));
        v >>= 3;
    } while (v != 0);
}

// Sign, padding up to width (the sign takes a position of it), digits;
// never at or beyond end. Returns the next output position.
inline char* prv_PutNumber(const prv_Number& n, char pad, i64 width, char* p, char* end) {
    const i64 length = n.Length();
    const i64 padding = width > length ? width - length : 0;
    if (end - p >= length + padding) {
        if (n.bNegative) *p++ = '-';
        for (i64 i = 0; i < padding; ++i) *p++ = pad;
        prv_WriteDigits(n, p);
        return p + n.nDigits;
    }
    // Near the bound: as much as fits, in the same order.
    char acDigits[kMaxDigits];
    prv_WriteDigits(n, acDigits);
    if (n.bNegative && p < end) *p++ = '-';
    for (i64 i = 0; i < padding && p < end; ++i) *p++ = pad;
    for (int i = 0; i < n.nDigits && p < end; ++i) *p++ = acDigits[i];
    return p;
}

// One step of a format: the text up to the next conversion, then that
// conversion, its letter as prv_Kind gives it (0: the end of the format).
struct prv_Step {
    const char* pText;
    u32 ulTextLen;
    char cLetter;
    char cPad;
    bool bStar;  // width from the next value
    i32 lWidth;
};

// Reads the step that starts at f; returns where the next one starts.
const char* prv_ParseStep(const char* f, prv_Step* ps) {
    const char* const text = f;
    while (*f != '%' && *f != '\0') ++f;
    *ps = {text, static_cast<u32>(f - text), '\0', ' ', false, 0};
    if (*f == '\0') return f;
    ++f;
    if (*f == ' ' || *f == '0') ps->cPad = *f++;
    ps->bStar = *f == '*';
    i64 width = 0;
    if (ps->bStar) {
        ++f;
    } else {
        while (*f >= '0' && *f <= '9') {
            width = std::min<i64>(width * 10 + (*f - '0'), INT32_MAX);
            ++f;
        }
    }
    ps->lWidth = static_cast<i32>(width);
    ps->cLetter = prv_Kind(*f);
    if (*f != '\0') ++f;
    return f;
}

// Where the output goes: at o, never at or beyond end; the values in turn.
struct prv_Output {
    char* end;
    const EXC_LogValue* values;
    int nValues;
};

// The walk over the steps that next gives in turn, from o; returns where
// the output ends and sets *pbCut when it ran into the bound. One copy of it
// is made for each source of steps, and a step's fields are plain locals, so
// that the walk's state stays in registers while it writes.
template <typename Next>
[[gnu::always_inline]] inline char* prv_Run(Next next, char* o, const prv_Output& out, bool* pbCut) {
    char* const end = out.end;
    int iValue = 0;
    const auto value = [&] { return prv_Value(out.values, out.nValues, iValue++); };
    for (;;) {
        const char* pText;
        u32 ulTextLen;
        char cLetter, cPad;
        bool bStar;
        i32 lWidth;
        next(pText, ulTextLen, cLetter, cPad, bStar, lWidth);
        const std::size_t room = static_cast<std::size_t>(end - o);
        if (ulTextLen > room) {
            prv_Copy(o, pText, room);
            *pbCut = true;
            return end;
        }
        prv_Copy(o, pText, ulTextLen);
        o += ulTextLen;
        if (cLetter == '\0') return o;

        const i64 width = bStar ? static_cast<i32>(value().ulWord) : lWidth;
        // A width that would reach the bound stops the walk, and is no cut.
        if (width > end - o) return o;

        switch (cLetter) {
        case 'd':
        case 'X':
        case 'o': {
            const prv_Number n = prv_Convert(static_cast<i32>(value().ulWord), cLetter);
            // The width always fits here; only the digits can run past the bound.
            char* const start = o;
            o = prv_PutNumber(n, cPad, width, o, end);
            if (o - start < std::max<i64>(width, n.Length())) {
                *pbCut = true;
                return o;
            }
            break;
        }
        case 'c': {
            const char ch = static_cast<char>(value().ulWord & 0xFF);
            if (o == end) {
                *pbCut = true;
                return o;
            }
            *o++ = ch;
            break;
        }
        case 's': {
            const EXC_LogValue v = value();
            if (v.psz == nullptr) return o;
            const std::size_t maxLen = v.ulMaxLen != 0 ? v.ulMaxLen : SIZE_MAX;
            // Blanks (never zeros) up to the width, measuring no more of the
            // text than the width needs; then the whole text.
            if (width > 0) {
                const std::size_t len = strnlen(v.psz, std::min<std::size_t>(static_cast<std::size_t>(width), maxLen));
                for (i64 i = static_cast<i64>(len); i < width; ++i) *o++ = ' ';
            }
            const std::size_t left = static_cast<std::size_t>(end - o);
            const std::size_t len = strnlen(v.psz, std::min(maxLen, left + 1));
            if (len > left) {
                prv_Copy(o, v.psz, left);
                *pbCut = true;
                return end;
            }
            prv_Copy(o, v.psz, len);
            o += len;
            break;
        }
        default:
            // '%': unknown letters, "%%" and the "l" of "%ld", swallowed.
            break;
        }
    }
}

// The walk over a format read as it goes.
char* prv_FormatWalk(const char* fmt, char* o, const prv_Output& out, bool* pbCut) {
    const char* f = fmt != nullptr ? fmt : "";
    return prv_Run(
        [&](const char*& pText, u32& ulTextLen, char& cLetter, char& cPad, bool& bStar, i32& lWidth) {
            prv_Step s;
            f = prv_ParseStep(f, &s);
            pText = s.pText;
            ulTextLen = s.ulTextLen;
            cLetter = s.cLetter;
            cPad = s.cPad;
            bStar = s.bStar;
            lWidth = s.lWidth;
        },
        o, out, pbCut);
}

// The log's formats are the module's constant texts, each at one fixed
// address for the life of the module, so each is read into its steps once
// and kept by address in a table that every machine shares: the steps
// depend on nothing but the text. An entry is filled by the writer that
// claims it and published by the store of its key; a text the table has no
// room for (or too many steps for) is read as it goes, every time.
constexpr int kCachedSteps = 12;
constexpr u32 kCacheEntries = 512;  // a power of two
constexpr u32 kCacheProbes = 4;

struct prv_CachedStep {
    u16 usText;  // offset in the format
    u16 usTextLen;
    char cLetter;
    char cPad;
    i16 sWidth;  // kStarWidth: from the next value
};
constexpr i16 kStarWidth = INT16_MIN;

struct prv_CacheEntry {
    std::atomic<const char*> pszFormat;
    u32 ulSteps;  // 0: the text is read as it goes
    prv_CachedStep aSteps[kCachedSteps];
};

prv_CacheEntry g_aKnownFormats[kCacheEntries];
constexpr char kClaimed = 0;  // its address marks an entry being filled

// The steps of fmt in cached form; false when they do not fit.
bool prv_Compile(const char* fmt, prv_CacheEntry* pe) {
    const char* f = fmt;
    u32 n = 0;
    prv_Step s;
    do {
        f = prv_ParseStep(f, &s);
        const std::size_t off = static_cast<std::size_t>(s.pText - fmt);
        if (n == kCachedSteps || off > UINT16_MAX || s.ulTextLen > UINT16_MAX) return false;
        if (!s.bStar && s.lWidth > INT16_MAX) return false;
        pe->aSteps[n++] = {static_cast<u16>(off), static_cast<u16>(s.ulTextLen), s.cLetter, s.cPad,
                           s.bStar ? kStarWidth : static_cast<i16>(s.lWidth)};
    } while (s.cLetter != '\0');
    pe->ulSteps = n;
    return true;
}

// The entry of fmt, filled if this call claims it; null when the table has
// no room.
const prv_CacheEntry* prv_Lookup(const char* fmt) {
    const u32 h = static_cast<u32>((reinterpret_cast<std::uintptr_t>(fmt) * 0x9E3779B97F4A7C15ull) >> 40);
    for (u32 i = 0; i < kCacheProbes; ++i) {
        prv_CacheEntry* pe = &g_aKnownFormats[(h + i) & (kCacheEntries - 1)];
        const char* key = pe->pszFormat.load(std::memory_order_acquire);
        if (key == fmt) return pe;
        if (key != nullptr) continue;
        if (!pe->pszFormat.compare_exchange_strong(key, &kClaimed, std::memory_order_acquire)) {
            if (key == fmt) return pe;
            continue;
        }
        if (!prv_Compile(fmt, pe)) pe->ulSteps = 0;
        pe->pszFormat.store(fmt, std::memory_order_release);
        return pe;
    }
    return nullptr;
}

// The walk over one of the log's constant formats.
[[gnu::always_inline]] inline char* prv_FormatConstant(const char* fmt, char* o, const prv_Output& out, bool* pbCut) {
    if (fmt == nullptr) return o;
    const prv_CacheEntry* pe = prv_Lookup(fmt);
    if (pe == nullptr || pe->ulSteps == 0) return prv_FormatWalk(fmt, o, out, pbCut);
    // The last step is the end of the format.
    const prv_CachedStep* pc = pe->aSteps;
    return prv_Run(
        [&](const char*& pText, u32& ulTextLen, char& cLetter, char& cPad, bool& bStar, i32& lWidth) {
            const prv_CachedStep& c = *pc++;
            pText = fmt + c.usText;
            ulTextLen = c.usTextLen;
            cLetter = c.cLetter;
            cPad = c.cPad;
            bStar = c.sWidth == kStarWidth;
            lWidth = c.sWidth;
        },
        o, out, pbCut);
}

}  // namespace

char* printn(i32 value, char letter, char* out, char pad, int width, char* end) {
    // Any letter but those of octal and hexadecimal is decimal.
    const char kind = letter == 'x' || letter == 'X' ? 'X' : letter == 'o' ? 'o' : 'd';
    return prv_PutNumber(prv_Convert(value, kind), pad, width, out, end);
}

int lcl_doprnt(const char* fmt, const EXC_LogValue* values, int nValues, char* out, int limit, int* pbCut) {
    if (pbCut != nullptr) *pbCut = 0;
    if (out == nullptr || limit < 1) return 0;
    // The last position is kept for the NUL.
    bool bCut = false;
    char* const o = prv_FormatWalk(fmt, out, {out + (static_cast<i64>(limit) - 1), values, nValues}, &bCut);
    *o = '\0';
    if (pbCut != nullptr) *pbCut = bCut ? 1 : 0;
    return static_cast<int>(o - out);
}

namespace {

// One text into the ring at the offset, split across the end when it does
// not fit. The caller holds lockLog and has seen the buffers.
void prv_RingAppend(EXC_LogBuffer* plog, const char* text, u32 un) {
    // A bad offset from elsewhere must not send the copy off the ring.
    if (plog->ulOffset > EXC_LOG_RING_SIZE) plog->ulOffset = EXC_LOG_RING_SIZE;
    const u32 room = EXC_LOG_RING_SIZE - plog->ulOffset;
    if (un <= room) {
        std::memcpy(plog->pucRing + plog->ulOffset, text, un);
        plog->ulOffset += un;
    } else {
        std::memcpy(plog->pucRing + plog->ulOffset, text, room);
        plog->ulOffset = 0;
        plog->bWrapped = 1;
        std::memcpy(plog->pucRing, text + room, un - room);
        plog->ulOffset = un - room;
    }
}

// A message is at most this long: the scratch buffer with its NUL.
constexpr u32 kMessageMax = EXC_LOG_SCRATCH_SIZE - 1;

// The message formatted at o; returns the end of it.
char* prv_PutMessage(char* o, const char* fmt, const EXC_LogValue* values, int nValues, bool* pbCut) {
    return prv_FormatConstant(fmt, o, {o + kMessageMax, values, nValues}, pbCut);
}

// The "[%d]" entry of a sequence number, as the formatter writes it; never
// cut, since the scratch buffer holds the longest one.
constexpr std::size_t kSequenceEntryMax = sizeof("[-2147483648]") - 1;
static_assert(EXC_LOG_SCRATCH_SIZE > kSequenceEntryMax);

char* prv_PutSequence(char* o, u32 ulSequence) {
    const prv_Number n = prv_Convert(static_cast<i32>(ulSequence), 'd');
    *o++ = '[';
    if (n.bNegative) *o++ = '-';
    prv_WriteDigits(n, o);
    o += n.nDigits;
    *o++ = ']';
    return o;
}

// The room at the offset that takes an entry and a message without
// splitting either: then both are written in place.
constexpr u32 kInPlaceRoom = kSequenceEntryMax + kMessageMax;
static_assert(EXC_LOG_RING_SIZE > kInPlaceRoom);

// The entry (when there is a sequence number) and the message, appended to
// the ring as two texts, each split at the ring's end. Returns whether the
// message was cut. The caller holds lockLog and has seen the buffers.
bool prv_Append(EXC_LogBuffer* plog, const u32* pulSequence, const char* fmt, const EXC_LogValue* values,
                int nValues) {
    bool bCut = false;
    const u32 ulOffset = plog->ulOffset;
    if (ulOffset <= EXC_LOG_RING_SIZE - kInPlaceRoom) {
        char* const start = reinterpret_cast<char*>(plog->pucRing) + ulOffset;
        char* o = start;
        if (pulSequence != nullptr) o = prv_PutSequence(o, *pulSequence);
        o = prv_PutMessage(o, fmt, values, nValues, &bCut);
        plog->ulOffset = ulOffset + static_cast<u32>(o - start);
        return bCut;
    }
    // Near the end, through the scratch buffer.
    char* const scratch = reinterpret_cast<char*>(plog->pucScratch);
    if (pulSequence != nullptr) {
        char* const e = prv_PutSequence(scratch, *pulSequence);
        prv_RingAppend(plog, scratch, static_cast<u32>(e - scratch));
    }
    char* const e = prv_PutMessage(scratch, fmt, values, nValues, &bCut);
    if (e != scratch) prv_RingAppend(plog, scratch, static_cast<u32>(e - scratch));
    return bCut;
}

void prv_OverflowNotice() { printk("<1>EXC_Log: buffer overflow!\n"); }

// The message, after the "[%d]" entry of *pulSequence when there is one,
// under one hold of lockLog: another writer cannot come between them.
void prv_Write(const u32* pulSequence, const char* fmt, const EXC_LogValue* values, int nValues) {
    EXC_LogBuffer* plog = plogTheVXLog;
    if (!prv_HasBuffers(plog)) return;
    EXC_Executor* pe = peTheVXExecutor;
    if (pe == nullptr) return;

    bool bCut = false;
    {
        EXC_LockGuard guard(pe->lockLog);
        // Teardown may have cleared the buffers since the test above.
        if (!prv_HasBuffers(plog)) return;
        bCut = prv_Append(plog, pulSequence, fmt, values, nValues);
    }
    if (bCut) prv_OverflowNotice();
}

}  // namespace

void EXC_LogPrintV(const char* fmt, const EXC_LogValue* values, int nValues) {
    prv_Write(nullptr, fmt, values, nValues);
}

void EXC_LogEntryV(u32 ulSequence, const char* fmt, const EXC_LogValue* values, int nValues) {
    prv_Write(&ulSequence, fmt, values, nValues);
}

void EXC_LogSequence() {
    if (plogTheVXLog == nullptr) return;
    const u32 seq = EXC_LogTakeSequence();
    EXC_LogPrint("[%d]", seq);
}

namespace exc {
namespace {
const char* prv_Format(char* buf, u32 addr) {
    u8 b[4];
    std::memcpy(b, &addr, sizeof b);
    std::snprintf(buf, EXC_INET_NTOA_SIZE, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buf;
}
}  // namespace

const char* inet_ntoa(u32 addr) { return prv_Format(EXC_RuntimeSlot().szInetNtoa, addr); }
const char* inet3_ntoa(u32 addr) { return prv_Format(EXC_RuntimeSlot().szInet3Ntoa, addr); }
}  // namespace exc

void EXC_LogAllocBuffers() {
    EXC_LogBuffer* plog = plogTheVXLog;
    if (plog == nullptr) return;
    // Start-up runs alone: no writer can see the pointers change here.
    kfree(plog->pucRing);
    kfree(plog->pucScratch);
    // The ring first; without both buffers the log stays off.
    u8* ring = static_cast<u8*>(kmalloc(EXC_LOG_RING_SIZE, GFP_ATOMIC));
    u8* scratch = ring != nullptr ? static_cast<u8*>(kmalloc(EXC_LOG_SCRATCH_SIZE, GFP_ATOMIC)) : nullptr;
    if (scratch == nullptr) {
        kfree(ring);
        ring = nullptr;
    } else {
        std::memset(ring, 0, EXC_LOG_RING_SIZE);
        std::memset(scratch, 0, EXC_LOG_SCRATCH_SIZE);
    }
    plog->ulSequence = 0;
    plog->ulSize = EXC_LOG_RING_SIZE;
    plog->ulOffset = 0;
    plog->bWrapped = 0;
    prv_StorePtr(plog->pucRing, ring);
    prv_StorePtr(plog->pucScratch, scratch);
}

void EXC_LogFreeBuffers() {
    EXC_LogBuffer* plog = plogTheVXLog;
    if (plog == nullptr) return;
    u8* ring = nullptr;
    u8* scratch = nullptr;
    auto detach = [&] {
        ring = plog->pucRing;
        scratch = plog->pucScratch;
        prv_StorePtr(plog->pucRing, nullptr);
        prv_StorePtr(plog->pucScratch, nullptr);
    };
    EXC_Executor* pe = peTheVXExecutor;
    if (pe != nullptr) {
        // A writer on another processor either finishes before this or
        // finds the pointers cleared.
        EXC_LockGuard guard(pe->lockLog);
        detach();
    } else {
        detach();  // without an executor nothing can write
    }
    kfree(ring);
    kfree(scratch);
}
