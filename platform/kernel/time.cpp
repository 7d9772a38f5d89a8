#include "time.h"

#include "machine.h"
#include "spinlock.h"

namespace kern {

void Clock::Add(timer_list* t) {
    std::lock_guard<std::mutex> g(mtx_);
    if (t->bPending) queue_.erase({t->expires, t->ullSeq});
    t->ullSeq = ++ullSeq_;
    queue_.emplace(std::make_pair(t->expires, t->ullSeq), t);
    t->bPending = true;
}

bool Clock::Remove(timer_list* t, bool wait) {
    std::unique_lock<std::mutex> g(mtx_);
    bool pending = t->bPending;
    if (pending) {
        queue_.erase({t->expires, t->ullSeq});
        t->bPending = false;
    }
    if (wait)
        cvDone_.wait(g, [&] { return pRunning_ != t || idRunner_ == std::this_thread::get_id(); });
    return pending;
}

std::size_t Clock::PendingTimers() {
    std::lock_guard<std::mutex> g(mtx_);
    return queue_.size();
}

bool Clock::RunOne(unsigned long until, unsigned long* firedAt) {
    timer_list* t;
    {
        std::lock_guard<std::mutex> g(mtx_);
        if (queue_.empty() || queue_.begin()->first.first > until) return false;
        t = queue_.begin()->second;
        queue_.erase(queue_.begin());
        t->bPending = false;
        pRunning_ = t;
        idRunner_ = std::this_thread::get_id();
    }
    if (firedAt != nullptr) *firedAt = t->expires;
    Reach(t->expires);
    {
        Machine& m = *t->pMachine;
        MachineScope scope(m);
        std::lock_guard<std::recursive_mutex> bh(m.mtxNetBh);
        SoftirqScope softirq;
        t->function(t->data);
    }
    {
        std::lock_guard<std::mutex> g(mtx_);
        pRunning_ = nullptr;
    }
    cvDone_.notify_all();
    return true;
}

long Clock::WallSeconds() const {
    long sec, usec;
    Wall(&sec, &usec);
    return sec;
}

VirtualClock::VirtualClock(long wallSeconds) : lWallBase_(wallSeconds) {}

unsigned long VirtualClock::Jiffies() const { return ulJiffies_.load(); }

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
    if (j > ulJiffies_.load()) ulJiffies_.store(j);
}

void VirtualClock::Advance(unsigned long n) {
    unsigned long target = ulJiffies_.load() + n;
    while (RunOne(target, nullptr)) {
    }
    // A timer may have moved the clock further itself (a long callback).
    Reach(target);
}

void VirtualClock::SetWallSeconds(long sec) { lWallBase_.store(sec - static_cast<long>(ulJiffies_.load() / HZ)); }

RealClock::RealClock() : tStart_(std::chrono::steady_clock::now()) {}

unsigned long RealClock::Jiffies() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart_);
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
    while (RunOne(Jiffies(), nullptr)) {
    }
}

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

void init_timer(timer_list* t) {
    t->pMachine = nullptr;
    t->ullSeq = 0;
    t->bPending = false;
}

void add_timer(timer_list* t) {
    kern::Machine& m = kern::CurrentOrDie("add_timer");
    if (t->function == nullptr) kern::Panic("add_timer without a function");
    t->pMachine = &m;
    m.pClock->Add(t);
}

int mod_timer(timer_list* t, unsigned long expires) {
    int pending = del_timer(t);
    t->expires = expires;
    add_timer(t);
    return pending;
}

int del_timer(timer_list* t) {
    if (t->pMachine == nullptr) return 0;
    return t->pMachine->pClock->Remove(t, false) ? 1 : 0;
}

int del_timer_sync(timer_list* t) {
    if (t->pMachine == nullptr) return 0;
    return t->pMachine->pClock->Remove(t, true) ? 1 : 0;
}

void do_gettimeofday(timeval* tv) { CurrentClock().Wall(&tv->tv_sec, &tv->tv_usec); }
