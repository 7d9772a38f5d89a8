#include "time.h"

#include <pthread.h>

#include <algorithm>

#include "machine.h"
#include "spinlock.h"

namespace {

// A timer's machine is set by add_timer on whatever thread arms it and read
// by removals and the timer thread: atomically, the record staying plain.
kern::Machine* prv_MachineOf(timer_list* t) {
    return std::atomic_ref<kern::Machine*>(t->pMachine).load(std::memory_order_relaxed);
}

}  // namespace

namespace kern {

void Clock::Add(timer_list* t) {
    {
        std::lock_guard<std::mutex> g(mtx_);
        if (t->bPending) queue_.erase({t->expires, t->ullSeq});
        t->ullSeq = ++ullSeq_;
        queue_.emplace(std::make_pair(t->expires, t->ullSeq), t);
        t->bPending = true;
    }
    cvArmed_.notify_all();
}

bool Clock::Remove(timer_list* t, bool wait) {
    std::unique_lock<std::mutex> g(mtx_);
    bool pending = false;
    for (;;) {
        if (t->bPending) {
            queue_.erase({t->expires, t->ullSeq});
            t->bPending = false;
            pending = true;
        }
        if (!wait || pRunning_ != t || idRunner_ == std::this_thread::get_id()) return pending;
        vCancelling_.push_back(t);
        cvDone_.wait(g, [&] { return pRunning_ != t; });
        vCancelling_.erase(std::find(vCancelling_.begin(), vCancelling_.end(), t));
    }
}

std::size_t Clock::PendingTimers() {
    std::lock_guard<std::mutex> g(mtx_);
    return queue_.size();
}

void Clock::Forget(const Machine* m) {
    std::unique_lock<std::mutex> g(mtx_);
    std::erase_if(queue_, [&](const auto& e) {
        if (prv_MachineOf(e.second) != m) return false;
        e.second->bPending = false;
        return true;
    });
    if (idRunner_ != std::this_thread::get_id()) cvDone_.wait(g, [&] { return pBusy_ != m; });
}

bool Clock::RunOne(unsigned long until, unsigned long* firedAt) {
    std::unique_lock<std::mutex> g(mtx_);
    for (;;) {
        if (queue_.empty() || queue_.begin()->first.first > until) return false;
        Machine& m = *prv_MachineOf(queue_.begin()->second);
        // The bottom half first, then the clock: a thread that holds the
        // machine's bottom half may remove a timer and wait for it, and
        // must never wait for a callback that waits for that bottom half.
        pBusy_ = &m;
        g.unlock();
        std::unique_lock<BhLock> bh(m.mtxNetBh);
        g.lock();
        timer_list* t = nullptr;
        if (!queue_.empty() && queue_.begin()->first.first <= until && prv_MachineOf(queue_.begin()->second) == &m) {
            t = queue_.begin()->second;
            queue_.erase(queue_.begin());
            t->bPending = false;
            if (std::find(vCancelling_.begin(), vCancelling_.end(), t) != vCancelling_.end()) {
                t = nullptr;  // re-armed by the callback its removal waits for
            } else {
                pRunning_ = t;
                idRunner_ = std::this_thread::get_id();
            }
        }
        if (t == nullptr) {
            // Removed, replaced or dropped while the bottom half was taken: look again.
            pBusy_ = nullptr;
            g.unlock();
            bh.unlock();
            cvDone_.notify_all();
            g.lock();
            continue;
        }
        g.unlock();
        if (firedAt != nullptr) *firedAt = t->expires;
        Reach(t->expires);
        {
            MachineScope scope(m);
            SoftirqScope softirq;
            t->function(t->data);
        }
        bh.unlock();
        g.lock();
        pRunning_ = nullptr;
        pBusy_ = nullptr;
        idRunner_ = std::thread::id{};
        g.unlock();
        cvDone_.notify_all();
        return true;
    }
}

long Clock::WallSeconds() const {
    long sec, usec;
    Wall(&sec, &usec);
    return sec;
}

VirtualClock::VirtualClock(long wallSeconds) : lWallBase_(wallSeconds) { RefreshSeconds(); }

void VirtualClock::RefreshSeconds() {
    lSeconds_.store(lWallBase_.load() + static_cast<long>(ulJiffies_.load() / HZ), std::memory_order_relaxed);
}

unsigned long VirtualClock::Jiffies() const { return ulJiffies_.load(); }

// Ticks add to the base: at 250 jiffies the result is base + 2 seconds and 500000 microseconds.
void VirtualClock::Wall(long* sec, long* usec) const {
    unsigned long j = ulJiffies_.load();
    *sec = lWallBase_.load() + static_cast<long>(j / HZ);
    *usec = static_cast<long>(j % HZ) * static_cast<long>(1000000 / HZ);
}

long VirtualClock::WallSeconds() const {
    unsigned long j = ulJiffies_.load();
    return lWallBase_.load() + static_cast<long>(j / HZ);
}

void VirtualClock::Reach(unsigned long j) {
    std::lock_guard<std::mutex> g(mtxMove_);
    if (j > ulJiffies_.load()) ulJiffies_.store(j);
    RefreshSeconds();
}

void VirtualClock::Advance(unsigned long n) {
    unsigned long target = ulJiffies_.load() + n;
    while (RunOne(target, nullptr)) {
    }
    // A timer may have moved the clock further itself (a long callback).
    Reach(target);
}

void VirtualClock::SetWallSeconds(long sec) {
    std::lock_guard<std::mutex> g(mtxMove_);
    lWallBase_.store(sec - static_cast<long>(ulJiffies_.load() / HZ));
    RefreshSeconds();
}

RealClock::RealClock() : tStart_(std::chrono::steady_clock::now()) {
    RefreshSeconds();
    ticker_ = std::thread([this] {
        std::unique_lock<std::mutex> g(mtxTicker_);
        while (!cvStop_.wait_for(g, std::chrono::milliseconds(1000 / HZ), [this] { return bTickerStop_; }))
            StoreSeconds();
    });
}

RealClock::~RealClock() {
    StopTimerThread();
    {
        std::lock_guard<std::mutex> g(mtxTicker_);
        bTickerStop_ = true;
    }
    cvStop_.notify_all();
    ticker_.join();
}

void RealClock::StoreSeconds() {
    long sec, usec;
    RealClock::Wall(&sec, &usec);  // not virtual: the ticker starts inside the constructor
    lSeconds_.store(sec, std::memory_order_relaxed);
}

void RealClock::RefreshSeconds() {
    std::lock_guard<std::mutex> g(mtxTicker_);
    StoreSeconds();
}

unsigned long RealClock::Jiffies() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart_);
    // One jiffy is 10 ms, rounded down: 57 ms gives 5.
    return static_cast<unsigned long>(ms.count()) / (1000 / HZ);
}

void RealClock::Wall(long* sec, long* usec) const {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    *sec = static_cast<long>(us / 1000000);
    *usec = static_cast<long>(us % 1000000);
}

void RealClock::RunDue() {
    RefreshSeconds();
    while (RunOne(Jiffies(), nullptr)) {
    }
}

void RealClock::StartTimerThread() {
    std::lock_guard<std::mutex> g(mtx_);
    if (thrTimer_.joinable()) return;
    bStop_ = false;
    thrTimer_ = std::thread([this] { TimerLoop(); });
}

void RealClock::StopTimerThread() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(mtx_);
        bStop_ = true;
        t.swap(thrTimer_);
    }
    cvArmed_.notify_all();
    if (t.joinable()) t.join();
}

bool RealClock::TimerThreadRunning() {
    std::lock_guard<std::mutex> g(mtx_);
    return thrTimer_.joinable();
}

void RealClock::TimerLoop() {
    pthread_setname_np(pthread_self(), "kern-timer");
    std::unique_lock<std::mutex> g(mtx_);
    while (!bStop_) {
        if (queue_.empty()) {
            cvArmed_.wait(g);
            continue;
        }
        const unsigned long due = queue_.begin()->first.first;
        if (Jiffies() < due) {
            cvArmed_.wait_until(g, tStart_ + std::chrono::milliseconds(due * (1000 / HZ)));
            continue;
        }
        // One at a time, so that a stop is seen between callbacks.
        g.unlock();
        RunOne(Jiffies(), nullptr);
        g.lock();
    }
}

// Polls once per jiffy until the deadline; a long callback or the last sleep can carry it past
// that.
void RealClock::RunFor(unsigned long ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        RunDue();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / HZ));
    }
}

VirtualClock& DefaultClock() {
    static VirtualClock clock;
    return clock;
}

}  // namespace kern

namespace {
kern::Clock& CurrentClock() {
    kern::Machine* m = kern::Current();
    return m != nullptr ? *m->pClock : kern::DefaultClock();
}
}  // namespace

long kern::WallSeconds() { return CurrentClock().WallSeconds(); }

unsigned long kern_jiffies() { return CurrentClock().Jiffies(); }

// The null machine makes deleting a never-armed timer a harmless no-op. Expiry, function and data
// are left for the caller to set.
void init_timer(timer_list* t) {
    t->pMachine = nullptr;
    t->ullSeq = 0;
    t->bPending = false;
}

void add_timer(timer_list* t) {
    kern::Machine& m = kern::CurrentOrDie("add_timer");
    if (t->function == nullptr) kern::Panic("add_timer without a function");
    std::atomic_ref<kern::Machine*>(t->pMachine).store(&m, std::memory_order_relaxed);
    m.pClock->Add(t);
}

int mod_timer(timer_list* t, unsigned long expires) {
    // Removal must come before the new expiry is written, because the queue finds the entry by the
    // old one. An idle timer is armed as well, and the result tells whether it was pending.
    int pending = del_timer(t);
    t->expires = expires;
    add_timer(t);
    return pending;
}

int del_timer(timer_list* t) {
    kern::Machine* m = prv_MachineOf(t);
    return m != nullptr && m->pClock->Remove(t, false) ? 1 : 0;
}

int del_timer_sync(timer_list* t) {
    kern::Machine* m = prv_MachineOf(t);
    return m != nullptr && m->pClock->Remove(t, true) ? 1 : 0;
}

void do_gettimeofday(timeval* tv) { CurrentClock().Wall(&tv->tv_sec, &tv->tv_usec); }
