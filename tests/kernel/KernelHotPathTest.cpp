// The stand-in kernel's cheap paths keep every check: a thread that has
// never taken a lock, locks given back out of order, the held-lock limit,
// the order rule switched off; locks exclude under contention in both
// flavours; the seconds read agrees with do_gettimeofday, and the seconds
// word moves with the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "KernelTestSupport.h"

namespace {

using KernelHotPathTest = KernelTest;

template <typename F>
void OnFreshThread(F f) {
    std::thread t(f);
    t.join();
}

TEST_F(KernelHotPathTest, AThreadWithoutLocksHoldsNoneAndCannotReleaseAny) {
    SKIP_WITHOUT_LOCK_CHECKS();
    spinlock_t free, held;
    spin_lock_init(&free, "lockFree");
    spin_lock_init(&held, "lockHeld");
    spin_lock(&held);
    OnFreshThread([&] {
        EXPECT_FALSE(kern::HoldsLock(&free));
        EXPECT_FALSE(kern::HoldsLock(&held));
        EXPECT_EQ(kern::LocksHeld(), 0);
        EXPECT_FALSE(kern::InAtomicContext());
    });
    EXPECT_DEATH(OnFreshThread([&] { spin_unlock(&free); }), "release of lock lockFree by a thread that does not");
    EXPECT_DEATH(OnFreshThread([&] { spin_unlock(&held); }), "release of lock lockHeld by a thread that does not");
    spin_unlock(&held);
    // Its first take is checked like any other.
    EXPECT_DEATH(OnFreshThread([&] {
                     spin_lock(&free);
                     spin_lock(&free);
                 }),
                 "recursive take of lock lockFree");
}

std::vector<int> g_seen;
int RecordHeld(const int* held, int nHeld, int) {
    g_seen.assign(held, held + nHeld);
    return -1;
}

TEST_F(KernelHotPathTest, LocksGivenBackInAnyOrderLeaveTheRestHeld) {
    SKIP_WITHOUT_LOCK_CHECKS();
    kern::SetLockOrderRule(&RecordHeld);
    spinlock_t l[4], probe;
    for (int i = 0; i < 4; ++i) spin_lock_init(&l[i], "lockN", i + 1);
    spin_lock_init(&probe, "lockProbe", 9);
    // Release orders of the four locks, each taken 0..3; after every
    // release the probe's take shows the rule what is still held.
    const std::vector<std::vector<int>> orders = {{3, 2, 1, 0}, {0, 1, 2, 3}, {1, 3, 0, 2}, {2, 0, 3, 1}};
    for (const auto& order : orders) {
        for (spinlock_t& x : l) spin_lock_bh(&x);
        std::vector<int> held = {1, 2, 3, 4};
        for (int i : order) {
            spin_unlock_bh(&l[i]);
            std::erase(held, i + 1);
            EXPECT_FALSE(kern::HoldsLock(&l[i]));
            EXPECT_EQ(kern::LocksHeld(), static_cast<int>(held.size()));
            spin_lock(&probe);
            EXPECT_EQ(g_seen, held);
            spin_unlock(&probe);
        }
        EXPECT_FALSE(kern::InAtomicContext());
    }
    kern::SetLockOrderRule(nullptr);
}

TEST_F(KernelHotPathTest, LimitsAndBottomHalfCountHold) {
    SKIP_WITHOUT_LOCK_CHECKS();
    EXPECT_DEATH(
        {
            spinlock_t l[17];
            for (spinlock_t& x : l) {
                spin_lock_init(&x, "lockMany");
                spin_lock(&x);
            }
        },
        "too many locks held taking lockMany");
    EXPECT_DEATH(local_bh_enable(), "local_bh_enable without local_bh_disable");
    spinlock_t l;
    spin_lock_init(&l, "lockBh");
    spin_lock_bh(&l);
    local_bh_disable();
    spin_unlock_bh(&l);
    EXPECT_TRUE(kern::InAtomicContext());  // bottom halves still off
    local_bh_enable();
    EXPECT_FALSE(kern::InAtomicContext());
}

TEST_F(KernelHotPathTest, OrderRuleOffStillRefusesRecursionAndNamesTheRightHolder) {
    SKIP_WITHOUT_LOCK_CHECKS();
    kern::SetLockOrderRule(&OnlyAscending);
    spinlock_t a, b, plain, c;
    spin_lock_init(&a, "lockA", 1);
    spin_lock_init(&b, "lockB", 2);
    spin_lock_init(&plain, "plain", 0);
    spin_lock_init(&c, "lockC", 3);
    kern::SetLockChecking(false);
    spin_lock(&b);
    spin_lock(&a);  // against the rule, but the rule is off
    EXPECT_DEATH(spin_lock(&a), "recursive take of lock lockA");
    spin_unlock(&a);
    spin_unlock(&b);
    kern::SetLockChecking(true);
    // The held list skips unclassed locks: the rule's index is into the
    // classed ones only.
    spin_lock(&plain);
    spin_lock(&a);
    spin_lock(&c);
    EXPECT_DEATH(spin_lock(&b), "lockB taken while holding lockC");
    spin_unlock(&c);
    spin_unlock(&a);
    spin_unlock(&plain);
    kern::SetLockOrderRule(nullptr);
}

// Both flavours: threads that fight over one lock are let in one at a time,
// and what one wrote under it the next one sees.
TEST_F(KernelHotPathTest, ContendedTakesExcludeEachOther) {
    struct Way {
        const char* what;
        void (*take)(spinlock_t*);
        void (*give)(spinlock_t*);
    };
    const Way ways[] = {{"spin_lock", &spin_lock, &spin_unlock}, {"spin_lock_bh", &spin_lock_bh, &spin_unlock_bh}};
    constexpr int kThreads = 4;
    constexpr int kTakes = 20000;
    for (const Way& w : ways) {
        SCOPED_TRACE(w.what);
        spinlock_t l;
        spin_lock_init(&l, "lockContended");
        long lCount = 0;  // plain: only the lock orders its accesses
        std::atomic<int> nInside{0};
        std::atomic<int> nOverlaps{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kTakes; ++i) {
                    w.take(&l);
                    if (nInside.fetch_add(1, std::memory_order_relaxed) != 0) nOverlaps.fetch_add(1);
                    ++lCount;
                    nInside.fetch_sub(1, std::memory_order_relaxed);
                    w.give(&l);
                }
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(nOverlaps.load(), 0);
        EXPECT_EQ(lCount, static_cast<long>(kThreads) * kTakes);
        EXPECT_FALSE(spin_is_locked(&l));
    }
}

TEST_F(KernelHotPathTest, WallSecondsAreThoseOfGettimeofday) {
    const auto expectSame = [] {
        timeval tv;
        do_gettimeofday(&tv);
        EXPECT_EQ(kern::WallSeconds(), tv.tv_sec);
    };
    clock_.SetWallSeconds(7000);
    expectSame();
    for (unsigned long step : {1ul, 98ul, 1ul, 150ul, 50ul}) {
        clock_.Advance(step);
        expectSame();
    }
    EXPECT_EQ(kern::WallSeconds(), 7003);
    kern::RealClock real;
    kern::Machine live("live", &real);
    kern::MachineScope s(live);
    const long before = kern::WallSeconds();
    timeval tv;
    do_gettimeofday(&tv);
    EXPECT_GE(tv.tv_sec, before);
    EXPECT_LE(tv.tv_sec, kern::WallSeconds());
}

// The word is refreshed by every move of the virtual clock: steps within a
// second, across seconds, jumps of the wall clock either way.
TEST_F(KernelHotPathTest, SecondsWordFollowsEveryMoveOfTheVirtualClock) {
    struct Move {
        const char* what;
        long lSetWall;            // SetWallSeconds when not 0,
        unsigned long ulAdvance;  // else Advance by these jiffies
        long lSeconds;
    };
    const Move moves[] = {
        {"set", 7000, 0, 7000},
        {"within the second", 0, 99, 7000},
        {"onto the next", 0, 1, 7001},
        {"several at once", 0, 250, 7003},
        {"wall set back", 6000, 0, 6000},
        {"the jiffies carried over", 0, 50, 6001},
        {"wall set forward", 9000, 0, 9000},
    };
    for (const Move& mv : moves) {
        SCOPED_TRACE(mv.what);
        if (mv.lSetWall != 0) {
            clock_.SetWallSeconds(mv.lSetWall);
        } else {
            clock_.Advance(mv.ulAdvance);
        }
        EXPECT_EQ(kern::Seconds(), mv.lSeconds);
        EXPECT_EQ(clock_.Seconds(), mv.lSeconds);
        EXPECT_EQ(kern::WallSeconds(), mv.lSeconds);
    }
}

long g_secondsInCallback = 0;

// A timer that fires during a long advance sees the seconds of its expiry.
TEST_F(KernelHotPathTest, ATimerSeesTheSecondsOfItsExpiry) {
    clock_.SetWallSeconds(100);
    timer_list t;
    init_timer(&t);
    t.function = [](unsigned long) { g_secondsInCallback = kern::Seconds(); };
    t.expires = jiffies + 3 * HZ + 20;
    add_timer(&t);
    clock_.Advance(10 * HZ);
    EXPECT_EQ(g_secondsInCallback, 103);
    EXPECT_EQ(kern::Seconds(), 110);
}

// Nothing pumps the real clock here: its own ticker keeps the word within a
// second of the host's time.
TEST_F(KernelHotPathTest, RealClockWordKeepsUpWithoutAPump) {
    kern::RealClock real;
    kern::Machine live("live", &real);
    kern::MachineScope s(live);
    const auto now = [] {
        timeval tv;
        do_gettimeofday(&tv);
        return static_cast<long>(tv.tv_sec);
    };
    const long start = now();
    EXPECT_GE(kern::Seconds(), start - 1);
    EXPECT_LE(kern::Seconds(), start);
    while (now() == start) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (kern::Seconds() == start && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(kern::Seconds(), start);
}

}  // namespace
