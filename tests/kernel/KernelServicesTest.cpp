// The stand-in kernel's own checks: memory accounting and injected failures,
// locks, timers on the virtual clock, the captured console and buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "KernelTestSupport.h"

namespace {

// Drives the simulated kernel's services directly and reads the effect back from counters, the
// console or recorded events. Kernel calls act on the current machine, which is m_ unless a
// MachineScope switches to another for the length of a block; machines given the same clock_ share
// its time. Timers fire while the clock is advanced, on the thread that advances it. Death tests
// run their statement in a child process, so locks taken or buffers touched there leave the
// parent's state as it was.
TEST_F(KernelTest, KmallocIsAccountedPerMachine) {
    kern::Machine other("k2", &clock_);
    void* a = kmalloc(100, GFP_KERNEL);
    void* b = kmalloc(28, GFP_ATOMIC);
    EXPECT_EQ(kern::LiveKmallocBlocks(), 2u);
    EXPECT_EQ(kern::LiveKmallocBytes(), 128u);
    {
        // The counters are those of the current machine, so k2 reports none while k1 still holds
        // two blocks of 100 + 28 = 128 bytes.
        kern::MachineScope s(other);
        EXPECT_EQ(kern::LiveKmallocBlocks(), 0u);
    }
    kfree(a);
    kfree(b);
    kfree(nullptr);
    EXPECT_EQ(kern::LiveKmallocBlocks(), 0u);
}

TEST_F(KernelTest, KmallocStartsBlocksOfALineOrMoreOnALine) {
    std::vector<void*> blocks;
    for (std::size_t size : {64u, 65u, 100u, 4096u, 25000u}) {
        // The blocks stay live until the end, so every allocation needs an address of its own and
        // cannot pass by getting the previous aligned block again.
        for (int i = 0; i < 4; ++i) {
            void* p = kmalloc(size, GFP_ATOMIC);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kern::kCacheLine, 0u) << size;
            blocks.push_back(p);
        }
    }
    for (void* p : blocks) kfree(p);
    EXPECT_EQ(kern::LiveKmallocBlocks(), 0u);
}

TEST_F(KernelTest, KmallocFailsTheNthCallAndBySize) {
    // Counting starts here: the second call from now fails, and the third succeeds again.
    kern::FailNthKmalloc(2);
    void* first = kmalloc(8, GFP_ATOMIC);
    void* second = kmalloc(8, GFP_ATOMIC);
    void* third = kmalloc(8, GFP_ATOMIC);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // The counted fault is cleared first, so the size rule alone decides the next two calls; 1000
    // and 999 sit on either side of its limit.
    kern::ClearKmallocFaults();
    kern::FailKmallocIf([](std::size_t size, gfp_t) { return size >= 1000; });
    void* big = kmalloc(1000, GFP_ATOMIC);
    void* small = kmalloc(999, GFP_ATOMIC);
    EXPECT_EQ(big, nullptr);
    EXPECT_NE(small, nullptr);
    kern::ClearKmallocFaults();
    for (void* p : {first, third, small}) kfree(p);
}

TEST_F(KernelTest, PoisonedKmallocFillsNewBlocks) {
    kern::PoisonNewKmalloc(0xA5);
    auto* p = static_cast<unsigned char*>(kmalloc(16, GFP_ATOMIC));
    // Set back before the assertion, which may leave the test early. -1 is outside the range of a
    // byte and so cannot be mistaken for a fill value.
    kern::PoisonNewKmalloc(-1);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0xA5) << i;
    kfree(p);
}

TEST_F(KernelTest, MisuseOfMemoryAborts) {
    int local = 0;
    EXPECT_DEATH(kfree(&local), "not a live block");
}

TEST_F(KernelTest, MisuseOfLocksAborts) {
    SKIP_WITHOUT_LOCK_CHECKS();
    spinlock_t l;
    spin_lock_init(&l, "lockTest");
    // GFP_KERNEL allows the allocation to sleep, which is forbidden once spin_lock_bh has made the
    // context atomic. The lock is taken in the child only, so it is free again for the checks that
    // follow.
    EXPECT_DEATH(
        {
            spin_lock_bh(&l);
            void* p = kmalloc(8, GFP_KERNEL);
            (void)p;
        },
        "in atomic context");
    EXPECT_DEATH(
        {
            spin_lock(&l);
            spin_lock(&l);
        },
        "recursive take of lock lockTest");
    EXPECT_DEATH(spin_unlock(&l), "does not hold it");
}

TEST_F(KernelTest, LockOrderRuleIsAppliedToClassedLocks) {
    SKIP_WITHOUT_LOCK_CHECKS();
    kern::SetLockOrderRule(&OnlyAscending);
    spinlock_t a, b, plain;
    // The last argument is the lock's class for the order rule; 0 leaves a lock out of it. Taking
    // class 1 and then 2 passes, while 2 and then 1 aborts.
    spin_lock_init(&a, "lockA", 1);
    spin_lock_init(&b, "lockB", 2);
    spin_lock_init(&plain, "plain", 0);
    spin_lock_bh(&a);
    spin_lock_bh(&b);
    EXPECT_TRUE(kern::InAtomicContext());
    EXPECT_EQ(kern::LocksHeld(), 2);
    spin_unlock_bh(&b);
    spin_unlock_bh(&a);
    EXPECT_FALSE(kern::InAtomicContext());
    spin_lock(&b);
    spin_lock(&plain);  // unclassed locks are not checked
    spin_unlock(&plain);
    // The parent still holds lockB here, and both death tests depend on that; it is released only
    // after them.
    EXPECT_DEATH(spin_lock(&a), "lockA taken while holding lockB");
    EXPECT_DEATH(kern::AssertNoLockHeld("send"), "send: lock lockB still held");
    spin_unlock(&b);
    kern::SetLockOrderRule(nullptr);
}

// The hook sees the lock free again, fires for its own lock and machine
// only, never for its own releases, and is gone once removed.
TEST_F(KernelTest, LockReleaseHookFiresAfterTheNamedLockOfItsMachine) {
    kern::Machine other("k2", &clock_);
    spinlock_t watched, plain;
    spin_lock_init(&watched, "lockWatched");
    spin_lock_init(&plain, "lockPlain");
    std::vector<bool> seenFree;
    kern::SetLockReleaseHook(m_, "lockWatched", [&] {
        seenFree.push_back(!spin_is_locked(&watched) && !kern::InAtomicContext());
        spin_lock(&watched);  // the hook's own release does not recurse
        spin_unlock(&watched);
    });
    // The _bh variant also has to leave atomic context before the hook runs, or the first entry in
    // seenFree would be false.
    spin_lock_bh(&watched);
    spin_lock(&plain);
    spin_unlock(&plain);
    spin_unlock_bh(&watched);
    spin_lock(&watched);
    spin_unlock(&watched);
    {
        kern::MachineScope s(other);
        spin_lock(&watched);
        spin_unlock(&watched);
    }
    // One entry for each of the two releases on m_. The plain lock, the release on k2 and the
    // hook's own unlock add none.
    EXPECT_EQ(seenFree, (std::vector<bool>{true, true}));
    // The hook captures locals of this test by reference, so it must be gone before they are.
    kern::SetLockReleaseHook(m_, "lockWatched", {});
    spin_lock(&watched);
    spin_unlock(&watched);
    EXPECT_EQ(seenFree.size(), 2u);
}

// Timer callbacks receive a single number, so what they saw is kept in a global that each test
// using it resets first. An entry pairs "machine:data" with the jiffies at the call.
struct Fired {
    std::vector<std::pair<std::string, unsigned long>> events;
};
Fired g_fired;
timer_list g_rearm;

// Reads the current machine inside the callback, which shows whether a timer runs on the machine
// that armed it.
void Record(unsigned long data) {
    g_fired.events.emplace_back(kern::Current()->strName + ":" + std::to_string(data), jiffies);
}

// Arms the same timer again from within its own callback, counting data up until it reaches 3. The
// new expiry is based on the jiffies seen in the callback, so the steps stay 50 apart even when
// the clock is advanced in one go.
void Rearm(unsigned long data) {
    Record(data);
    if (data < 3) {
        g_rearm.data = data + 1;
        g_rearm.expires = jiffies + 50;
        add_timer(&g_rearm);
    }
}

TEST_F(KernelTest, TimersFireInOrderOnTheirOwnMachine) {
    g_fired = {};
    kern::Machine other("k2", &clock_);
    timer_list t1, t2, t3;
    for (timer_list* t : {&t1, &t2, &t3}) {
        init_timer(t);
        t->function = &Record;
    }
    t1.expires = jiffies + 30;
    t1.data = 1;
    t2.expires = jiffies + 10;
    t2.data = 2;
    add_timer(&t1);
    add_timer(&t2);
    {
        kern::MachineScope s(other);
        // At equal expiry the order of arming decides, across machines as well: k1:2 comes before
        // k2:3.
        t3.expires = jiffies + 10;  // same expiry as t2, armed later
        t3.data = 3;
        add_timer(&t3);
    }
    // The result tells whether the timer was still pending, hence 1 and then 0. The removed timer
    // would have been due at 30, within the advance below.
    EXPECT_EQ(del_timer(&t1), 1);
    EXPECT_EQ(del_timer(&t1), 0);
    clock_.Advance(100);
    ASSERT_EQ(g_fired.events.size(), 2u);
    EXPECT_EQ(g_fired.events[0].first, "k1:2");
    // The callback sees the jiffies of its expiry, not the 100 the clock is heading for.
    EXPECT_EQ(g_fired.events[0].second, 10u);
    EXPECT_EQ(g_fired.events[1].first, "k2:3");
    EXPECT_EQ(jiffies, 100u);
}

TEST_F(KernelTest, ATimerRearmsItselfAtHalfSeconds) {
    g_fired = {};
    init_timer(&g_rearm);
    g_rearm.function = &Rearm;
    g_rearm.data = 1;
    g_rearm.expires = jiffies + 50;
    add_timer(&g_rearm);
    // Two seconds are 200 ticks. The timer fires at 50, 100 and 150, and is not armed for 200
    // because data has reached 3.
    clock_.AdvanceSeconds(2);
    ASSERT_EQ(g_fired.events.size(), 3u);
    EXPECT_EQ(g_fired.events[2].second, 150u);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
}

std::atomic<int> g_inCallback{0};
std::atomic<bool> g_release{false};
// Holds the callback open until g_release is set. Storing 2 is its last act, so a reader that sees
// 2 knows the callback got to its end.
void Slow(unsigned long) {
    g_inCallback = 1;
    while (!g_release) std::this_thread::yield();
    g_inCallback = 2;
}

TEST_F(KernelTest, DelTimerSyncWaitsForARunningCallback) {
    timer_list t;
    init_timer(&t);
    t.function = &Slow;
    t.expires = jiffies + 1;
    add_timer(&t);
    // Advance runs the callback itself and would block this thread, so it needs a thread of its
    // own; the loop below waits until the callback has started.
    std::thread ticker([&] { clock_.Advance(5); });
    while (g_inCallback != 1) std::this_thread::yield();
    // The main thread is about to block in del_timer_sync, so another one must release the
    // callback. The delay makes it likely that the wait begins while the callback is still
    // running.
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g_release = true;
    });
    del_timer_sync(&t);
    EXPECT_EQ(g_inCallback.load(), 2);
    ticker.join();
    releaser.join();
}

TEST_F(KernelTest, WallClockFollowsTheVirtualClock) {
    clock_.SetWallSeconds(5000);
    timeval tv;
    do_gettimeofday(&tv);
    EXPECT_EQ(tv.tv_sec, 5000);
    // At 100 ticks a second, 250 ticks are 2.5 seconds: 5002 seconds and 500000 microseconds.
    clock_.Advance(250);
    do_gettimeofday(&tv);
    EXPECT_EQ(tv.tv_sec, 5002);
    EXPECT_EQ(tv.tv_usec, 500000);
}

TEST_F(KernelTest, PrintkIsCapturedPerMachine) {
    kern::Machine other("k2", &clock_);
    printk("<1>hello %d\n", 7);
    {
        kern::MachineScope s(other);
        printk("other\n");
    }
    EXPECT_EQ(m_.ConsoleText(), "<1>hello 7\n");
    EXPECT_EQ(other.ConsoleText(), "other\n");
}

TEST_F(KernelTest, CapabilityIsSwitchable) {
    EXPECT_TRUE(capable(CAP_NET_ADMIN));
    m_.bCapNetAdmin = false;
    EXPECT_FALSE(capable(CAP_NET_ADMIN));
}

TEST_F(KernelTest, BufferGeometry) {
    sk_buff* skb = alloc_skb(100, GFP_ATOMIC);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->end - skb->head, 100);
    skb_reserve(skb, 16);
    unsigned char* p = skb_put(skb, 40);
    EXPECT_EQ(p, skb->head + 16);
    EXPECT_EQ(skb->len, 40u);
    EXPECT_EQ(skb_push(skb, 14), skb->head + 2);
    EXPECT_EQ(skb->len, 54u);
    EXPECT_EQ(skb_pull(skb, 14), skb->head + 16);
    // Only 40 bytes are left, so pulling 41 returns null and changes nothing. The data ends at 16
    // + 40 = 56, which leaves 44 of the 100 bytes as tailroom, and putting 45 is one too many.
    EXPECT_EQ(skb_pull(skb, 41), nullptr);
    EXPECT_EQ(skb_tailroom(skb), 44);
    EXPECT_DEATH(skb_put(skb, 45), "over the end");
    kfree_skb(skb);
    EXPECT_EQ(kern::LiveBuffers(), 0u);
}

TEST_F(KernelTest, CopyIsWholeAndHoldsItsOwnRoute) {
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    skb_reserve(skb, 4);
    unsigned char* p = skb_put(skb, 20);
    for (int i = 0; i < 20; ++i) p[i] = static_cast<unsigned char>(i);
    skb->nh.raw = skb->data;
    dst_entry* route = dst_alloc(nullptr, 1);
    skb->dst = dst_clone(route);
    sk_buff* copy = skb_copy(skb, GFP_ATOMIC);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->data, skb->data);
    EXPECT_EQ(copy->nh.raw, copy->data);
    EXPECT_EQ(copy->len, 20u);
    EXPECT_EQ(copy->data[19], 19);
    // One reference from dst_alloc, one from dst_clone and one taken by the copy. Freeing the two
    // buffers returns theirs and leaves the creator's.
    EXPECT_EQ(atomic_read(&route->__refcnt), 3);
    kfree_skb(skb);
    kfree_skb(copy);
    EXPECT_EQ(atomic_read(&route->__refcnt), 1);
    // The creator's own reference does not count as a leak; the report names just those beyond it.
    EXPECT_TRUE(m_.LeakReport().empty());
    dst_release(route);
}

TEST_F(KernelTest, UsersCountAndDoubleFree) {
    sk_buff* skb = alloc_skb(10, GFP_ATOMIC);
    // A second user, so the first kfree_skb merely drops the count and the next one frees the
    // buffer.
    skb_get(skb);
    kfree_skb(skb);
    EXPECT_TRUE(kern::IsLiveBuffer(skb));
    kfree_skb(skb);
    EXPECT_FALSE(kern::IsLiveBuffer(skb));
    EXPECT_DEATH(kfree_skb(skb), "not live");
}

TEST_F(KernelTest, LeakReportNamesLiveBuffersAndRouteReferences) {
    sk_buff* skb = alloc_skb(10, GFP_ATOMIC);
    dst_entry* route = dst_alloc(nullptr, 1);
    // The count is now 2, but the report says 1 because it leaves out the reference from
    // dst_alloc.
    dst_hold(route);  // a reference nobody gives back
    std::string report = m_.LeakReport();
    EXPECT_NE(report.find("left live"), std::string::npos);
    EXPECT_NE(report.find("holds 1 reference"), std::string::npos);
    kfree_skb(skb);
    dst_release(route);
    EXPECT_TRUE(m_.LeakReport().empty());
    dst_release(route);
}

TEST_F(KernelTest, BufferAllocationFailureInjection) {
    // Fails the very next allocation and no later one.
    kern::FailNthBufferAlloc(1);
    EXPECT_EQ(alloc_skb(10, GFP_ATOMIC), nullptr);
    sk_buff* skb = alloc_skb(10, GFP_ATOMIC);
    EXPECT_NE(skb, nullptr);
    kfree_skb(skb);
}

}  // namespace
