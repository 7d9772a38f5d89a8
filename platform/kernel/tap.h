// A device backend on Linux TAP interfaces, for a machine on a live host:
// what a bound device sends is written to its interface, and one reader
// thread per device runs each frame the interface delivers through the
// machine's receive path, in its bottom half, one frame at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netdevice.h"

namespace kern {

struct TapCounters {
    std::uint64_t ullReceived;    // handed to the receive path
    std::uint64_t ullOversize;    // longer than the MTU plus the link header: dropped
    std::uint64_t ullNoBuffer;    // no socket buffer to hold it: dropped
    std::uint64_t ullSent;        // written to the interface
    std::uint64_t ullSendErrors;  // the interface refused the write
};

class TapBackend : public NetBackend {
public:
    TapBackend();
    // Every bound device is let go, its reader joined. Destroy it only once
    // nothing else of the machine can still send (its other threads stopped).
    ~TapBackend() override;
    TapBackend(const TapBackend&) = delete;
    TapBackend& operator=(const TapBackend&) = delete;

    // Binds dev to the TAP interface `ifname` (IFF_TAP | IFF_NO_PI): an
    // existing persistent one is attached, a missing one is created and
    // lives as long as the binding. Starts the device's reader. 0, or a
    // negative errno with the reason in *why.
    [[nodiscard]] int Bind(net_device* dev, std::string_view ifname, std::string* why = nullptr);
    void Transmit(net_device* dev, std::span<const std::uint8_t> frame) override;
    // Stops and joins the device's reader and closes its interface.
    void Detach(net_device* dev) override;
    // Zero for a device that is not bound.
    TapCounters Counters(const net_device* dev) const;
    std::size_t Bound() const;

    struct Port;  // one bound device: its interface and its reader

private:
    Port* FindPort(const net_device* dev) const;

    mutable std::shared_mutex mtx_;  // the list; shared while a frame is written
    std::vector<std::unique_ptr<Port>> vPorts_;
};

}  // namespace kern
