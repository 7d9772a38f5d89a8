#include "EXC_Log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "../platform/kernel/kernel.h"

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

}  // namespace

char* printn(i32 value, char letter, char* out, char pad, int width, char* end) {
    u32 base = 10;
    int maxDigits = 10;
    if (letter == 'o') {
        base = 8;
        maxDigits = 11;
    } else if (letter == 'x' || letter == 'X') {
        base = 16;
        maxDigits = 8;
    }

    // Octal and hexadecimal show negatives as their 32-bit pattern; the
    // magnitude of INT32_MIN is representable as u32.
    bool bNegative = base == 10 && value < 0;
    u32 mag = static_cast<u32>(value);
    if (bNegative) mag = 0u - mag;

    char rev[12];
    int nDigits = 0;
    do {
        rev[nDigits++] = kDigits[mag % base];
        mag /= base;
    } while (mag != 0 && nDigits < maxDigits);

    char* p = out;
    if (bNegative && p < end) *p++ = '-';
    // The sign takes a position of the width ahead of the padding.
    for (i64 used = nDigits + (bNegative ? 1 : 0); used < width && p < end; ++used) *p++ = pad;
    while (nDigits > 0 && p < end) *p++ = rev[--nDigits];
    return p;
}

int lcl_doprnt(const char* fmt, const EXC_LogValue* values, int nValues, char* out, int limit, int* pbCut) {
    if (pbCut != nullptr) *pbCut = 0;
    if (out == nullptr || limit < 1) return 0;

    const i64 last = static_cast<i64>(limit) - 1;  // characters that fit before the NUL
    char* const end = out + last;
    i64 count = 0;
    int iValue = 0;
    bool bCut = false;
    const char* f = fmt != nullptr ? fmt : "";

    while (*f != '\0') {
        if (*f != '%') {
            if (count >= last) {
                bCut = true;
                break;
            }
            out[count++] = *f++;
            continue;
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

        if (count + width >= limit) break;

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
            const char conv = letter == 'p' ? 'X' : letter;
            const i32 v = static_cast<i32>(prv_Value(values, nValues, iValue++).ulWord);
            // The width always fits here (rule above); only the digits can
            // run past the bound.
            char tmp[16];
            const i64 digits = printn(v, conv, tmp, pad, 0, tmp + sizeof tmp) - tmp;
            char* p = printn(v, conv, out + count, pad, static_cast<int>(width), end);
            const i64 written = p - (out + count);
            count = p - out;
            if (written < std::max(width, digits)) {
                bCut = true;
                goto done;
            }
            break;
        }
        case 'c': {
            const char ch = static_cast<char>(prv_Value(values, nValues, iValue++).ulWord & 0xFF);
            if (count >= last) {
                bCut = true;
                goto done;
            }
            out[count++] = ch;
            break;
        }
        case 's': {
            const EXC_LogValue v = prv_Value(values, nValues, iValue++);
            if (v.psz == nullptr) goto done;
            const u64 maxLen = v.ulMaxLen != 0 ? v.ulMaxLen : UINT64_MAX;
            // Only as much of the text as the width needs is measured.
            i64 len = 0;
            while (len < width && static_cast<u64>(len) < maxLen && v.psz[len] != '\0') ++len;
            for (i64 i = len; i < width; ++i) out[count++] = ' ';
            for (u64 i = 0; i < maxLen && v.psz[i] != '\0'; ++i) {
                if (count >= last) {
                    bCut = true;
                    goto done;
                }
                out[count++] = v.psz[i];
            }
            break;
        }
        default:
            // Unknown letters, "%%" and the "l" of "%ld" are swallowed.
            break;
        }
    }
done:
    out[count] = '\0';
    if (pbCut != nullptr) *pbCut = bCut ? 1 : 0;
    return static_cast<int>(count);
}

void EXC_LogPrintV(const char* fmt, const EXC_LogValue* values, int nValues) {
    EXC_LogBuffer* plog = plogTheVXLog;
    if (!prv_HasBuffers(plog)) return;
    EXC_Executor* pe = peTheVXExecutor;
    if (pe == nullptr) return;

    int bCut = 0;
    {
        EXC_LockGuard guard(pe->lockLog);
        // Teardown may have cleared the buffers since the test above.
        if (!prv_HasBuffers(plog)) return;
        char* scratch = reinterpret_cast<char*>(plog->pucScratch);
        const int n = lcl_doprnt(fmt, values, nValues, scratch, static_cast<int>(EXC_LOG_SCRATCH_SIZE), &bCut);
        if (n > 0) {
            const u32 un = static_cast<u32>(n);
            // A bad offset from elsewhere must not send the copy off the ring.
            if (plog->ulOffset > EXC_LOG_RING_SIZE) plog->ulOffset = EXC_LOG_RING_SIZE;
            const u32 room = EXC_LOG_RING_SIZE - plog->ulOffset;
            if (un <= room) {
                std::memcpy(plog->pucRing + plog->ulOffset, scratch, un);
                plog->ulOffset += un;
            } else {
                std::memcpy(plog->pucRing + plog->ulOffset, scratch, room);
                plog->ulOffset = 0;
                plog->bWrapped = 1;
                std::memcpy(plog->pucRing, scratch + room, un - room);
                plog->ulOffset = un - room;
            }
        }
    }
    if (bCut != 0) printk("<1>EXC_Log: buffer overflow!\n");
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

const char* inet_ntoa(u32 addr) { return prv_Format(EXC_Mod().szInetNtoa, addr); }
const char* inet3_ntoa(u32 addr) { return prv_Format(EXC_Mod().szInet3Ntoa, addr); }
}  // namespace exc

void EXC_LogAllocBuffers() {
    EXC_LogBuffer* plog = plogTheVXLog;
    if (plog == nullptr) return;
    // Start-up runs alone: no writer can see the pointers change here.
    kfree(plog->pucRing);
    kfree(plog->pucScratch);
    u8* ring = static_cast<u8*>(kmalloc(EXC_LOG_RING_SIZE, GFP_ATOMIC));
    u8* scratch = static_cast<u8*>(kmalloc(EXC_LOG_SCRATCH_SIZE, GFP_ATOMIC));
    if (ring == nullptr || scratch == nullptr) {
        kfree(ring);
        kfree(scratch);
        ring = nullptr;
        scratch = nullptr;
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
