// The debug log: one ring per machine written through the module's own
// formatter, and the gate every message passes first.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "../include/EXC_ExecutorState.h"
#include "../include/EXC_Types.h"
#include "EXC_RuntimeState.h"

// Debug mask bits.
constexpr u32 EXC_DBG_CKSUM = 0x2;
constexpr u32 EXC_DBG_CKSUM_VERIFY = 0x8;
constexpr u32 EXC_DBG_PACKET = 0x40;
constexpr u32 EXC_DBG_RULE = 0x100;
constexpr u32 EXC_DBG_EPT = 0x200;
constexpr u32 EXC_DBG_DEVICE = 0x800;
constexpr u32 EXC_DBG_PATTERN = 0x2000;
constexpr u32 EXC_DBG_SNIFF_TCP = 0x8000;
constexpr u32 EXC_DBG_SNIFF_UDP = 0x10000;
constexpr u32 EXC_DBG_NONE = 0;            // no mask bit needed
constexpr u32 EXC_DBG_ANY = 0xFFFFFFFFu;  // any bit at all

// One value the formatter walks: a 32-bit word, and for texts the pointer
// (with the size of the fixed field it lies in, 0 when unbounded).
struct EXC_LogValue {
    u32 ulWord;
    const char* psz;
    u32 ulMaxLen;
};

// Format texts are compile-time constants; outside text only goes in as an
// argument of a %s.
struct EXC_Fmt {
    const char* p;
    consteval EXC_Fmt(const char* s) : p(s) {}  // NOLINT(google-explicit-constructor)
};

// A text argument bounded by the size of the field that holds it.
struct EXC_LogText {
    const char* psz;
    u32 ulMaxLen;
};

template <typename T>
inline constexpr bool EXC_IsCharArray_v =
    std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

// One entry point, so that a char array is never decayed to an unbounded
// text by overload resolution: arrays are bounded by their size, char
// pointers are texts, other pointers give their low 32 bits, numbers and
// enums their low 32 bits, relaxed atomics their current value.
template <typename T>
inline EXC_LogValue EXC_ToLogValue(const T& v) {
    if constexpr (EXC_IsCharArray_v<T>) {
        return {static_cast<u32>(reinterpret_cast<std::uintptr_t>(v)), v, static_cast<u32>(std::extent_v<T>)};
    } else if constexpr (std::is_same_v<T, EXC_LogText>) {
        return {static_cast<u32>(reinterpret_cast<std::uintptr_t>(v.psz)), v.psz, v.ulMaxLen};
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
        return {static_cast<u32>(reinterpret_cast<std::uintptr_t>(v)), v, 0};
    } else if constexpr (std::is_pointer_v<T>) {
        return {static_cast<u32>(reinterpret_cast<std::uintptr_t>(v)), nullptr, 0};
    } else if constexpr (std::is_null_pointer_v<T>) {
        return {0, nullptr, 0};
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return {static_cast<u32>(static_cast<u64>(v)), nullptr, 0};
    } else if constexpr (requires { v.load(); }) {
        return EXC_ToLogValue(v.load());
    } else {
        static_assert(sizeof(T) == 0, "no log conversion for this argument type");
    }
}

// Formats into out (limit bytes, NUL included) and returns the characters
// written. Values beyond nValues read as 0 / null text. *pbCut (may be null)
// is set when output stopped at limit - 1 characters.
int lcl_doprnt(const char* fmt, const EXC_LogValue* values, int nValues, char* out, int limit, int* pbCut);
// Writes one number and returns the next output position; never writes at
// or beyond end.
char* printn(i32 value, char letter, char* out, char pad, int width, char* end);

// Appends one formatted message to the ring. fmt is a constant text, as
// EXC_Fmt makes sure: the log knows a format by its address.
void EXC_LogPrintV(const char* fmt, const EXC_LogValue* values, int nValues);

template <typename... A>
inline void EXC_LogPrint(EXC_Fmt fmt, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        EXC_LogPrintV(fmt.p, nullptr, 0);
    } else {
        const EXC_LogValue v[] = {EXC_ToLogValue(args)...};
        EXC_LogPrintV(fmt.p, v, static_cast<int>(sizeof...(A)));
    }
}

// The gate: level 1..9 and, when mask is not EXC_DBG_NONE, a bit of it.
inline bool EXC_LogGate(int level, u32 mask) {
    const EXC_Executor* pe = peTheVXExecutor;
    if (pe == nullptr) return false;
    const i32 lvl = pe->iDebugLevel.load();
    if (lvl < 1 || level > lvl) return false;
    return mask == EXC_DBG_NONE || (pe->ulDebugMask.load() & mask) != 0;
}

// The "[%d]" entry that precedes every message.
void EXC_LogSequence();

// The next sequence number, taken as EXC_LogSequence takes it: outside
// lockLog, before the message's arguments are evaluated. A plain read and
// write, no atomic increment: on every trace, and two processors may print
// the same number or skip one.
inline u32 EXC_LogTakeSequence() {
    EXC_LogBuffer* plog = plogTheVXLog;
    if (plog == nullptr) return 0;
    const u32 ul = plog->ulSequence.load();
    plog->ulSequence.store(ul + 1);
    return ul;
}

// The "[%d]" entry of ulSequence and then the message: the ring gets the
// same two appends as from EXC_LogSequence and EXC_LogPrintV (each split at
// the ring's end, cut and noticed on its own), under one hold of lockLog.
void EXC_LogEntryV(u32 ulSequence, const char* fmt, const EXC_LogValue* values, int nValues);

template <typename... A>
inline void EXC_LogEntry(u32 ulSequence, EXC_Fmt fmt, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        EXC_LogEntryV(ulSequence, fmt.p, nullptr, 0);
    } else {
        const EXC_LogValue v[] = {EXC_ToLogValue(args)...};
        EXC_LogEntryV(ulSequence, fmt.p, v, static_cast<int>(sizeof...(A)));
    }
}

// Every message of the module goes through this: nothing is evaluated when
// the gate is closed.
#define EXC_LOG(level, mask, ...)                                    \
    do {                                                             \
        if (EXC_LogGate((level), (mask))) {                          \
            const u32 ulExcLogSequence_ = EXC_LogTakeSequence();     \
            EXC_LogEntry(ulExcLogSequence_, __VA_ARGS__);            \
        }                                                            \
    } while (0)

// Debug counter words (see EXC_DebugWord).
inline void EXC_DbgInc(int word) { ++pdbgTheVXDebug->aulWord[word]; }
inline void EXC_DbgSet(int word, u32 v) { pdbgTheVXDebug->aulWord[word] = v; }
inline u32 EXC_DbgGet(int word) { return pdbgTheVXDebug->aulWord[word].load(); }

namespace exc {
// "%d.%d.%d.%d" of the address bytes in memory order, in a per-machine
// buffer that the next call overwrites.
const char* inet_ntoa(u32 addr);
const char* inet3_ntoa(u32 addr);
}  // namespace exc

// Ring buffers: allocated (atomic, zeroed) at start-up, released at teardown.
// Teardown clears the pointers under lockLog before freeing, so a message
// racing with unload is dropped.
void EXC_LogAllocBuffers();
void EXC_LogFreeBuffers();
