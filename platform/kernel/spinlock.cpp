#include "spinlock.h"

#include <thread>

#include "machine.h"

namespace kern::detail {

constinit std::atomic<int> nReleaseHooks{0};

void RunReleaseHook(const spinlock_t* l) {
    Machine* m = Current();
    if (m == nullptr) return;
    LockReleaseHook& h = m->lockReleaseHook;
    if (!h.fn || h.bRunning || l->pszName == nullptr || h.strLock != l->pszName) return;
    // A copy: the hook may remove itself.
    const std::function<void()> fn = h.fn;
    h.bRunning = true;
    fn();
    h.bRunning = false;
}

}  // namespace kern::detail

#if EXC_CHECKS

using kern::detail::AfterRelease;

namespace {

// Starts at 1 because 0 in uiOwner means the lock is free.
std::atomic<std::uint32_t> g_uiNextThread{1};
std::atomic<kern::LockOrderRule> g_rule{nullptr};
std::atomic<bool> g_bChecking{true};

// Take appends to apHeld without a bounds test, so its callers must compare nHeld with this limit
// first.
constexpr int kMaxHeld = 16;

// Constant-initialised (the thread number comes on the first take), so an
// access is a plain thread-pointer offset with no initialisation guard.
struct ThreadLocks {
    std::uint32_t uiId;  // 0 until the thread first takes a lock
    int nHeld;
    int nBhOff;
    int nSoftirq;
    spinlock_t* apHeld[kMaxHeld];
};
constinit thread_local ThreadLocks tls{};

[[gnu::noinline]] std::uint32_t AssignId(ThreadLocks& t) {
    t.uiId = g_uiNextThread.fetch_add(1, std::memory_order_relaxed);
    return t.uiId;
}

// A thread without a number holds no lock, and no lock's owner is 0 while
// held, so 0 never matches.
bool Owns(const ThreadLocks& t, const spinlock_t* l) {
    // A relaxed load is enough: only this thread stores its own number in an owner word, so a
    // stale value from another thread can't match it.
    return t.uiId != 0 && l->uiOwner.load(std::memory_order_relaxed) == t.uiId;
}

// The rule sees a compacted list without the class 0 locks, so its answer must be mapped back to
// apHeld. With held classes 0, 3, 5 the rule gets 3, 5; an answer of 1 skips the first lock and
// names the third.
[[gnu::noinline]] void CheckOrder(const ThreadLocks& t, spinlock_t* l, kern::LockOrderRule rule) {
    int held[kMaxHeld] = {};
    int n = 0;
    for (int i = 0; i < t.nHeld; ++i)
        if (t.apHeld[i]->iClass != 0) held[n++] = t.apHeld[i]->iClass;
    const int bad = rule(held, n, l->iClass);
    // An index outside the compacted list, -1 included, counts as permission.
    if (bad < 0 || bad >= n) return;
    for (int i = 0, k = 0; i < t.nHeld; ++i) {
        if (t.apHeld[i]->iClass == 0) continue;
        if (k++ == bad)
            kern::Panic("lock order violation: %s taken while holding %s", l->pszName, t.apHeld[i]->pszName);
    }
}

[[gnu::noinline]] void Spin(spinlock_t* l, std::uint32_t id) {
    std::uint32_t expected = 0;
    while (!l->uiOwner.compare_exchange_weak(expected, id, std::memory_order_acquire, std::memory_order_relaxed)) {
        // A failed exchange writes the current owner into expected. Without the reset, the next
        // attempt could succeed against the holder's number and steal the lock.
        expected = 0;
        std::this_thread::yield();
    }
}

void Take(ThreadLocks& t, spinlock_t* l, std::uint32_t id) {
    std::uint32_t expected = 0;
    if (!l->uiOwner.compare_exchange_strong(expected, id, std::memory_order_acquire, std::memory_order_relaxed))
        [[unlikely]]
        Spin(l, id);
    // Appending keeps the list outermost first, the order in which CheckOrder passes classes to
    // the rule.
    t.apHeld[t.nHeld++] = l;
}

// Every check, for the takes the fast path does not vouch for.
[[gnu::noinline]] void AcquireChecked(ThreadLocks& t, spinlock_t* l) {
    std::uint32_t id = t.uiId;
    // The number must exist before the recursion test: with id still 0, a free lock would look
    // like one this thread already holds.
    if (id == 0) id = AssignId(t);
    if (l->uiOwner.load(std::memory_order_relaxed) == id)
        kern::Panic("recursive take of lock %s", l->pszName != nullptr ? l->pszName : "?");
    if (t.nHeld == kMaxHeld) kern::Panic("too many locks held taking %s", l->pszName);
    // The order is checked before the lock is claimed, so a bad order is reported even when the
    // take itself would spin forever.
    if (l->iClass != 0) {
        const kern::LockOrderRule rule = g_rule.load(std::memory_order_relaxed);
        if (rule != nullptr && g_bChecking.load(std::memory_order_relaxed)) CheckOrder(t, l, rule);
    }
    Take(t, l, id);
}

inline void Acquire(spinlock_t* l) {
    ThreadLocks& t = tls;
    const std::uint32_t id = t.uiId;
    // Numbered thread, not the holder, room for one more, order rule not in
    // force for this lock: nothing more to check.
    const bool bOrder = l->iClass != 0 && g_rule.load(std::memory_order_relaxed) != nullptr &&
                        g_bChecking.load(std::memory_order_relaxed);
    if (id == 0 || l->uiOwner.load(std::memory_order_relaxed) == id || t.nHeld == kMaxHeld || bOrder)
        [[unlikely]] {
        AcquireChecked(t, l);
        return;
    }
    Take(t, l, id);
}

// Handles locks released out of order. Later entries shift down to keep the nesting order: with A,
// B, C held, releasing B leaves A, C.
[[gnu::noinline]] void Unlist(ThreadLocks& t, const spinlock_t* l) {
    int i = t.nHeld - 1;
    while (i >= 0 && t.apHeld[i] != l) --i;
    if (i < 0) return;
    for (int j = i; j + 1 < t.nHeld; ++j) t.apHeld[j] = t.apHeld[j + 1];
    --t.nHeld;
}

inline void Release(spinlock_t* l) {
    ThreadLocks& t = tls;
    if (!Owns(t, l)) [[unlikely]]
        kern::Panic("release of lock %s by a thread that does not hold it", l->pszName);
    // Locks are mostly given back innermost first.
    const int n = t.nHeld;
    if (n > 0 && t.apHeld[n - 1] == l) [[likely]]
        t.nHeld = n - 1;
    else
        Unlist(t, l);
    // This comes last, since another thread may own the lock right after it. Release ordering
    // pairs with the acquire exchange in Take and Spin, making writes done under the lock visible
    // to the next holder.
    l->uiOwner.store(0, std::memory_order_release);
}

}  // namespace

void spin_lock(spinlock_t* l) { Acquire(l); }
void spin_unlock(spinlock_t* l) {
    Release(l);
    AfterRelease(l);
}

void spin_lock_bh(spinlock_t* l) {
    // Bottom halves go off before the take and come back after the release, so the thread counts
    // as atomic even while it spins.
    local_bh_disable();
    Acquire(l);
}

void spin_unlock_bh(spinlock_t* l) {
    Release(l);
    local_bh_enable();
    AfterRelease(l);
}

void local_bh_disable() { ++tls.nBhOff; }
// Calls nest by count, and bottom halves count as on again only when the depth is back to 0.
void local_bh_enable() {
    ThreadLocks& t = tls;
    if (t.nBhOff == 0) [[unlikely]]
        kern::Panic("local_bh_enable without local_bh_disable");
    --t.nBhOff;
}

namespace kern {

// A null rule switches off order checking only; the recursion and capacity checks stay in force.
void SetLockOrderRule(LockOrderRule rule) { g_rule.store(rule); }
void SetLockChecking(bool on) { g_bChecking.store(on); }
bool LockCheckingEnabled() { return g_bChecking.load(); }

bool HoldsLock(const spinlock_t* l) { return Owns(tls, l); }
int LocksHeld() { return tls.nHeld; }
bool InAtomicContext() {
    const ThreadLocks& t = tls;
    return t.nHeld > 0 || t.nBhOff > 0 || t.nSoftirq > 0;
}

void AssertNoLockHeld(const char* where) {
    const ThreadLocks& t = tls;
    for (int i = 0; i < t.nHeld; ++i)
        if (t.apHeld[i]->iClass != 0) Panic("%s: lock %s still held", where, t.apHeld[i]->pszName);
}

// A counter rather than a flag, so nested scopes end correctly.
SoftirqScope::SoftirqScope() { ++tls.nSoftirq; }
SoftirqScope::~SoftirqScope() { --tls.nSoftirq; }

}  // namespace kern

#else  // plain test-and-set locks

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Busy reads before the waiter gives its core away: a holder that is
// running lets go within them, one that was preempted needs the core.
constexpr int kSpinsBeforeYield = 128;

}  // namespace

namespace kern::detail {

void SpinUntilTaken(spinlock_t* l) {
    do {
        // Only reads while it is held, so waiters do not pull the line
        // away from the holder with writes.
        for (int n = 1; l->uiOwner.load(std::memory_order_relaxed) != 0; ++n) {
            if (n % kSpinsBeforeYield != 0)
                CpuRelax();
            else
                std::this_thread::yield();
        }
    } while (l->uiOwner.exchange(1, std::memory_order_acquire) != 0);
}

}  // namespace kern::detail

namespace kern {

void SetLockOrderRule(LockOrderRule) {}
void SetLockChecking(bool) {}
bool LockCheckingEnabled() { return false; }

SoftirqScope::SoftirqScope() = default;
SoftirqScope::~SoftirqScope() = default;

}  // namespace kern

#endif

// Marks the lock free unconditionally, so it must not run on a held lock: the holder's later
// release would fail the ownership test.
void spin_lock_init(spinlock_t* l, const char* name, int cls) {
    l->uiOwner.store(0, std::memory_order_relaxed);
    l->pszName = name;
    l->iClass = cls;
}

namespace kern {

void SetLockReleaseHook(Machine& m, const char* lockName, std::function<void()> fn) {
    LockReleaseHook& h = m.lockReleaseHook;
    const bool bHad = static_cast<bool>(h.fn);
    h.strLock = lockName != nullptr ? lockName : "";
    h.fn = std::move(fn);
    const bool bHas = static_cast<bool>(h.fn);
    if (bHas && !bHad) detail::nReleaseHooks.fetch_add(1, std::memory_order_relaxed);
    if (bHad && !bHas) detail::nReleaseHooks.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace kern
