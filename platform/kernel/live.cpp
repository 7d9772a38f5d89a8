#include "live.h"

#include <cerrno>

#include <pthread.h>

#include "netsim.h"
#include "services.h"

namespace kern {

namespace {
// Frames per hold of the bottom half, as a kernel's receive budget.
constexpr std::size_t kBottomHalfBudget = 64;
}  // namespace

LiveMachine::LiveMachine(std::string name, LiveOptions opts) : m_(std::move(name), &clock_) {
    // Traffic on a live host never ends: nothing is kept for inspection.
    SetKernelRecording(m_, false);
    EnableHostStack(m_, opts.bHostStack);
    std::lock_guard<std::mutex> g(m_.console.mtx);
    m_.console.bEcho = opts.bEcho;
}

LiveMachine::~LiveMachine() { Stop(); }

int LiveMachine::BindTap(std::string_view dev, std::string_view ifname, std::string* why) {
    net_device* d = FindDevice(m_, dev);
    if (d == nullptr) {
        if (why != nullptr) *why = "no device " + std::string(dev) + " on " + m_.strName;
        return -ENODEV;
    }
    return tap_.Bind(d, ifname, why);
}

void LiveMachine::Start() {
    std::lock_guard<std::mutex> g(mtx_);
    if (bStopped_ || thrBh_.joinable()) return;
    Services& s = Svc(m_);
    s.bBacklogWake.store(true);
    thrBh_ = std::thread([this] { BottomHalfLoop(); });
    pthread_setname_np(thrBh_.native_handle(), "kern-bh");
    clock_.StartTimerThread();
}

bool LiveMachine::Running() {
    std::lock_guard<std::mutex> g(mtx_);
    return thrBh_.joinable();
}

void LiveMachine::Stop() {
    std::lock_guard<std::mutex> g(mtx_);
    if (bStopped_) return;
    bStopped_ = true;
    // Readers first, so that no frame comes in behind the others' stop; a
    // device let go sends nothing more.
    std::vector<net_device*> bound;
    {
        Services& s = Svc(m_);
        read_lock_bh(&s.rwDevBase);
        for (net_device* d = s.pDevBase; d != nullptr; d = d->next)
            if (d->pBackend.load() == &tap_) bound.push_back(d);
        read_unlock_bh(&s.rwDevBase);
    }
    for (net_device* d : bound) AttachBackend(d, nullptr);
    clock_.StopTimerThread();
    Services& s = Svc(m_);
    {
        std::lock_guard<std::mutex> b(s.mtxBacklog);
        bStopBh_ = true;
    }
    s.cvBacklog.notify_all();
    if (thrBh_.joinable()) thrBh_.join();
    s.bBacklogWake.store(false);
    RunBacklog(m_);
}

void LiveMachine::BottomHalfLoop() {
    Services& s = Svc(m_);
    for (;;) {
        {
            std::unique_lock<std::mutex> g(s.mtxBacklog);
            s.cvBacklog.wait(g, [&] { return bStopBh_ || !s.dqBacklog.empty(); });
            if (bStopBh_) return;
        }
        RunBacklogFor(m_, kBottomHalfBudget);
    }
}

}  // namespace kern
