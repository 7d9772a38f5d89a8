// Stand-in kernel spin locks. With the checks built in (EXC_CHECKS, every
// test flavour) they are non-recursive, know their holder, count the
// bottom-half disables, and an order checker validates every take against a
// rule the lock users register. Without them (the release flavour) a lock is
// a plain test-and-set word: the take and the release are inline, contention
// spins out of line, and the queries below answer only what the word tells.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#ifndef EXC_CHECKS
#define EXC_CHECKS 1
#endif

struct spinlock_t {
    // 0 free; else the holder's thread number, or 1 without the checks.
    std::atomic<std::uint32_t> uiOwner;
    const char* pszName;
    int iClass;  // 0: not order-checked
};

namespace kern {

struct Machine;

// Whether the lock checks are built in; their own tests skip without them.
inline constexpr bool kLockChecks = EXC_CHECKS != 0;

// Given the classes of the locks the thread holds (outermost first) and the
// class it wants, the rule returns the index of a held lock that forbids the
// take, or -1. Without the checks the rule is never consulted.
using LockOrderRule = int (*)(const int* held, int nHeld, int wanted);
void SetLockOrderRule(LockOrderRule rule);
void SetLockChecking(bool on);
bool LockCheckingEnabled();  // false without the checks

// Test hook: fn runs on the releasing thread right after each release of the
// lock named lockName (spin_unlock, spin_unlock_bh) by code running for
// machine m, and not for the releases fn makes itself. An empty fn removes
// it. While no machine has a hook a release pays one relaxed load.
void SetLockReleaseHook(Machine& m, const char* lockName, std::function<void()> fn);

// Marks the current thread as running a bottom half for the scope.
class SoftirqScope {
public:
    SoftirqScope();
    ~SoftirqScope();
    SoftirqScope(const SoftirqScope&) = delete;
    SoftirqScope& operator=(const SoftirqScope&) = delete;
};

namespace detail {
// Machines with a lock-release hook; releases look no further while 0.
extern constinit std::atomic<int> nReleaseHooks;
[[gnu::noinline]] void RunReleaseHook(const spinlock_t* l);

inline void AfterRelease(const spinlock_t* l) {
    if (nReleaseHooks.load(std::memory_order_relaxed) != 0) [[unlikely]]
        RunReleaseHook(l);
}
}  // namespace detail

}  // namespace kern

void spin_lock_init(spinlock_t* l, const char* name = "spinlock", int cls = 0);
inline bool spin_is_locked(const spinlock_t* l) { return l->uiOwner.load(std::memory_order_relaxed) != 0; }

#if EXC_CHECKS

namespace kern {
bool HoldsLock(const spinlock_t* l);
int LocksHeld();         // by the current thread
bool InAtomicContext();  // a lock held, bottom halves off or in a softirq
// Aborts when the thread holds any checked lock (handing a packet to the kernel).
void AssertNoLockHeld(const char* where);
}  // namespace kern

void spin_lock(spinlock_t* l);
void spin_unlock(spinlock_t* l);
void spin_lock_bh(spinlock_t* l);
void spin_unlock_bh(spinlock_t* l);
void local_bh_disable();
void local_bh_enable();

#else

namespace kern {
// No holder and no count are kept: whether any thread holds the lock is all
// that is known, and there is nothing to assert.
inline bool HoldsLock(const spinlock_t* l) { return spin_is_locked(l); }
inline int LocksHeld() { return 0; }
inline bool InAtomicContext() { return false; }
inline void AssertNoLockHeld(const char*) {}

namespace detail {
// The contended take: waits for the word to clear, then tries again.
[[gnu::noinline]] void SpinUntilTaken(spinlock_t* l);
}  // namespace detail
}  // namespace kern

inline void spin_lock(spinlock_t* l) {
    if (l->uiOwner.exchange(1, std::memory_order_acquire) != 0) [[unlikely]]
        kern::detail::SpinUntilTaken(l);
}
inline void spin_unlock(spinlock_t* l) {
    l->uiOwner.store(0, std::memory_order_release);
    kern::detail::AfterRelease(l);
}
// A bottom half here runs on a thread of its own or after the code before
// it, never on top of a lock holder, so once no check counts the disables
// nothing is left for them to do.
inline void local_bh_disable() {}
inline void local_bh_enable() {}
inline void spin_lock_bh(spinlock_t* l) { spin_lock(l); }
inline void spin_unlock_bh(spinlock_t* l) { spin_unlock(l); }

#endif
