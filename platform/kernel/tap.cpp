#include "tap.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "console.h"
#include "machine.h"
#include "services.h"
#include "taphost.h"

namespace kern {

struct TapBackend::Port {
    net_device* pDev = nullptr;
    std::string strIf;
    int fd = -1;
    int fdStop = -1;  // eventfd: wakes the reader to end
    std::atomic<bool> bStop{false};
    std::thread thrReader;
    std::atomic<std::uint64_t> ullReceived{0};
    std::atomic<std::uint64_t> ullOversize{0};
    std::atomic<std::uint64_t> ullNoBuffer{0};
    std::atomic<std::uint64_t> ullSent{0};
    std::atomic<std::uint64_t> ullSendErrors{0};
};

namespace {

using Port = TapBackend::Port;

// Larger than any frame the interface can hand over, so that a frame past
// the device's MTU is seen whole and counted, never cut to size.
constexpr std::size_t kReadBuffer = 65536 + 64;

int prv_Fail(std::string* why, int err, const std::string& what) {
    if (why != nullptr) *why = what + ": " + std::strerror(err);
    return -err;
}

void prv_Drop(net_device* dev, std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
    dev->stats.rx_dropped.fetch_add(1, std::memory_order_relaxed);
    Svc(*dev->pMachine).ullRxDropped.fetch_add(1, std::memory_order_relaxed);
}

// One frame as the interface delivered it, from its link header on. The
// set-up switches the interface's offloads off (tx, gso, gro, tso), and
// Bind tells the driver this side takes no partial checksums, so frames
// arrive whole and with complete checksums; every length within them is
// still checked by the receive path itself.
void prv_Receive(Port& p, std::span<const std::uint8_t> frame) {
    net_device* dev = p.pDev;
    if (frame.size() > static_cast<std::size_t>(dev->mtu) + dev->hard_header_len) {
        prv_Drop(dev, p.ullOversize);
        return;
    }
    MachineScope scope(*dev->pMachine);
    sk_buff* skb = FrameToBuffer(dev, frame);
    if (skb == nullptr) {
        prv_Drop(dev, p.ullNoBuffer);
        return;
    }
    p.ullReceived.fetch_add(1, std::memory_order_relaxed);
    ReceiveNow(skb);
}

void prv_ReadLoop(Port& p) {
    std::vector<std::uint8_t> buf(kReadBuffer);
    pollfd fds[2] = {{p.fd, POLLIN, 0}, {p.fdStop, POLLIN, 0}};
    int err = 0;
    while (err == 0 && !p.bStop.load(std::memory_order_relaxed)) {
        if (poll(fds, 2, -1) < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        if (fds[1].revents != 0) break;
        // Everything queued, one frame at a time, looking for a stop between them.
        while (!p.bStop.load(std::memory_order_relaxed)) {
            const ssize_t n = read(p.fd, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) err = errno;
                break;
            }
            prv_Receive(p, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        }
    }
    if (err != 0) {
        MachineScope scope(*p.pDev->pMachine);
        printk("tap %s: read failed (%s); its reader stops\n", p.strIf.c_str(), std::strerror(err));
    }
}

void prv_Stop(Port& p) {
    if (p.thrReader.joinable()) {
        if (p.thrReader.get_id() == std::this_thread::get_id())
            Panic("tap %s: its device let go from its own reader", p.strIf.c_str());
        p.bStop.store(true, std::memory_order_relaxed);
        const std::uint64_t one = 1;
        if (write(p.fdStop, &one, sizeof one) < 0) Panic("tap %s: cannot wake its reader", p.strIf.c_str());
        p.thrReader.join();
    }
    close(p.fd);
    close(p.fdStop);
}

}  // namespace

TapBackend::TapBackend() = default;

TapBackend::~TapBackend() {
    std::vector<std::unique_ptr<Port>> all;
    {
        std::unique_lock<std::shared_mutex> g(mtx_);
        all.swap(vPorts_);
    }
    // Readers first: one may still be sending on another bound device.
    for (auto& p : all) prv_Stop(*p);
    for (auto& p : all) {
        NetBackend* self = this;
        p->pDev->pBackend.compare_exchange_strong(self, nullptr);
    }
}

TapBackend::Port* TapBackend::FindPort(const net_device* dev) const {
    for (const auto& p : vPorts_)
        if (p->pDev == dev) return p.get();
    return nullptr;
}

int TapBackend::Bind(net_device* dev, std::string_view ifname, std::string* why) {
    if (dev == nullptr) return prv_Fail(why, EINVAL, "no device");
    const std::string name(ifname);
    {
        std::shared_lock<std::shared_mutex> g(mtx_);
        if (FindPort(dev) != nullptr) return prv_Fail(why, EBUSY, std::string(dev->name) + " is bound already");
    }
    auto p = std::make_unique<Port>();
    p->pDev = dev;
    p->strIf = name;
    p->fd = OpenHostTap(name, why);
    if (p->fd < 0) return p->fd;
    p->fdStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->fdStop < 0) {
        const int err = errno;
        close(p->fd);
        return prv_Fail(why, err, "eventfd");
    }
    Port* port = p.get();
    {
        std::unique_lock<std::shared_mutex> g(mtx_);
        if (FindPort(dev) == nullptr) vPorts_.push_back(std::move(p));
    }
    if (p != nullptr) {
        prv_Stop(*p);
        return prv_Fail(why, EBUSY, std::string(dev->name) + " is bound already");
    }
    // The device sends here before its first frame comes in.
    AttachBackend(dev, this);
    port->thrReader = std::thread([port] { prv_ReadLoop(*port); });
    const std::string thread = ("tap:" + name).substr(0, 15);
    pthread_setname_np(port->thrReader.native_handle(), thread.c_str());
    return 0;
}

void TapBackend::Transmit(net_device* dev, std::span<const std::uint8_t> frame) {
    std::shared_lock<std::shared_mutex> g(mtx_);
    Port* p = FindPort(dev);
    if (p == nullptr) return;
    ssize_t n;
    do {
        n = write(p->fd, frame.data(), frame.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(frame.size()))
        p->ullSent.fetch_add(1, std::memory_order_relaxed);
    else
        p->ullSendErrors.fetch_add(1, std::memory_order_relaxed);
}

void TapBackend::Detach(net_device* dev) {
    std::unique_ptr<Port> p;
    {
        std::unique_lock<std::shared_mutex> g(mtx_);
        for (auto it = vPorts_.begin(); it != vPorts_.end(); ++it)
            if ((*it)->pDev == dev) {
                p = std::move(*it);
                vPorts_.erase(it);
                break;
            }
    }
    if (p != nullptr) prv_Stop(*p);
}

TapCounters TapBackend::Counters(const net_device* dev) const {
    std::shared_lock<std::shared_mutex> g(mtx_);
    const Port* p = FindPort(dev);
    if (p == nullptr) return {};
    return TapCounters{p->ullReceived.load(), p->ullOversize.load(), p->ullNoBuffer.load(), p->ullSent.load(),
                       p->ullSendErrors.load()};
}

std::size_t TapBackend::Bound() const {
    std::shared_lock<std::shared_mutex> g(mtx_);
    return vPorts_.size();
}

}  // namespace kern
