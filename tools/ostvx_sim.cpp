// ostvx_sim: runs the Executor on one simulated machine with the module
// loaded. A controller configures a load-balanced port by command records
// through the control device; simulated clients then open short TCP
// connections through the dispatcher, and the run reports where they went,
// before and after a server is marked down.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../control/EXC_UserInput.h"
#include "../engine/EXC_Dispatcher.h"
#include "../include/EXC_ExecutorState.h"
#include "../include/EXC_HPRC.h"
#include "../include/EXC_Packet.h"
#include "../model/EXC_ModelTypes.h"
#include "../platform/kernel/kernel.h"
#include "../runtime/EXC_IPDataPacket.h"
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
    exec.Addr(ExecutorRec::kClientRouterAddr, kRouter).U8(ExecutorRec::kFlagClientRouter, 1);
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
        const u8 aucMac[6] = {0x02, 0x00, 0x5E, 0x00, 0x00, static_cast<u8>(b.ulKey)};
        const std::size_t ulListener = ServerRec::ListenerAt(0);
        server.Text(ServerRec::kName, b.pszName).U32(ServerRec::kServerIdKey, b.ulKey);
        server.U32(ServerRec::kClusterKey, kClusterKey).Port(ServerRec::kPort, kPort);
        server.Addr(ulListener + rec::Listener::kAddress, b.ulAddr).Port(ulListener + rec::Listener::kMapPort, kPort);
        server.Bytes(ServerRec::kPhysicalAddress, aucMac);
        server.I16(ServerRec::kWeight, b.sWeight).U8(ServerRec::kFlagWeight, 1);
        Check("add server", server.Run());
    }
}

// One packet of a client through the engine; the chosen server, or null.
const EXC_Server* Packet(u32 ulClient, u16 usClientPort, u8 ucFlags, u32 ulSeq, u32 ulAck, int* piOps) {
    std::vector<u8> bytes =
        EXC_Packet().IPv4(ulClient, kCluster).TCP(usClientPort, kPort, ucFlags).Seq(ulSeq).Ack(ulAck).Build();
    sk_buff* skb = ToSkb(bytes);
    IPDP ipdp{};
    const EXC_Server* ps = nullptr;
    if (EXC_IPDPFill(&ipdp, skb) == EXC_IPDP_FILLED) {
        HPRC hprc{};
        EXC_Cluster* pclus = nullptr;
        EXC_Server* pserver = nullptr;
        if (EXC_EHandlePacket(peTheVXExecutor, &ipdp, EXC_IPDP_TCP, 0, &pclus, &pserver, &hprc) == EXC_PROCESS_PKT) {
            ps = pserver;
            if (piOps != nullptr) *piOps += hprc.iNumOperations;
        }
    }
    kfree_skb(skb);
    return ps;
}

// A whole short connection: SYN, ACK, FIN with ACK, last ACK.
const EXC_Server* Connection(u32 ulClient, u16 usClientPort, int* piOps) {
    const EXC_Server* ps = Packet(ulClient, usClientPort, EXC_TCP_SYN, 1000, 0, piOps);
    Packet(ulClient, usClientPort, EXC_TCP_ACK, 1001, 5001, piOps);
    Packet(ulClient, usClientPort, EXC_TCP_FIN | EXC_TCP_ACK, 1001, 5001, piOps);
    Packet(ulClient, usClientPort, EXC_TCP_ACK, 1002, 5002, piOps);
    return ps;
}

void Round(const char* title, int nConnections, u16* pusNextPort) {
    std::map<std::string, int> counts;
    int nOps = 0;
    for (int i = 0; i < nConnections; ++i) {
        const u32 ulClient = EXC_IpAddr(198, 51, 100, static_cast<u8>(1 + i % 200));
        const EXC_Server* ps = Connection(ulClient, (*pusNextPort)++, &nOps);
        ++counts[ps != nullptr ? ps->szName : "(none)"];
    }
    std::printf("%s: %d connections, %d forwarding operations\n", title, nConnections, nOps);
    for (const auto& [name, n] : counts) std::printf("  %-8s %5d\n", name.c_str(), n);
}

}  // namespace

int main(int argc, char** argv) {
    const int nConnections = argc > 1 ? std::atoi(argv[1]) : 600;
    kern::VirtualClock clock;
    // The machine boots with its device, the module loads, and the
    // controller configures it through the control device.
    EXC_LoadedMachine lb(&clock, {.strName = "lb1", .strDevices = "eth0 192.0.2.250/24"});
    lb.Run([&] {
        // No HA partner is configured: the primary machine runs alone.
        EXC_Executor* pe = peTheVXExecutor;
        pe->fsmPri.settings.state = VX_ACTIVE;
        pe->fsmPri.ha_qh = f_createQ("haqueue", 0, 12, 0);
        pe->iDebugLevel = 0;

        Configure();
        std::printf("cluster 192.0.2.10:80 over web-a (weight 3), web-b (2), web-c (1)\n");
        u16 usPort = 20000;
        Round("all servers up", nConnections, &usPort);

        EXC_Command down(EXC_COMMAND_MarkServersDown);
        down.U32(rec::kSelClusterKey, kClusterKey).Port(rec::kSelPort, kPort);
        down.U32(rec::ServerList::kCount, 1).U32(rec::ServerList::Entry(0) + rec::ServerList::kServerIdKey, 1);
        Check("mark web-a down", down.Run());
        Round("web-a marked down", nConnections, &usPort);

        std::printf("packets dispatched %llu, forwarded to servers %llu, refused for no server %llu\n",
                    static_cast<unsigned long long>(pe->ullPackets.load()),
                    static_cast<unsigned long long>(pe->ullForwardedLan.load()),
                    static_cast<unsigned long long>(pe->ullNoServer.load()));
    });
    Check("unload", lb.Unload());
    if (const std::string left = lb.Leftovers(); !left.empty()) {
        std::fprintf(stderr, "ostvx_sim: the module left behind:\n%s", left.c_str());
        return 1;
    }
    return 0;
}
