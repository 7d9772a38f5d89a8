// Stand-in kernel time: jiffies at HZ 100, one-shot timers and wall-clock
// time, over a virtual clock that tests advance or the host's real clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <sys/time.h>

#include "machine.h"

constexpr unsigned long HZ = 100;

namespace kern {
struct Machine;
}

struct timer_list {
    unsigned long expires;
    void (*function)(unsigned long);
    unsigned long data;
    // Stand-in bookkeeping.
    kern::Machine* pMachine;
    std::uint64_t ullSeq;
    bool bPending;
};

// The host's struct timeval (tv_sec, tv_usec) serves as the kernel's.

void init_timer(timer_list* t);
void add_timer(timer_list* t);
int mod_timer(timer_list* t, unsigned long expires);
int del_timer(timer_list* t);
// Removes the timer and waits until a callback of it that is running ends.
int del_timer_sync(timer_list* t);
void do_gettimeofday(timeval* tv);

namespace kern {

class Clock {
public:
    virtual ~Clock() = default;
    virtual unsigned long Jiffies() const = 0;
    virtual void Wall(long* sec, long* usec) const = 0;
    // The seconds of Wall, for readers that want no more.
    virtual long WallSeconds() const;
    // The seconds of Wall as of the clock's last move: one word that the
    // clock keeps current itself, so a reader loads it and does nothing more.
    long Seconds() const { return lSeconds_.load(std::memory_order_relaxed); }

    void Add(timer_list* t);
    // With wait, also waits for a running callback of t on another thread
    // and takes t out again if that callback re-armed it.
    bool Remove(timer_list* t, bool wait);
    std::size_t PendingTimers();
    // The machine ends: its pending timers go, and a callback of it that is
    // about to run or running is waited for.
    void Forget(const Machine* m);

protected:
    // Called with the expiry of each timer just before it fires.
    // One thread at a time runs a clock's timers.
    virtual void Reach(unsigned long /*jiffies*/) {}
    // Runs the earliest timer due at or before `until`; false when none.
    bool RunOne(unsigned long until, unsigned long* firedAt);

    std::mutex mtx_;
    std::condition_variable cvDone_;
    std::condition_variable cvArmed_;  // a timer was added
    std::map<std::pair<unsigned long, std::uint64_t>, timer_list*> queue_;
    std::uint64_t ullSeq_ = 0;
    timer_list* pRunning_ = nullptr;
    // Timers whose removal waits for their callback: not run again, even
    // when the callback re-arms them.
    std::vector<timer_list*> vCancelling_;
    const Machine* pBusy_ = nullptr;  // whose timer is being run, from pick to return
    std::thread::id idRunner_;
    std::atomic<long> lSeconds_{0};
};

// Deterministic time for tests: nothing moves until Advance is called, and
// timers fire in order of expiry, then of arming.
class VirtualClock : public Clock {
public:
    explicit VirtualClock(long wallSeconds = 1000000000L);
    unsigned long Jiffies() const override;
    void Wall(long* sec, long* usec) const override;
    long WallSeconds() const override;
    void Advance(unsigned long jiffies);
    void AdvanceSeconds(unsigned long seconds) { Advance(seconds * HZ); }
    void SetWallSeconds(long sec);  // moves the wall clock only (clock jumps)

protected:
    void Reach(unsigned long j) override;

private:
    // Sets the seconds word from jiffies and base; the caller holds mtxMove_,
    // so two movers cannot leave it behind the later of their moves.
    void RefreshSeconds();

    std::mutex mtxMove_;
    std::atomic<unsigned long> ulJiffies_{0};
    std::atomic<long> lWallBase_;
};

// The host's clock for a live run. Timers fire when RunDue is called, or
// on the clock's own timer thread between StartTimerThread and
// StopTimerThread, each under its machine's bottom-half serialisation. A
// ticker of its own refreshes the seconds word every jiffy, as the
// kernel's timer interrupt moves its time, whether or not timers are run.
class RealClock : public Clock {
public:
    RealClock();
    ~RealClock() override;
    RealClock(const RealClock&) = delete;
    RealClock& operator=(const RealClock&) = delete;
    unsigned long Jiffies() const override;
    void Wall(long* sec, long* usec) const override;
    void RunDue();
    // Sleeps until the next timer is due (at most maxMs) and runs what is due.
    void RunFor(unsigned long ms);
    void StartTimerThread();
    // Joins the thread; a callback in progress completes first. Pending
    // timers stay pending.
    void StopTimerThread();
    bool TimerThreadRunning();

private:
    void TimerLoop();
    void RefreshSeconds();
    void StoreSeconds();  // the caller holds mtxTicker_

    std::chrono::steady_clock::time_point tStart_;
    std::thread thrTimer_;
    bool bStop_ = false;  // under mtx_
    std::mutex mtxTicker_;  // orders refreshes; guards bTickerStop_
    std::condition_variable cvStop_;
    bool bTickerStop_ = false;
    std::thread ticker_;
};

// Used by machines made without a clock of their own.
VirtualClock& DefaultClock();

// do_gettimeofday's seconds on the current machine's clock.
long WallSeconds();

// The current machine's clock's seconds word (the default clock's when no
// machine is current).
inline long Seconds() {
    const Machine* m = Current();
    return (m != nullptr ? *m->pClock : DefaultClock()).Seconds();
}

}  // namespace kern

unsigned long kern_jiffies();
#define jiffies (kern_jiffies())
