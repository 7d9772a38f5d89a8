// A machine with two Ethernet devices and the module loaded, a cluster, and
// frames in and captured frames out.
//
//   clients --- router 10.0.0.254 --- eth0 10.0.0.1 (ulNFA)   cluster 10.0.0.100
//   servers 10.0.1.x, remote site's router 10.0.1.254 --- eth1 10.0.1.1
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "../../engine/EXC_Dispatcher.h"
#include "../../include/EXC_Bytes.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_Server.h"
#include "../../platform/kernel/net.h"
#include "../../platform/kernel/netsim.h"
#include "../../platform/linux/EXC_BindingState.h"
#include "../../platform/linux/EXC_Linux.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_PacketHeaders.h"
#include "../../runtime/EXC_qm_queue.h"
#include "../support/EXC_LoadedMachineTest.h"
#include "../support/EXC_MachineTest.h"
#include "../support/EXC_WireCapture.h"
#include "../support/lib/EXC_ModelBuilder.h"
#include "../support/lib/EXC_PacketBuilder.h"

namespace dp {

constexpr u32 kNfa = EXC_IpAddr(10, 0, 0, 1);
constexpr u32 kEth1Addr = EXC_IpAddr(10, 0, 1, 1);
constexpr u32 kCluster = EXC_IpAddr(10, 0, 0, 100);
constexpr u32 kRouter = EXC_IpAddr(10, 0, 0, 254);
constexpr u32 kClient = EXC_IpAddr(198, 51, 100, 20);
constexpr u32 kServer = EXC_IpAddr(10, 0, 1, 11);
constexpr u32 kRemoteRouter = EXC_IpAddr(10, 0, 1, 254);
constexpr u32 kRemoteServer = EXC_IpAddr(172, 16, 7, 1);  // a server at another site
constexpr u32 kPartner = EXC_IpAddr(10, 0, 0, 2);         // the HA partner
constexpr u16 kClientPort = 40000;

constexpr EXC_Mac kEth0Mac = {0x02, 0, 0, 0, 0, 0x01};
constexpr EXC_Mac kEth1Mac = {0x02, 0, 0, 0, 0x01, 0x01};
constexpr EXC_Mac kRouterMac = {0x02, 0xAA, 0, 0, 0, 0xFE};
constexpr EXC_Mac kServerMac = {0x02, 0, 0, 0, 0, 11};  // the model builder's MAC of server key 11
constexpr EXC_Mac kRemoteRouterMac = {0x02, 0xBB, 0, 0, 0, 0xFE};
constexpr EXC_Mac kPartnerMac = {0x02, 0xCC, 0, 0, 0, 0x02};

class DataPathTest : public EXC_LoadedMachineTest {
protected:
    EXC_HostConfig Config() override {
        return {.strDevices = "eth0 mac=02:00:00:00:00:01 10.0.0.1/24; eth1 mac=02:00:00:00:01:01 10.0.1.1/24"};
    }
    void SetUp() override {
        EXC_LoadedMachineTest::SetUp();
        Prepare();
    }
    // Neighbours, the own address, a single active HA machine and the
    // cluster; again after a reload.
    void Prepare() {
        eth0_ = kern::FindDevice(M(), "eth0");
        eth1_ = kern::FindDevice(M(), "eth1");
        kern::SetNeighbour(M(), eth0_, kRouter, kRouterMac);
        kern::SetNeighbour(M(), eth0_, kPartner, kPartnerMac);
        kern::SetNeighbour(M(), eth1_, kServer, kServerMac);
        kern::SetNeighbour(M(), eth1_, kRemoteRouter, kRemoteRouterMac);
        mb_.emplace(kNfa);
        EXC_Executor* pe = peTheVXExecutor;
        pe->fsmPri.mode = HA_MODE_SINGLE;
        pe->fsmPri.settings.state = VX_ACTIVE;
        pe->fsmPri.settings.substate = VX_SYNCHRONIZED;
        pe->fsmPri.settings.port = EXC_HA_PORT_DEFAULT;
        pe->fsmPri.ha_qh = f_createQ("haqueue", 0, 12, 0);
        pe->ulClientRouterAddr = kRouter;
        clus_ = mb_->Cluster(kCluster, 1);
    }
    void TearDown() override {
        (void)kern::RunBacklog(M());
        mb_.reset();
        EXC_LoadedMachineTest::TearDown();
    }

    kern::Machine& M() { return lm_->M(); }
    EXC_Executor* E() { return peTheVXExecutor; }

    // A port forwarding by MAC address with one server on eth1's subnet.
    EXC_Server* MacPortWithServer(u16 usPort = 80, u32 ulKey = 11, u32 ulAddr = kServer) {
        EXC_Port* pport = mb_->Port(clus_, usPort);
        return mb_->Server(pport, ulKey, ulAddr);
    }
    // Changes a model object under lockExecutor, as the commands do.
    template <typename F>
    void Change(F&& f) {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        f();
    }

    // Injects the frame on the device and runs the machine's bottom half;
    // the last handler call's result.
    int Receive(const std::vector<u8>& frame, net_device* dev = nullptr) {
        kern::InjectFrame(dev != nullptr ? dev : eth0_, frame);
        (void)kern::RunBacklog(M());
        return kern::LastHandlerResult(M());
    }
    // A client's TCP segment to the cluster, from the router.
    static EXC_Packet FromClient(u16 usPort, u8 ucFlags, u32 ulDst = kCluster) {
        return EXC_Packet().Eth(kRouterMac, kEth0Mac).IPv4(kClient, ulDst).TCP(kClientPort, usPort, ucFlags).Seq(1000);
    }
    // The same IPv4 packet in a frame from src to dst.
    static std::vector<u8> Reframed(const std::vector<u8>& frame, const EXC_Mac& src, const EXC_Mac& dst) {
        std::vector<u8> f = frame;
        std::memcpy(f.data(), dst.data(), 6);
        std::memcpy(f.data() + 6, src.data(), 6);
        return f;
    }
    static std::vector<u8> IpOf(const std::vector<u8>& frame) { return {frame.begin() + 14, frame.end()}; }

    // Every frame the devices sent since the last call.
    std::vector<kern::Frame> Sent() { return EXC_WireCapture(M()).Take(); }
    std::vector<kern::Received> KernelGot() { return kern::KernelIpReceived(M()); }
    u32 Word(int iWord) { return EXC_DbgGet(iWord); }
    void DebugLevel(int iLevel) {
        E()->iDebugLevel = iLevel;
        E()->ulDebugMask = EXC_DBG_ANY;
    }

    std::optional<EXC_ModelBuilder> mb_;
    EXC_Cluster* clus_ = nullptr;
    net_device* eth0_ = nullptr;
    net_device* eth1_ = nullptr;
};

}  // namespace dp
