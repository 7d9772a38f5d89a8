// A machine on a live host: jiffies and do_gettimeofday from the host's
// real clocks, timers fired by a timer thread, a bottom-half thread that
// runs the backlog (loopback and other queued frames), devices bound to TAP
// interfaces with a reader each, and the machine's own host stack. Every
// one of these threads runs the machine's code as its bottom half would:
// machine current, one at a time (mtxNetBh), in softirq context.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "machine.h"
#include "tap.h"
#include "time.h"

namespace kern {

struct LiveOptions {
    bool bHostStack = true;  // answer ping, drop and count the rest
    bool bEcho = false;      // the console also goes to stderr
};

class LiveMachine {
public:
    explicit LiveMachine(std::string name, LiveOptions opts = {});
    // Stops first.
    ~LiveMachine();
    LiveMachine(const LiveMachine&) = delete;
    LiveMachine& operator=(const LiveMachine&) = delete;

    Machine& M() { return m_; }
    RealClock& Clock() { return clock_; }
    TapBackend& Taps() { return tap_; }

    // Binds a device of the machine to a TAP interface; its reader runs
    // from here on. 0, or a negative errno with the reason in *why.
    [[nodiscard]] int BindTap(std::string_view dev, std::string_view ifname, std::string* why = nullptr);
    // Starts the timer and bottom-half threads.
    void Start();
    // The end of the live run: every TAP device is let go (its reader
    // joined), then the timer and bottom-half threads are joined and the
    // backlog is run once more. Pending timers stay pending, for the
    // module's unload to remove. Idempotent.
    void Stop();
    bool Running();

private:
    void BottomHalfLoop();

    RealClock clock_;
    Machine m_;
    TapBackend tap_;
    std::mutex mtx_;  // the threads' start and stop
    std::thread thrBh_;
    bool bStopBh_ = false;  // under the backlog's lock
    bool bStopped_ = false;
};

}  // namespace kern
