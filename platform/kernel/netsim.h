// The stand-in kernel's side for tests and hosts: devices and addresses,
// backends (capture, virtual switch), injecting frames and pumping the
// backlogs, the kernel's own IPv4 and ARP handlers, local output, the user
// side of character devices, and the module loader. Nothing here is for the
// module itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs.h"
#include "inetdevice.h"
#include "netdevice.h"

namespace kern {

struct Machine;

// ---- Devices and addresses -------------------------------------------------

struct DeviceConfig {
    std::string strName;
    std::array<std::uint8_t, 6> abMac{};
    bool bMac = false;  // false: derived from the machine's name and the device's index
    unsigned int uMtu = 1500;
    unsigned short usFlags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
    NetBackend* pBackend = nullptr;  // null: the machine's capture
};

// Appends an Ethernet device to the machine's list ("lo" stays last, as on a
// kernel whose Ethernet drivers are built in).
net_device* CreateDevice(Machine& m, const DeviceConfig& cfg);

enum class AddrKind {
    Auto,  // secondary when a primary of the device holds the same subnet
    Primary,
    Secondary
};
// Adds an IPv4 address (network order) with its prefix; primaries stay in
// front of secondaries. The label defaults to the device's name.
in_ifaddr* AddAddress(net_device* dev, std::uint32_t local, int prefixLen, AddrKind kind = AddrKind::Auto,
                      const char* label = nullptr);
net_device* FindDevice(Machine& m, std::string_view name);
net_device* Loopback(Machine& m);
// 0 removes it. The gateway must lie on an attached subnet to be used.
void SetDefaultGateway(Machine& m, std::uint32_t gateway);
void AttachBackend(net_device* dev, NetBackend* backend);

// Devices from a short description, items separated by ';' or new lines:
//   "eth0 mac=02:00:00:00:00:01 mtu=1500 10.0.0.1/24 10.0.0.9/24 label=eth0:1;
//    eth1 flags=0 192.168.1.1/24 sec; lo 127.0.0.2/8; default via 10.0.0.254"
// A device that exists already (lo) gets the addresses. After an address,
// "sec" or "pri" fixes its kind and "label=" its label; "noarp" and
// "flags=N" set the device's flags. A malformed description panics.
void ConfigureDevices(Machine& m, std::string_view description);

// ---- Backends ----------------------------------------------------------------

struct Frame {
    std::string strDev;
    std::vector<std::uint8_t> bytes;  // from the link header on
};

// Keeps what each device sent.
class CaptureBackend : public NetBackend {
public:
    void Transmit(net_device* dev, std::span<const std::uint8_t> frame) override;
    std::vector<Frame> All() const;
    std::vector<std::vector<std::uint8_t>> Sent(std::string_view dev) const;
    // Returns and forgets what was sent.
    std::vector<Frame> Take();
    std::size_t Count() const;
    void Clear();

private:
    mutable std::mutex mtx_;
    std::vector<Frame> vFrames_;
};
// Every machine's devices send here unless given another backend.
CaptureBackend& Capture(Machine& m);

// Joins devices of several machines. A transmit only queues; Deliver moves
// the queued frames onto the ports' backlogs. Learning mode sends a unicast
// frame to the port its destination was last seen on, and floods unknown,
// broadcast and multicast destinations to every port but the sender's.
class VirtualSwitch : public NetBackend {
public:
    enum class Mode { Learning, Flooding };
    explicit VirtualSwitch(Mode mode = Mode::Learning);
    ~VirtualSwitch() override;
    VirtualSwitch(const VirtualSwitch&) = delete;
    VirtualSwitch& operator=(const VirtualSwitch&) = delete;

    void Attach(net_device* dev);
    void Transmit(net_device* dev, std::span<const std::uint8_t> frame) override;
    void Detach(net_device* dev) override;
    // Delivers what was queued before the call; returns the frames taken.
    std::size_t Deliver();
    std::size_t Pending() const;
    // Every frame that entered the switch, in order.
    std::vector<Frame> Sent() const;

private:
    struct Queued {
        net_device* pFrom;
        std::vector<std::uint8_t> bytes;
    };
    Mode mode_;
    mutable std::mutex mtx_;
    std::vector<net_device*> vPorts_;
    std::unordered_map<std::uint64_t, net_device*> mapLearned_;
    std::vector<Queued> vQueue_;
    std::vector<Frame> vTap_;
};

// ---- Receive and pumping -----------------------------------------------------

// Queues a frame (from its link header) on the device's machine's backlog.
void InjectFrame(net_device* dev, std::span<const std::uint8_t> frame);
// Runs the machine's bottom half until its backlog is empty: frames are
// handed to the packet-type handlers. Returns the frames processed.
std::size_t RunBacklog(Machine& m);
// The result of the last handler call, and how many calls there were.
int LastHandlerResult(Machine& m);
std::uint64_t HandlerCalls(Machine& m);

// Machines and switches pumped together, in the order added.
class Network {
public:
    void Add(Machine& m) { vMachines_.push_back(&m); }
    void Add(VirtualSwitch& sw) { vSwitches_.push_back(&sw); }
    // Delivers and processes until nothing moves; returns the frames moved
    // and processed. Panics past maxRounds (a frame storm).
    std::size_t RunUntilIdle(std::size_t maxRounds = 1000);

private:
    std::vector<Machine*> vMachines_;
    std::vector<VirtualSwitch*> vSwitches_;
};

// ---- The kernel's own IPv4 and ARP handlers -----------------------------------

struct Received {
    std::string strDev;
    std::vector<std::uint8_t> bytes;  // from the network header on
    unsigned char ucPktType;
};
std::vector<Received> KernelIpReceived(Machine& m);
std::vector<Received> KernelArpReceived(Machine& m);
void ClearKernelReceived(Machine& m);
// On by default; a live machine, whose traffic never ends, turns it off.
void SetKernelRecording(Machine& m, bool on);
// What the kernel's IPv4 handler returns.
void SetKernelIpResult(Machine& m, int result);
// Takes every buffer that reaches the kernel's IPv4 handler (after it is
// recorded) and returns the handler's result; empty: the buffer is freed.
using HostHandler = std::function<int(sk_buff*, net_device*)>;
void SetHostIpHandler(Machine& m, HostHandler handler);
// The host stack of a live machine: the kernel's IPv4 handler answers ICMP
// echo requests to the machine's own addresses through the local output
// and drops (and counts) everything else. It takes the host handler's
// place; off by default, and `false` takes it away.
void EnableHostStack(Machine& m, bool on = true);
struct HostStackCounters {
    std::uint64_t ullEchoReplies;
    std::uint64_t ullDropped;
};
HostStackCounters HostStackStats(Machine& m);
packet_type* KernelIpPacketType(Machine& m);
packet_type* KernelArpPacketType(Machine& m);
// The chain a type hashes to, from its head (ETH_P_ALL: the all-frames list).
std::vector<packet_type*> PacketTypeChain(Machine& m, unsigned short typeNetOrder);

// ---- Neighbours ----------------------------------------------------------------

void SetNeighbour(Machine& m, net_device* dev, std::uint32_t ip, std::span<const std::uint8_t, 6> mac);
// True with the address when the neighbour is resolved.
bool LookupNeighbour(Machine& m, std::uint32_t ip, std::uint8_t* mac);

// ---- Local output ------------------------------------------------------------

// The local stack sends this IPv4 packet: it is routed, its checksums are
// completed (when its lengths agree), the local-output hooks run, and an
// accepted packet goes to its route's output (fragmented past the MTU).
// Returns the verdict (NF_ACCEPT once it is sent), or -ENETUNREACH.
int LocalOut(Machine& m, std::span<const std::uint8_t> ipPacket);
// The next nf_register_hook on the machine fails with err.
void FailNextNfRegister(Machine& m, int err);
int NfUnregisterCalls(Machine& m);
std::size_t NfHooksRegistered(Machine& m);

// ---- Character devices, user side ------------------------------------------------

// Opens a registered device by name: -ENODEV when there is none.
int OpenDevice(Machine& m, const char* name, file** ppFile);
// In process context, with the file's machine current.
int Ioctl(file* filp, unsigned int cmd, unsigned long arg);
int CloseDevice(file* filp);
// Dynamic majors run out (register_chrdev with major 0 fails with -EBUSY).
void SetNoFreeMajor(Machine& m, bool on);

// User memory of the machine's process; Addr() is what an ioctl receives.
class UserBuffer {
public:
    UserBuffer(Machine& m, std::size_t size);
    ~UserBuffer();
    UserBuffer(const UserBuffer&) = delete;
    UserBuffer& operator=(const UserBuffer&) = delete;
    unsigned long Addr() const { return reinterpret_cast<unsigned long>(vBytes_.data()); }
    std::span<std::uint8_t> Bytes() { return vBytes_; }
    // Only the first n bytes stay mapped: copies past them fault.
    void MapOnly(std::size_t n);

private:
    Machine& m_;
    std::vector<std::uint8_t> vBytes_;
};
// The nth user copy from now on the machine copies nothing; 0 clears.
void FailNthUserCopy(Machine& m, std::uint64_t n);

// ---- Modules ---------------------------------------------------------------------

// Runs init with the machine current, in process context; its result is
// returned, and a failed module is not kept.
int LoadModule(Machine& m, const char* name, int (*init)(), void (*cleanup)());
// -EBUSY while a file of the module is open, -ENOENT when not loaded;
// otherwise runs cleanup and returns 0.
int UnloadModule(Machine& m, const char* name);
bool ModuleLoaded(Machine& m, const char* name);

}  // namespace kern
