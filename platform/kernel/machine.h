// Stand-in kernel: one record per simulated machine. It holds the stand-in's
// own state (clock, console, memory accounting, buffer registry) and opaque
// slots for the module's state, so one process can run several machines.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "memory.h"

struct sk_buff;
struct dst_entry;

namespace kern {

class Clock;
struct Services;

// Slots the module fills with its per-machine state; their meaning is the
// module's own.
constexpr int kModuleSlots = 8;

// Test hook: runs after each release of the named lock on this machine.
struct LockReleaseHook {
    std::string strLock;
    std::function<void()> fn;
    bool bRunning = false;  // the hook's own releases do not run it again
};

// The machine's bottom half: one holder at a time, re-entered by its
// holder, and handed on in the order it was asked for, so that a timer
// waiting behind a stream of frames gets its turn (and frames theirs
// behind a busy timer).
class BhLock {
public:
    void lock() {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> g(mtx_);
        if (idOwner_ == self) {
            ++nDepth_;
            return;
        }
        const std::uint64_t ticket = ullNext_++;
        cv_.wait(g, [&] { return ullServing_ == ticket; });
        idOwner_ = self;
        nDepth_ = 1;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> g(mtx_);
            if (--nDepth_ > 0) return;
            idOwner_ = std::thread::id{};
            ++ullServing_;
        }
        cv_.notify_all();
    }

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    std::uint64_t ullNext_ = 0;
    std::uint64_t ullServing_ = 0;
    std::thread::id idOwner_;
    int nDepth_ = 0;
};

struct Console {
    std::mutex mtx;
    std::string strText;
    bool bEcho = false;  // also write to stderr (live host)
};

struct BufferRegistry {
    std::mutex mtx;
    std::unordered_set<sk_buff*> setLive;
    std::unordered_set<dst_entry*> setRoutes;
    std::uint64_t ullAllocated = 0;
    std::uint64_t ullFreed = 0;
    std::uint64_t ullFailAtCall = 0;  // fail the nth alloc_skb/skb_copy after arming
    std::uint64_t ullCallsSinceArm = 0;
};

struct Machine {
    explicit Machine(std::string name, Clock* clock = nullptr);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    void* apModuleSlot[kModuleSlots] = {};  // the module's per-machine state; set by its owner
    std::string strName;
    Clock* pClock;            // never null; the process-wide default when none given
    Console console;
    MemoryAccount mem;
    BufferRegistry buffers;
    // Receive handlers run one packet at a time and never with the timer.
    BhLock mtxNetBh;
    bool bCapNetAdmin = true;  // what capable(CAP_NET_ADMIN) answers
    LockReleaseHook lockReleaseHook;  // see SetLockReleaseHook
    // Devices, handler chains, routing, netfilter, character devices, modules.
    Services* pSvc = nullptr;

    std::string ConsoleText();
    void ClearConsole();
    // Live buffers and route references not given back; empty when clean.
    std::string LeakReport();
};

namespace detail {
// Constant-initialised, so other units reach it without a TLS wrapper call.
extern constinit thread_local Machine* tlsCurrent;
[[noreturn]] void NoCurrentMachine(const char* service);
}  // namespace detail

// The machine the current thread runs code for, or null.
inline Machine* Current() { return detail::tlsCurrent; }
// Like Current(), but aborts with the service's name when no machine is set.
inline Machine& CurrentOrDie(const char* service) {
    Machine* m = detail::tlsCurrent;
    if (m == nullptr) [[unlikely]]
        detail::NoCurrentMachine(service);
    return *m;
}

// Makes a machine current for the scope; restores the previous one after.
class MachineScope {
public:
    explicit MachineScope(Machine& m);
    ~MachineScope();
    MachineScope(const MachineScope&) = delete;
    MachineScope& operator=(const MachineScope&) = delete;

private:
    Machine* pPrev_;
};

[[noreturn]] void Panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kern
