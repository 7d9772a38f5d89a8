// A machine with the module loaded and configured through its control
// device for every forwarding mode at once, for the fuzz target and the
// receive benchmarks (no GoogleTest):
//
//   clients --- router 10.0.0.254 --- eth0 10.0.0.1 (ulNFA)    cluster 10.0.0.100
//   HA partner 10.0.0.2 ------------/
//   servers 10.0.1.x, return address 10.0.1.200 --- eth1 10.0.1.1
//   remote site's router 10.0.1.254 (servers 172.16.x at another site)
//
// The cluster's ports: 80 by MAC (servers 11 and 12), 8080 by NAT (server
// 21 behind the return address), 53 UDP (server 31), 443 to a remote server
// by GRE (41), 8081 to a collocated server (51), 8000 through the proxy by
// content (servers 61 and 62 behind the return address; a content rule
// sends Host shop* but not URI /admin* to 62). The client router is set;
// the HA partner's messages carry the default HA port. The proxy's initial
// sequence numbers start from kProxySeed, so that a run repeats.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "../../../include/EXC_Types.h"
#include "../../../platform/kernel/kernel.h"
#include "../../../platform/kernel/netsim.h"
#include "EXC_PacketBuilder.h"

class EXC_LoadedMachine;

namespace fwd {

constexpr u32 kNfa = EXC_IpAddr(10, 0, 0, 1);
constexpr u32 kEth1Addr = EXC_IpAddr(10, 0, 1, 1);
constexpr u32 kCluster = EXC_IpAddr(10, 0, 0, 100);
constexpr u32 kClusterKey = 1;
constexpr u32 kRouter = EXC_IpAddr(10, 0, 0, 254);
constexpr u32 kPartner = EXC_IpAddr(10, 0, 0, 2);
constexpr u32 kRemoteRouter = EXC_IpAddr(10, 0, 1, 254);
constexpr u32 kFarEnd = EXC_IpAddr(172, 16, 9, 1);  // another site's executor
constexpr u32 kReturnAddr = EXC_IpAddr(10, 0, 1, 200);

constexpr u16 kMacPort = 80;
constexpr u16 kNatPort = 8080;
constexpr u16 kUdpPort = 53;
constexpr u16 kGrePort = 443;
constexpr u16 kColoPort = 8081;
constexpr u16 kProxyPort = 8000;
constexpr u32 kProxySeed = 0x10000;

constexpr u32 kMacServer = EXC_IpAddr(10, 0, 1, 11);
constexpr u32 kMacServer2 = EXC_IpAddr(10, 0, 1, 12);
constexpr u32 kNatServer = EXC_IpAddr(10, 0, 1, 21);
constexpr u32 kUdpServer = EXC_IpAddr(10, 0, 1, 31);
constexpr u32 kRemoteServer = EXC_IpAddr(172, 16, 7, 1);
constexpr u32 kColoServer = EXC_IpAddr(10, 0, 1, 51);
constexpr u32 kProxyServer = EXC_IpAddr(10, 0, 1, 61);
constexpr u32 kShopServer = EXC_IpAddr(10, 0, 1, 62);

constexpr EXC_Mac kEth0Mac = {0x02, 0, 0, 0, 0, 0x01};
constexpr EXC_Mac kEth1Mac = {0x02, 0, 0, 0, 0x01, 0x01};
constexpr EXC_Mac kRouterMac = {0x02, 0xAA, 0, 0, 0, 0xFE};
constexpr EXC_Mac kPartnerMac = {0x02, 0xCC, 0, 0, 0, 0x02};
constexpr EXC_Mac kRemoteRouterMac = {0x02, 0xBB, 0, 0, 0, 0xFE};
// Server key k has the MAC 02:00:5E:00:00:k.
constexpr EXC_Mac ServerMac(u8 ucKey) { return {0x02, 0x00, 0x5E, 0x00, 0x00, ucKey}; }

}  // namespace fwd

class EXC_ForwardingMachine {
public:
    // Devices send to the backend given, else to the machine's capture.
    explicit EXC_ForwardingMachine(kern::Clock* clock, kern::NetBackend* pBackend = nullptr);
    ~EXC_ForwardingMachine();
    EXC_ForwardingMachine(const EXC_ForwardingMachine&) = delete;
    EXC_ForwardingMachine& operator=(const EXC_ForwardingMachine&) = delete;

    kern::Machine& M();
    net_device* Eth0() const { return eth0_; }
    net_device* Eth1() const { return eth1_; }

    // The frame arrives on the device and the backlog runs; the last
    // handler call's result.
    int Receive(net_device* dev, std::span<const u8> frame);
    // Forgets what the devices sent, what reached the kernel's handlers and
    // the console, so that a long run stays in bounded memory.
    void ClearOutputs();
    // Through a command record (debug mask: every subsystem); its result.
    int SetDebugLevel(i32 iLevel);

    // Buffers the module holds between frames: fragments waiting for their
    // datagram, and chains kept by connection records (buffered requests and
    // the proxy's saved copies).
    std::size_t HeldBuffers();
    // Connection records in the table.
    std::size_t ConnectionRecords();
    // Empty when every live buffer of the machine is one the module holds;
    // else what is wrong.
    std::string BufferAudit();
    // Unloads the module; what it left behind (handlers, hook, device,
    // live buffers, routes, kernel memory), empty when nothing. The
    // destructor does it when not done.
    std::string Teardown();

private:
    void Configure();

    std::unique_ptr<EXC_LoadedMachine> lm_;
    net_device* eth0_ = nullptr;
    net_device* eth1_ = nullptr;
};
