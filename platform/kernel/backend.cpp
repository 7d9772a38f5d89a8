// Device backends: capture, the in-process virtual switch, loopback.
#include <algorithm>
#include <cstring>
#include <utility>

#include "machine.h"
#include "services.h"

namespace kern {

void CaptureBackend::Transmit(net_device* dev, std::span<const std::uint8_t> frame) {
    std::lock_guard<std::mutex> g(mtx_);
    vFrames_.push_back(Frame{dev->name, std::vector<std::uint8_t>(frame.begin(), frame.end())});
}

std::vector<Frame> CaptureBackend::All() const {
    std::lock_guard<std::mutex> g(mtx_);
    return vFrames_;
}

std::vector<std::vector<std::uint8_t>> CaptureBackend::Sent(std::string_view dev) const {
    std::lock_guard<std::mutex> g(mtx_);
    std::vector<std::vector<std::uint8_t>> v;
    for (const Frame& f : vFrames_)
        if (f.strDev == dev) v.push_back(f.bytes);
    return v;
}

std::vector<Frame> CaptureBackend::Take() {
    std::lock_guard<std::mutex> g(mtx_);
    return std::exchange(vFrames_, {});
}

std::size_t CaptureBackend::Count() const {
    std::lock_guard<std::mutex> g(mtx_);
    return vFrames_.size();
}

void CaptureBackend::Clear() {
    std::lock_guard<std::mutex> g(mtx_);
    vFrames_.clear();
}

CaptureBackend& Capture(Machine& m) { return Svc(m).capture; }

void LoopbackBackend::Transmit(net_device* dev, std::span<const std::uint8_t> frame) { InjectFrame(dev, frame); }

namespace {
std::uint64_t prv_MacKey(const std::uint8_t* mac) {
    std::uint64_t k = 0;
    std::memcpy(&k, mac, 6);
    return k;
}
}  // namespace

VirtualSwitch::VirtualSwitch(Mode mode) : mode_(mode) {}

VirtualSwitch::~VirtualSwitch() {
    std::lock_guard<std::mutex> g(mtx_);
    for (net_device* d : vPorts_) {
        NetBackend* self = this;
        d->pBackend.compare_exchange_strong(self, nullptr);
    }
}

void VirtualSwitch::Attach(net_device* dev) {
    {
        std::lock_guard<std::mutex> g(mtx_);
        if (std::find(vPorts_.begin(), vPorts_.end(), dev) == vPorts_.end()) vPorts_.push_back(dev);
    }
    AttachBackend(dev, this);
}

void VirtualSwitch::Detach(net_device* dev) {
    std::lock_guard<std::mutex> g(mtx_);
    std::erase(vPorts_, dev);
    std::erase_if(mapLearned_, [&](const auto& e) { return e.second == dev; });
    std::erase_if(vQueue_, [&](const Queued& q) { return q.pFrom == dev; });
}

void VirtualSwitch::Transmit(net_device* dev, std::span<const std::uint8_t> frame) {
    std::lock_guard<std::mutex> g(mtx_);
    vQueue_.push_back(Queued{dev, std::vector<std::uint8_t>(frame.begin(), frame.end())});
    vTap_.push_back(Frame{dev->name, vQueue_.back().bytes});
}

std::size_t VirtualSwitch::Deliver() {
    struct Out {
        net_device* pTo;
        const std::vector<std::uint8_t>* pBytes;
    };
    std::vector<Queued> batch;
    std::vector<Out> out;
    {
        std::lock_guard<std::mutex> g(mtx_);
        batch.swap(vQueue_);
        for (const Queued& q : batch) {
            if (q.bytes.size() < 12) continue;
            const std::uint8_t* dst = q.bytes.data();
            if (mode_ == Mode::Learning) mapLearned_[prv_MacKey(dst + 6)] = q.pFrom;
            auto it = mapLearned_.end();
            if (mode_ == Mode::Learning && (dst[0] & 1) == 0) it = mapLearned_.find(prv_MacKey(dst));
            if (it != mapLearned_.end()) {
                if (it->second != q.pFrom) out.push_back(Out{it->second, &q.bytes});
                continue;
            }
            for (net_device* p : vPorts_)
                if (p != q.pFrom) out.push_back(Out{p, &q.bytes});
        }
    }
    // Ports are machines' devices: each gets the frame on its own backlog.
    for (const Out& o : out) InjectFrame(o.pTo, *o.pBytes);
    return batch.size();
}

std::size_t VirtualSwitch::Pending() const {
    std::lock_guard<std::mutex> g(mtx_);
    return vQueue_.size();
}

std::vector<Frame> VirtualSwitch::Sent() const {
    std::lock_guard<std::mutex> g(mtx_);
    return vTap_;
}

}  // namespace kern
