// Stand-in kernel spin locks. Non-recursive, they know their holder, and an
// order checker (enabled in debug and test builds) validates every take
// against a rule the lock users register.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

struct spinlock_t {
    std::atomic<std::uint32_t> uiOwner;  // 0 free, else the holder's thread number
    const char* pszName;
    int iClass;  // 0: not order-checked
};

void spin_lock_init(spinlock_t* l, const char* name = "spinlock", int cls = 0);
void spin_lock(spinlock_t* l);
void spin_unlock(spinlock_t* l);
void spin_lock_bh(spinlock_t* l);
void spin_unlock_bh(spinlock_t* l);
void local_bh_disable();
void local_bh_enable();
bool spin_is_locked(const spinlock_t* l);

namespace kern {

struct Machine;

// Given the classes of the locks the thread holds (outermost first) and the
// class it wants, the rule returns the index of a held lock that forbids the
// take, or -1.
using LockOrderRule = int (*)(const int* held, int nHeld, int wanted);
void SetLockOrderRule(LockOrderRule rule);
void SetLockChecking(bool on);
bool LockCheckingEnabled();

bool HoldsLock(const spinlock_t* l);
int LocksHeld();            // by the current thread
bool InAtomicContext();     // a lock held, bottom halves off or in a softirq
// Aborts when the thread holds any checked lock (handing a packet to the kernel).
void AssertNoLockHeld(const char* where);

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

}  // namespace kern
