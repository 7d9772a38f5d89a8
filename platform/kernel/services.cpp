#include "services.h"

#include "byteorder.h"
#include "machine.h"

namespace kern {

namespace {

// Calls in progress of the calling thread, per gate; a thread is rarely
// inside more than a couple at once.
struct OwnCalls {
    const CallGate* pGate;
    int n;
};
constexpr int kMaxGates = 8;
constinit thread_local OwnCalls tlsOwn[kMaxGates] = {};

OwnCalls* FindOwn(const CallGate* g, bool bCreate) {
    OwnCalls* pFree = nullptr;
    for (OwnCalls& o : tlsOwn) {
        if (o.pGate == g && o.n > 0) return &o;
        if (o.n == 0 && pFree == nullptr) pFree = &o;
    }
    if (!bCreate) return nullptr;
    if (pFree == nullptr) Panic("a thread is inside too many call lists");
    pFree->pGate = g;
    return pFree;
}

}  // namespace

void CallGate::Enter() {
    {
        std::lock_guard<std::mutex> g(mtx_);
        ++nTotal_;
    }
    ++FindOwn(this, true)->n;
}

void CallGate::Leave() {
    OwnCalls* o = FindOwn(this, false);
    if (o == nullptr) Panic("leaving a call list the thread is not in");
    --o->n;
    {
        std::lock_guard<std::mutex> g(mtx_);
        --nTotal_;
    }
    cv_.notify_all();
}

void CallGate::WaitIdleExceptOwn() {
    const OwnCalls* o = FindOwn(this, false);
    const int own = o != nullptr ? o->n : 0;
    std::unique_lock<std::mutex> g(mtx_);
    cv_.wait(g, [&] { return nTotal_ <= own; });
}

Services::Services(Machine& machine) : m(machine) {
    m.pSvc = this;  // the boot below reaches the machine's services through it
    DeviceConfig lo;
    lo.strName = "lo";
    lo.uMtu = 16436;
    lo.usFlags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    lo.pBackend = &loopback;
    pLoopback = CreateDevice(m, lo);
    AddAddress(pLoopback, Ipv4(127, 0, 0, 1), 8, AddrKind::Primary);
    RegisterKernelHandlers(*this);
}

Services::~Services() {
    // Every backend lets go first: a backend's thread that still runs
    // (a TAP reader) may send on any device of the machine.
    for (net_device* d = pDevBase; d != nullptr; d = d->next)
        if (NetBackend* b = d->pBackend.exchange(nullptr); b != nullptr) b->Detach(d);
    // Buffers still queued belong to the machine's registry, which gives
    // them back; only the records go here.
    for (net_device* d = pDevBase; d != nullptr;) {
        net_device* next = d->next;
        if (auto* in = __in_dev_get(d)) {
            for (in_ifaddr* a = in->ifa_list; a != nullptr;) {
                in_ifaddr* n = a->ifa_next;
                delete a;
                a = n;
            }
            delete in;
        }
        delete d;
        d = next;
    }
}

Services& Svc(Machine& m) { return *m.pSvc; }
Services& CurrentSvc(const char* service) { return *CurrentOrDie(service).pSvc; }

net_device*& CurrentDevBase() { return CurrentSvc("dev_base").pDevBase; }
rwlock_t& CurrentDevBaseLock() { return CurrentSvc("dev_base_lock").rwDevBase; }
rwlock_t& CurrentInetDevLock() { return CurrentSvc("inetdev_lock").rwInetDev; }

std::uint16_t InetChecksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
    std::uint64_t acc = sum;
    for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
    if (n % 2 != 0) acc += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<std::uint16_t>(~acc & 0xFFFF);
}

}  // namespace kern
