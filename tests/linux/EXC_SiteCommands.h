// A site configured the way its controller configures it: command records
// through the control device of the current machine, nothing set in the
// module directly. Each returns the command's result.
#pragma once

#include <optional>

#include "../../include/EXC_ExecutorState.h"
#include "../../runtime/EXC_qm_queue.h"
#include "../../tools/lib/EXC_RecordOffsets.h"
#include "../support/lib/EXC_CommandBuilder.h"
#include "../support/lib/EXC_PacketBuilder.h"

namespace site {

using ExecutorRec = rec::ExecutorSettings;
using ClusterRec = rec::ClusterSettings<rec::kPayload>;
using PortRec = rec::PortSettings<rec::kPayload>;
using ServerRec = rec::ServerSettings<rec::kPayload>;

constexpr u8 kTcp = 1;
constexpr u8 kUdp = 2;
constexpr u16 kMac = 0;
constexpr u16 kNat = 1;

// The own address, and the router that leads to the clients.
inline int Executor(u32 ulNfa, u32 ulClientRouter, const EXC_Mac& routerMac) {
    EXC_Command c(EXC_COMMAND_SetExecutor);
    c.Addr(ExecutorRec::kNFA, ulNfa).U8(ExecutorRec::kFlagNFA, 1);
    c.Addr(ExecutorRec::kClientRouterAddr, ulClientRouter).Bytes(ExecutorRec::kClientRouterMac, routerMac);
    c.U8(ExecutorRec::kFlagClientRouter, 1);
    return c.Run();
}

inline int Cluster(u32 ulAddr, u32 ulKey) {
    EXC_Command c(EXC_COMMAND_AddCluster);
    c.Addr(ClusterRec::kAddress, ulAddr).U32(ClusterRec::kKey, ulKey).Text(ClusterRec::kName, "site");
    return c.Run();
}

struct Port {
    u16 usPort;
    u8 ucType = kTcp;
    u16 usMethod = kMac;
    bool bResetOnServerDown = false;
};
inline int AddPort(u32 ulClusterKey, const Port& p) {
    EXC_Command c(EXC_COMMAND_AddPort);
    c.U32(PortRec::kClusterKey, ulClusterKey).Port(PortRec::kPort, p.usPort);
    c.U8(PortRec::kType, p.ucType).U8(PortRec::kFlagType, 1);
    c.U16(PortRec::kMethod, p.usMethod).U8(PortRec::kFlagMethod, 1);
    if (p.bResetOnServerDown) c.U8(PortRec::kResetOnServerDown, 1).U8(PortRec::kFlagResetOnServerDown, 1);
    return c.Run();
}

struct Server {
    u32 ulKey;
    u32 ulAddr;  // the first listener
    u16 usMapPort;
    EXC_Mac mac;
    bool bRemote = false;  // at another site, reached through ulRouter
    u32 ulRouter = 0;
    u32 ulReturn = 0;          // NAT: the address the engine opens from
    bool bCollocated = false;  // delivered to this machine's own stack
};
inline int AddServer(u32 ulClusterKey, u16 usPort, const Server& s) {
    EXC_Command c(EXC_COMMAND_AddServer);
    c.Text(ServerRec::kName, "server").U32(ServerRec::kServerIdKey, s.ulKey);
    c.U32(ServerRec::kClusterKey, ulClusterKey).Port(ServerRec::kPort, usPort);
    c.Addr(ServerRec::ListenerAt(0) + rec::Listener::kAddress, s.ulAddr);
    c.Port(ServerRec::ListenerAt(0) + rec::Listener::kMapPort, s.usMapPort);
    c.Bytes(ServerRec::kPhysicalAddress, s.mac);
    if (s.bRemote) c.U8(ServerRec::kType, 1).U8(ServerRec::kFlagType, 1);
    if (s.ulRouter != 0) c.Addr(ServerRec::kRouterAddress, s.ulRouter).U8(ServerRec::kFlagRouterAndMac, 1);
    if (s.ulReturn != 0) c.Addr(ServerRec::kReturnAddress, s.ulReturn).U8(ServerRec::kFlagReturnAddress, 1);
    if (s.bCollocated) c.U32(ServerRec::kCollocated, 1).U8(ServerRec::kFlagCollocated, 1);
    return c.Run();
}

inline EXC_Command ServerSelector(i32 iCode, u32 ulClusterKey, u16 usPort) {
    EXC_Command c(iCode);
    c.U32(rec::kSelClusterKey, ulClusterKey).Port(rec::kSelPort, usPort);
    return c;
}

inline int RemoveServer(u32 ulClusterKey, u16 usPort, u32 ulServerKey) {
    EXC_Command c(EXC_COMMAND_RemoveServer);
    c.U32(ServerRec::kServerIdKey, ulServerKey).U32(ServerRec::kClusterKey, ulClusterKey);
    c.Port(ServerRec::kPort, usPort);
    return c.Run();
}

// The weights command for one server; 0 takes it out of service while its
// connections stay.
inline int Weight(u32 ulClusterKey, u16 usPort, u32 ulServerKey, i16 sWeight) {
    using WL = rec::ServerWeightList;
    EXC_Command c = ServerSelector(EXC_COMMAND_SetServerWeights, ulClusterKey, usPort);
    c.U32(WL::kCount, 1).U32(WL::Entry(0) + WL::kServerIdKey, ulServerKey).I16(WL::Entry(0) + WL::kWeight, sWeight);
    return c.Run();
}

// One u32 of the server's status reply (rec::ServerStatus offsets).
inline std::optional<u32> ServerStatus(u32 ulClusterKey, u16 usPort, u32 ulServerKey, std::size_t ulField) {
    EXC_Command c = ServerSelector(EXC_COMMAND_GetServerStatus, ulClusterKey, usPort);
    c.U32(rec::ServerStatus::kServerIdKey, ulServerKey);
    if (c.Run() != 0) return std::nullopt;
    return c.R32(ulField);
}

// No command configures high availability yet: the primary machine is made
// a single active one, with its queue for the partner, the way the HA
// commands will leave a machine without a partner.
inline void StandAlone() {
    EXC_Executor* pe = peTheVXExecutor;
    pe->fsmPri.mode = HA_MODE_SINGLE;
    pe->fsmPri.settings.state = VX_ACTIVE;
    pe->fsmPri.ha_qh = f_createQ("haqueue", 0, 12, 0);
}

}  // namespace site
