#include "spinlock.h"

#include <thread>

#include "machine.h"

namespace {

std::atomic<std::uint32_t> g_uiNextThread{1};
std::atomic<kern::LockOrderRule> g_rule{nullptr};
std::atomic<bool> g_bChecking{true};

constexpr int kMaxHeld = 16;

struct ThreadLocks {
    std::uint32_t uiId = g_uiNextThread.fetch_add(1);
    spinlock_t* apHeld[kMaxHeld] = {};
    int nHeld = 0;
    int nBhOff = 0;
    int nSoftirq = 0;
};
thread_local ThreadLocks tls;

void Check(spinlock_t* l) {
    if (l->uiOwner.load(std::memory_order_relaxed) == tls.uiId)
        kern::Panic("recursive take of lock %s", l->pszName != nullptr ? l->pszName : "?");
    if (tls.nHeld == kMaxHeld) kern::Panic("too many locks held taking %s", l->pszName);
    kern::LockOrderRule rule = g_rule.load(std::memory_order_relaxed);
    if (rule == nullptr || l->iClass == 0 || !g_bChecking.load(std::memory_order_relaxed)) return;
    int held[kMaxHeld];
    const char* names[kMaxHeld];
    int n = 0;
    for (int i = 0; i < tls.nHeld; ++i) {
        if (tls.apHeld[i]->iClass == 0) continue;
        held[n] = tls.apHeld[i]->iClass;
        names[n] = tls.apHeld[i]->pszName;
        ++n;
    }
    int bad = rule(held, n, l->iClass);
    if (bad >= 0 && bad < n) kern::Panic("lock order violation: %s taken while holding %s", l->pszName, names[bad]);
}

void Acquire(spinlock_t* l) {
    Check(l);
    std::uint32_t expected = 0;
    while (!l->uiOwner.compare_exchange_weak(expected, tls.uiId, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        expected = 0;
        std::this_thread::yield();
    }
    tls.apHeld[tls.nHeld++] = l;
}

void Release(spinlock_t* l) {
    if (l->uiOwner.load(std::memory_order_relaxed) != tls.uiId)
        kern::Panic("release of lock %s by a thread that does not hold it", l->pszName);
    for (int i = tls.nHeld - 1; i >= 0; --i) {
        if (tls.apHeld[i] == l) {
            for (int j = i; j + 1 < tls.nHeld; ++j) tls.apHeld[j] = tls.apHeld[j + 1];
            --tls.nHeld;
            break;
        }
    }
    l->uiOwner.store(0, std::memory_order_release);
}

}  // namespace

void spin_lock_init(spinlock_t* l, const char* name, int cls) {
    l->uiOwner.store(0, std::memory_order_relaxed);
    l->pszName = name;
    l->iClass = cls;
}

void spin_lock(spinlock_t* l) { Acquire(l); }
void spin_unlock(spinlock_t* l) { Release(l); }

void spin_lock_bh(spinlock_t* l) {
    local_bh_disable();
    Acquire(l);
}

void spin_unlock_bh(spinlock_t* l) {
    Release(l);
    local_bh_enable();
}

void local_bh_disable() { ++tls.nBhOff; }
void local_bh_enable() {
    if (tls.nBhOff == 0) kern::Panic("local_bh_enable without local_bh_disable");
    --tls.nBhOff;
}

bool spin_is_locked(const spinlock_t* l) { return l->uiOwner.load(std::memory_order_relaxed) != 0; }

namespace kern {

void SetLockOrderRule(LockOrderRule rule) { g_rule.store(rule); }
void SetLockChecking(bool on) { g_bChecking.store(on); }
bool LockCheckingEnabled() { return g_bChecking.load(); }

bool HoldsLock(const spinlock_t* l) { return l->uiOwner.load(std::memory_order_relaxed) == tls.uiId; }
int LocksHeld() { return tls.nHeld; }
bool InAtomicContext() { return tls.nHeld > 0 || tls.nBhOff > 0 || tls.nSoftirq > 0; }

void AssertNoLockHeld(const char* where) {
    for (int i = 0; i < tls.nHeld; ++i)
        if (tls.apHeld[i]->iClass != 0) Panic("%s: lock %s still held", where, tls.apHeld[i]->pszName);
}

SoftirqScope::SoftirqScope() { ++tls.nSoftirq; }
SoftirqScope::~SoftirqScope() { --tls.nSoftirq; }

}  // namespace kern
