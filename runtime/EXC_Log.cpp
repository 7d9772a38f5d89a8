#include "EXC_Log.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

#include "../platform/kernel/console.h"
#include "../platform/kernel/memory.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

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

// Room for the digits of any 32-bit number in any of the bases.
constexpr int kMaxDigits = 11;

// "00" to "99": two decimal digits per division.
constexpr struct prv_DigitPairs {
    char ac[200];
    constexpr prv_DigitPairs() : ac() {
        for (int i = 0; i < 100; ++i) {
            ac[2 * i] = static_cast<char>('0' + i / 10);
            ac[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
} kDigitPairs;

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

inline prv_Number prv_Convert(i32 value, char letter) {
    const u32 pattern = static_cast<u32>(value);
    const int bits = 32 - std::countl_zero(pattern | 1u);
    if (letter == 'x' || letter == 'X') return {pattern, 16, (bits + 3) / 4, false};
    if (letter == 'o') return {pattern, 8, (bits + 2) / 3, false};
    // Octal and hexadecimal show negatives as their 32-bit pattern; the
    // magnitude of INT32_MIN is representable as u32.
    const bool bNegative = value < 0;
    const u32 mag = bNegative ? 0u - pattern : pattern;
    const int t = ((32 - std::countl_zero(mag | 1u)) * 1233) >> 12;  // about log10
    return {mag, 10, t + 1 - (mag < kPow10[t] ? 1 : 0), bNegative};
}

// The digits, most significant first, in the nDigits positions from p.
inline void prv_WriteDigits(const prv_Number& n, char* p) {
    char* q = p + n.nDigits;
    u32 v = n.mag;
    if (n.base == 10) {
        while (v >= 100) {
            const u32 r = v % 100;
            v /= 100;
            q -= 2;
            std::memcpy(q, &kDigitPairs.ac[2 * r], 2);
        }
        if (v >= 10) {
            std::memcpy(q - 2, &kDigitPairs.ac[2 * v], 2);
        } else {
            q[-1] = static_cast<char>('0' + v);
        }
    } else {
        const u32 shift = n.base == 16 ? 4 : 3;
        const u32 mask = n.base - 1;
        do {
            *--q = kDigits[v & mask];
            v >>= shift;
        } while (v != 0);
    }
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

}  // namespace

char* printn(i32 value, char letter, char* out, char pad, int width, char* end) {
    return prv_PutNumber(prv_Convert(value, letter), pad, width, out, end);
}

int lcl_doprnt(const char* fmt, const EXC_LogValue* values, int nValues, char* out, int limit, int* pbCut) {
    if (pbCut != nullptr) *pbCut = 0;
    if (out == nullptr || limit < 1) return 0;

    // Output goes at o; end is the last position, kept for the NUL.
    char* const end = out + (static_cast<i64>(limit) - 1);
    char* o = out;
    int iValue = 0;
    bool bCut = false;
    const char* f = fmt != nullptr ? fmt : "";

    for (;;) {
        // The text up to the next conversion.
        char c = *f;
        while (c != '%') {
            if (c == '\0') goto done;
            if (o == end) {
                bCut = true;
                goto done;
            }
            *o++ = c;
            c = *++f;
        }
        ++f;

        char pad = ' ';
        if (*f == ' ' || *f == '0') pad = *f++;

        i64 width = 0;
        if (*f == '*') {
            width = static_cast<i32>(prv_Value(values, nValues, iValue++).ulWord);
            ++f;
        } else {
            while (*f >= '0' && *f <= '9') {
                width = std::min<i64>(width * 10 + (*f - '0'), INT32_MAX);
                ++f;
            }
        }

        if ((o - out) + width >= limit) break;

        const char letter = *f;
        if (letter == '\0') break;
        ++f;

        switch (letter) {
        case 'd':
        case 'D':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'p': {
            const prv_Number n =
                prv_Convert(static_cast<i32>(prv_Value(values, nValues, iValue++).ulWord), letter == 'p' ? 'X' : letter);
            // The width always fits here (rule above); only the digits can
            // run past the bound.
            char* const start = o;
            o = prv_PutNumber(n, pad, width, o, end);
            if (o - start < std::max<i64>(width, n.Length())) {
                bCut = true;
                goto done;
            }
            break;
        }
        case 'c': {
            const char ch = static_cast<char>(prv_Value(values, nValues, iValue++).ulWord & 0xFF);
            if (o == end) {
                bCut = true;
                goto done;
            }
            *o++ = ch;
            break;
        }
        case 's': {
            const EXC_LogValue v = prv_Value(values, nValues, iValue++);
            if (v.psz == nullptr) goto done;
            const u64 maxLen = v.ulMaxLen != 0 ? v.ulMaxLen : UINT64_MAX;
            const char* const psz = v.psz;
            // Only as much of the text as the width needs is measured.
            i64 len = 0;
            while (len < width && static_cast<u64>(len) < maxLen && psz[len] != '\0') ++len;
            for (i64 i = len; i < width; ++i) *o++ = ' ';
            for (u64 i = 0; i < maxLen && psz[i] != '\0'; ++i) {
                if (o == end) {
                    bCut = true;
                    goto done;
                }
                *o++ = psz[i];
            }
            break;
        }
        default:
            // Unknown letters, "%%" and the "l" of "%ld" are swallowed.
            break;
        }
    }
done:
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

// One message formatted in the scratch buffer and appended; an empty one
// changes nothing. Returns whether it was cut. The caller holds lockLog and
// has seen the buffers.
bool prv_AppendMessage(EXC_LogBuffer* plog, const char* fmt, const EXC_LogValue* values, int nValues) {
    char* scratch = reinterpret_cast<char*>(plog->pucScratch);
    int bCut = 0;
    const int n = lcl_doprnt(fmt, values, nValues, scratch, static_cast<int>(EXC_LOG_SCRATCH_SIZE), &bCut);
    if (n > 0) prv_RingAppend(plog, scratch, static_cast<u32>(n));
    return bCut != 0;
}

// The "[%d]" entry of a sequence number, formatted in the scratch buffer as
// the formatter would and appended. It is never cut: the scratch buffer
// holds the longest one.
constexpr std::size_t kSequenceEntryMax = sizeof("[-2147483648]");
static_assert(EXC_LOG_SCRATCH_SIZE > kSequenceEntryMax);

void prv_AppendSequence(EXC_LogBuffer* plog, u32 ulSequence) {
    char* const scratch = reinterpret_cast<char*>(plog->pucScratch);
    const prv_Number n = prv_Convert(static_cast<i32>(ulSequence), 'd');
    char* o = scratch;
    *o++ = '[';
    o = prv_PutNumber(n, ' ', 0, o, scratch + kSequenceEntryMax);
    *o++ = ']';
    *o = '\0';
    prv_RingAppend(plog, scratch, static_cast<u32>(o - scratch));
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
        if (pulSequence != nullptr) prv_AppendSequence(plog, *pulSequence);
        bCut = prv_AppendMessage(plog, fmt, values, nValues);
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
    EXC_LogBuffer* plog = plogTheVXLog;
    if (plog == nullptr) return;
    const u32 seq = plog->ulSequence++;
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
