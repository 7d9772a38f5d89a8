// ostvx_sim: runs the Executor on one simulated machine with the module
// loaded. A controller configures a load-balanced port by command records
// through the control device; simulated clients then open short TCP
// connections: their frames arrive on the machine's client-side device, and
// the run reports where the frames that left the server-side device went,
// before and after a server is marked down.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../control/EXC_UserInput.h"
#include "../include/EXC_ExecutorState.h"
#include "../include/EXC_Packet.h"
#include "../model/EXC_ModelTypes.h"
#include "../platform/kernel/kernel.h"
#include "../platform/kernel/netsim.h"
#include "../runtime/EXC_qm_queue.h"
#include "../tests/support/lib/EXC_CommandBuilder.h"
#include "../tests/support/lib/EXC_LoadedMachine.h"
#include "../tests/support/lib/EXC_PacketBuilder.h"
#include "lib/EXC_RecordOffsets.h"

namespace {

constexpr u32 kOwn = EXC_IpAddr(192, 0, 2, 250);
constexpr u32 kRouter = EXC_IpAddr(192, 0, 2, 1);
constexpr u32 kCluster = EXC_IpAddr(192, 0, 2, 10);
constexpr u32 kClusterKey = 1;
constexpr u16 kPort = 80;

constexpr EXC_Mac kEth0Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr EXC_Mac kRouterMac = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};

struct Backend {
    u32 ulKey;
    u32 ulAddr;
    const char* pszName;
    i16 sWeight;
};
constexpr Backend kBackends[] = {
    {1, EXC_IpAddr(10, 0, 1, 1), "web-a", 3},
    {2, EXC_IpAddr(10, 0, 1, 2), "web-b", 2},
    {3, EXC_IpAddr(10, 0, 1, 3), "web-c", 1},
};
constexpr EXC_Mac BackendMac(u32 ulKey) { return {0x02, 0x00, 0x5E, 0x00, 0x00, static_cast<u8>(ulKey)}; }

// std::exit does not destroy local objects, so a failed step ends the process with status 1 and
// skips the release of the executor and the module.
void Check(const char* what, int rc) {
    if (rc != 0) {
        std::fprintf(stderr, "ostvx_sim: %s failed with %d\n", what, rc);
        std::exit(1);
    }
}

// The settings records as they lie in a command.
using ExecutorRec = rec::ExecutorSettings;
using ClusterRec = rec::ClusterSettings<rec::kPayload>;
using PortRec = rec::PortSettings<rec::kPayload>;
using ServerRec = rec::ServerSettings<rec::kPayload>;

void Configure() {
    EXC_Command exec(EXC_COMMAND_SetExecutor);
    exec.Addr(ExecutorRec::kNFA, kOwn).U8(ExecutorRec::kFlagNFA, 1);
    exec.Addr(ExecutorRec::kClientRouterAddr, kRouter).Bytes(ExecutorRec::kClientRouterMac, kRouterMac);
    exec.U8(ExecutorRec::kFlagClientRouter, 1);
    Check("set executor", exec.Run());

    EXC_Command cluster(EXC_COMMAND_AddCluster);
    cluster.Addr(ClusterRec::kAddress, kCluster).U32(ClusterRec::kKey, kClusterKey).Text(ClusterRec::kName, "shop");
    Check("add cluster", cluster.Run());

    EXC_Command port(EXC_COMMAND_AddPort);
    port.U32(PortRec::kClusterKey, kClusterKey).Port(PortRec::kPort, kPort);
    port.U8(PortRec::kType, EXC_PORT_TCP).U8(PortRec::kFlagType, 1);
    Check("add port", port.Run());

    for (const Backend& b : kBackends) {
        EXC_Command server(EXC_COMMAND_AddServer);
        const std::size_t ulListener = ServerRec::ListenerAt(0);
        server.Text(ServerRec::kName, b.pszName).U32(ServerRec::kServerIdKey, b.ulKey);
        server.U32(ServerRec::kClusterKey, kClusterKey).Port(ServerRec::kPort, kPort);
        server.Addr(ulListener + rec::Listener::kAddress, b.ulAddr).Port(ulListener + rec::Listener::kMapPort, kPort);
        server.Bytes(ServerRec::kPhysicalAddress, BackendMac(b.ulKey));
        server.I16(ServerRec::kWeight, b.sWeight).U8(ServerRec::kFlagWeight, 1);
        Check("add server", server.Run());
    }
}

// The machine's wiring: the router and the servers' link addresses.
void Wire(kern::Machine& m) {
    kern::SetNeighbour(m, kern::FindDevice(m, "eth0"), kRouter, kRouterMac);
    for (const Backend& b : kBackends)
        kern::SetNeighbour(m, kern::FindDevice(m, "eth1"), b.ulAddr, BackendMac(b.ulKey));
}

// Where the frames of a round went: per server, and the frames in all.
struct Tally {
    std::map<std::string, int> mapConnections;
    int nFrames = 0;
};

// The server whose link address the frame was sent to, or null.
const char* ServerOf(const kern::Frame& f) {
    for (const Backend& b : kBackends) {
        const EXC_Mac mac = BackendMac(b.ulKey);
        if (f.strDev == "eth1" && f.bytes.size() >= 6 && std::equal(mac.begin(), mac.end(), f.bytes.begin()))
            return b.pszName;
    }
    return nullptr;
}

// One packet of a client from the router into eth0; the server it left
// for, or null when nothing left for a server.
const char* Packet(kern::Machine& m, u32 ulClient, u16 usClientPort, u8 ucFlags, u32 ulSeq, u32 ulAck, Tally& t) {
    const std::vector<u8> frame = EXC_Packet()
                                      .Eth(kRouterMac, kEth0Mac)
                                      .IPv4(ulClient, kCluster)
                                      .TCP(usClientPort, kPort, ucFlags)
                                      .Seq(ulSeq)
                                      .Ack(ulAck)
                                      .Build();
    kern::InjectFrame(kern::FindDevice(m, "eth0"), frame);
    (void)kern::RunBacklog(m);
    const char* pszServer = nullptr;
    for (const kern::Frame& f : kern::Capture(m).Take()) {
        if (const char* psz = ServerOf(f)) {
            pszServer = psz;
            ++t.nFrames;
        }
    }
    return pszServer;
}

// A whole short connection: SYN, ACK, FIN with ACK, last ACK. The server
// its SYN went to.
const char* Connection(kern::Machine& m, u32 ulClient, u16 usClientPort, Tally& t) {
    const char* pszServer = Packet(m, ulClient, usClientPort, EXC_TCP_SYN, 1000, 0, t);
    Packet(m, ulClient, usClientPort, EXC_TCP_ACK, 1001, 5001, t);
    Packet(m, ulClient, usClientPort, EXC_TCP_FIN | EXC_TCP_ACK, 1001, 5001, t);
    Packet(m, ulClient, usClientPort, EXC_TCP_ACK, 1002, 5002, t);
    return pszServer;
}

void Round(kern::Machine& m, const char* title, int nConnections, u16* pusNextPort) {
    Tally t;
    for (int i = 0; i < nConnections; ++i) {
        const u32 ulClient = EXC_IpAddr(198, 51, 100, static_cast<u8>(1 + i % 200));
        const char* psz = Connection(m, ulClient, (*pusNextPort)++, t);
        ++t.mapConnections[psz != nullptr ? psz : "(none)"];
    }
    std::printf("%s: %d connections, %d frames to the servers\n", title, nConnections, t.nFrames);
    for (const auto& [name, n] : t.mapConnections) std::printf("  %-8s %5d\n", name.c_str(), n);
}

// The executor's counters as the controller reads them (command 3).
void Report() {
    using ST = rec::ExecutorStatus;
    EXC_Command status(EXC_COMMAND_GetExecutorStatus);
    Check("executor status", status.Run());
    std::printf("packets dispatched %llu, forwarded to servers %llu, refused for no server %llu\n",
                static_cast<unsigned long long>(status.R64(ST::Counter(ST::kPackets))),
                static_cast<unsigned long long>(status.R64(ST::Counter(ST::kForwardedLan))),
                static_cast<unsigned long long>(status.R64(ST::Counter(ST::kNoServer))));
}

}  // namespace

int main(int argc, char** argv) {
    const int nConnections = argc > 1 ? std::atoi(argv[1]) : 600;
    kern::VirtualClock clock;
    // The machine boots with its devices, the module loads, and the
    // controller configures it through the control device.
    EXC_LoadedMachine lb(&clock, {.strName = "lb1",
                                  .strDevices = "eth0 mac=02:00:00:00:00:01 192.0.2.250/24;"
                                                "eth1 mac=02:00:00:00:01:01 10.0.1.254/24"});
    lb.Run([&] {
        Wire(lb.M());
        // No HA partner is configured: the primary machine runs alone.
        EXC_Executor* pe = peTheVXExecutor;
        pe->fsmPri.settings.state = VX_ACTIVE;
        pe->fsmPri.ha_qh = f_createQ("haqueue", 0, 12, 0);

        Configure();
        std::printf("cluster 192.0.2.10:80 over web-a (weight 3), web-b (2), web-c (1)\n");
        u16 usPort = 20000;
        Round(lb.M(), "all servers up", nConnections, &usPort);

        EXC_Command down(EXC_COMMAND_MarkServersDown);
        down.U32(rec::kSelClusterKey, kClusterKey).Port(rec::kSelPort, kPort);
        down.U32(rec::ServerList::kCount, 1).U32(rec::ServerList::Entry(0) + rec::ServerList::kServerIdKey, 1);
        Check("mark web-a down", down.Run());
        Round(lb.M(), "web-a marked down", nConnections, &usPort);
        Report();
    });
    Check("unload", lb.Unload());
    if (const std::string left = lb.Leftovers(); !left.empty()) {
        std::fprintf(stderr, "ostvx_sim: the module left behind:\n%s", left.c_str());
        return 1;
    }
    return 0;
}
