// Sleeping locks and entropy of the stand-in kernel.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "../../platform/kernel/random.h"
#include "../../platform/kernel/semaphore.h"
#include "KernelTestSupport.h"

namespace {

// Checks that a mutex semaphore excludes a second thread, that down() is refused under a spinlock,
// and that random bytes stay within the requested length.
TEST_F(KernelTest, AMutexSemaphoreLetsOneHolderThroughAtATime) {
    semaphore sem;
    init_MUTEX(&sem);
    std::atomic<int> inside{0}, most{0};
    auto worker = [&] {
        for (int i = 0; i < 200; ++i) {
            down(&sem);
            const int n = inside.fetch_add(1) + 1;
            if (n > most.load()) most.store(n);
            // Yielding while inside gives the other thread a chance to enter, which would raise
            // the count to 2.
            std::this_thread::yield();
            inside.fetch_sub(1);
            up(&sem);
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(most.load(), 1);
}

TEST_F(KernelTest, TakingASemaphoreInAtomicContextPanics) {
    SKIP_WITHOUT_LOCK_CHECKS();
    semaphore sem;
    init_MUTEX(&sem);
    spinlock_t l;
    spin_lock_init(&l, "l");
    // The semaphore is free, so down() would not have to wait; the context alone is what panics.
    EXPECT_DEATH(
        {
            spin_lock(&l);
            down(&sem);
        },
        "down\\(\\) on a semaphore in atomic context");
}

TEST_F(KernelTest, RandomBytesFillExactlyWhatIsAsked) {
    std::array<std::uint8_t, 13> a{}, b{};
    // A sentinel just past the 12 bytes requested.
    a.back() = 0x5A;
    get_random_bytes(a.data(), 12);
    get_random_bytes(b.data(), 12);
    EXPECT_EQ(a.back(), 0x5A);
    EXPECT_NE(a, b);
}

}  // namespace
