// Stand-in kernel semaphores: sleeping locks for process context. A take
// from atomic context (a spin lock held, bottom halves off, a softirq)
// panics, as sleeping there would hang a kernel.
#pragma once

#include <condition_variable>
#include <mutex>

struct semaphore {
    std::mutex mtx;
    std::condition_variable cv;
    int count;
};

void sema_init(semaphore* sem, int val);
// A semaphore used as a mutex: one holder at a time.
inline void init_MUTEX(semaphore* sem) { sema_init(sem, 1); }
void down(semaphore* sem);
void up(semaphore* sem);
