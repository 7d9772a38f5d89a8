#include "semaphore.h"

#include "machine.h"
#include "spinlock.h"

void sema_init(semaphore* sem, int val) {
    std::lock_guard<std::mutex> g(sem->mtx);
    sem->count = val;
}

void down(semaphore* sem) {
    if (kern::InAtomicContext()) kern::Panic("down() on a semaphore in atomic context");
    std::unique_lock<std::mutex> g(sem->mtx);
    sem->cv.wait(g, [&] { return sem->count > 0; });
    --sem->count;
}

void up(semaphore* sem) {
    {
        std::lock_guard<std::mutex> g(sem->mtx);
        ++sem->count;
    }
    sem->cv.notify_one();
}
