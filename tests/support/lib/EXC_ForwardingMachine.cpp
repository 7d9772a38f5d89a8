/*
 * Builds a machine with the module loaded, configures it, feeds it frames and accounts for the
 * buffers it keeps. The constructor sets up devices and neighbours, writes the HA state straight
 * into the executor and then sends the configuration as command records. Methods that read the
 * module's tables or send a command first make this machine current, and the table walks hold the
 * matching locks. Teardown ends the object's use, because it releases the loaded machine that the
 * other methods go through.
 */
#include "EXC_ForwardingMachine.h"

#include "../../../engine/EXC_ConnectionTable.h"
#include "../../../engine/EXC_EngineState.h"
#include "../../../engine/EXC_FragmentTable.h"
#include "../../../engine/EXC_Proxy.h"
#include "../../../include/EXC_ConnectionRecordTypes.h"
#include "../../../include/EXC_ExecutorState.h"
#include "../../../platform/kernel/skbuff.h"
#include "../../../runtime/EXC_qm_queue.h"
#include "EXC_CommandBuilder.h"
#include "EXC_LoadedMachine.h"
#include "EXC_SupportFailure.h"

using namespace fwd;

namespace {

using ExecutorRec = rec::ExecutorSettings;
using ClusterRec = rec::ClusterSettings<rec::kPayload>;
using PortRec = rec::PortSettings<rec::kPayload>;
using ServerRec = rec::ServerSettings<rec::kPayload>;
using RuleRec = rec::RuleSettings<rec::kPayload>;

// Setup steps go through here so that a nonzero result is reported with the step's name instead of
// being dropped.
void Run(const char* pszWhat, EXC_Command& c) {
    if (const int rc = c.Run(); rc != 0)
        EXC_SupportFailure(std::string(pszWhat) + " refused with " + std::to_string(rc));
}

void AddPort(u16 usPort, u8 ucType, u16 usMethod) {
    EXC_Command c(EXC_COMMAND_AddPort);
    c.U32(PortRec::kClusterKey, kClusterKey).Port(PortRec::kPort, usPort);
    c.U8(PortRec::kType, ucType).U8(PortRec::kFlagType, 1);
    c.U16(PortRec::kMethod, usMethod).U8(PortRec::kFlagMethod, 1);
    Run("adding a port", c);
}

// A server on the port, listening on its own port number; the settings
// callback sets what the mode needs beside the address and MAC.
template <typename F>
void AddServer(u16 usPort, u8 ucKey, u32 ulAddr, F&& settings) {
    EXC_Command c(EXC_COMMAND_AddServer);
    const std::size_t ulListener = ServerRec::ListenerAt(0);
    // The key is also the MAC's last byte and the name's suffix: key 21 makes "server21" with
    // 02:00:5e:00:00:15.
    const EXC_Mac mac = ServerMac(ucKey);
    c.Text(ServerRec::kName, "server" + std::to_string(ucKey)).U32(ServerRec::kServerIdKey, ucKey);
    c.U32(ServerRec::kClusterKey, kClusterKey).Port(ServerRec::kPort, usPort);
    c.Addr(ulListener + rec::Listener::kAddress, ulAddr).Port(ulListener + rec::Listener::kMapPort, usPort);
    c.Bytes(ServerRec::kPhysicalAddress, mac);
    // The callback runs after the common fields are written, so it can add to them or replace them
    // before the record is sent.
    settings(c);
    Run("adding a server", c);
}
void AddServer(u16 usPort, u8 ucKey, u32 ulAddr) {
    AddServer(usPort, ucKey, ulAddr, [](EXC_Command&) {});
}

}  // namespace

EXC_ForwardingMachine::EXC_ForwardingMachine(kern::Clock* clock, kern::NetBackend* pBackend) {
    lm_ = std::make_unique<EXC_LoadedMachine>(
        clock,
        EXC_HostConfig{.strName = "lb",
                       .strDevices = "eth0 mac=02:00:00:00:00:01 10.0.0.1/24; eth1 mac=02:00:00:00:01:01 10.0.1.1/24"});
    kern::Machine& m = lm_->M();
    // EXC_Command::Run looks up the current machine and dies without one, so this scope has to
    // stay open until Configure returns at the end of the constructor.
    kern::MachineScope s(m);
    eth0_ = kern::FindDevice(m, "eth0");
    eth1_ = kern::FindDevice(m, "eth1");
    if (pBackend != nullptr) {
        kern::AttachBackend(eth0_, pBackend);
        kern::AttachBackend(eth1_, pBackend);
    }
    kern::SetNeighbour(m, eth0_, kRouter, kRouterMac);
    kern::SetNeighbour(m, eth0_, kPartner, kPartnerMac);
    kern::SetNeighbour(m, eth1_, kRemoteRouter, kRemoteRouterMac);
    for (u8 ucKey : {11, 12, 21, 31, 51, 61, 62}) {
        const EXC_Mac mac = ServerMac(ucKey);
        kern::SetNeighbour(m, eth1_, EXC_IpAddr(10, 0, 1, ucKey), mac);
    }
    // High availability is not configurable by command yet: the machine is
    // made a single active one that takes HA messages from its partner.
    EXC_Executor* pe = peTheVXExecutor;
    pe->fsmPri.mode = HA_MODE_SINGLE;
    pe->fsmPri.settings.state = VX_ACTIVE;
    pe->fsmPri.settings.substate = VX_SYNCHRONIZED;
    pe->fsmPri.settings.port = EXC_HA_PORT_DEFAULT;
    pe->fsmPri.ha_qh = f_createQ("haqueue", 0, 12, 0);
    pe->fsmPri.hbl.count = 1;
    pe->fsmPri.hbl.hb[0].laddr = kNfa;
    pe->fsmPri.hbl.hb[0].raddr = kPartner;
    EXC_CRSeedProxySequence(pe, kProxySeed);
    Configure();
}

// The commands go from the outside in: executor, cluster, then each port before its servers, and
// the content rule after its port. Later records refer to earlier ones by cluster key and port
// number, so a new port belongs before the servers and rules that name it.
void EXC_ForwardingMachine::Configure() {
    EXC_Command exec(EXC_COMMAND_SetExecutor);
    exec.Addr(ExecutorRec::kNFA, kNfa).U8(ExecutorRec::kFlagNFA, 1);
    exec.Addr(ExecutorRec::kClientRouterAddr, kRouter).Bytes(ExecutorRec::kClientRouterMac, kRouterMac);
    exec.U8(ExecutorRec::kFlagClientRouter, 1);
    Run("setting the executor", exec);

    EXC_Command cluster(EXC_COMMAND_AddCluster);
    cluster.Addr(ClusterRec::kAddress, kCluster).U32(ClusterRec::kKey, kClusterKey).Text(ClusterRec::kName, "site");
    Run("adding the cluster", cluster);

    constexpr u16 kMac = 0, kNat = 1, kContent = 2;  // the port record's method codes
    AddPort(kMacPort, EXC_PORT_TCP, kMac);
    AddServer(kMacPort, 11, kMacServer);
    AddServer(kMacPort, 12, kMacServer2);

    AddPort(kNatPort, EXC_PORT_TCP, kNat);
    AddServer(kNatPort, 21, kNatServer, [](EXC_Command& c) {
        c.Addr(ServerRec::kReturnAddress, kReturnAddr).U8(ServerRec::kFlagReturnAddress, 1);
    });

    AddPort(kUdpPort, EXC_PORT_UDP, kMac);
    AddServer(kUdpPort, 31, kUdpServer);

    AddPort(kGrePort, EXC_PORT_TCP, kMac);
    AddServer(kGrePort, 41, kRemoteServer, [](EXC_Command& c) {
        c.U8(ServerRec::kType, EXC_SERVER_REMOTE).U8(ServerRec::kFlagType, 1);
        c.Addr(ServerRec::kRouterAddress, kRemoteRouter).U8(ServerRec::kFlagRouterAndMac, 1);
    });

    AddPort(kColoPort, EXC_PORT_TCP, kMac);
    AddServer(kColoPort, 51, kColoServer,
              [](EXC_Command& c) { c.U32(ServerRec::kCollocated, 1).U8(ServerRec::kFlagCollocated, 1); });

    AddPort(kProxyPort, EXC_PORT_TCP, kContent);
    const auto behindReturn = [](EXC_Command& c) {
        c.Addr(ServerRec::kReturnAddress, kReturnAddr).U8(ServerRec::kFlagReturnAddress, 1);
    };
    AddServer(kProxyPort, 61, kProxyServer, behindReturn);
    AddServer(kProxyPort, 62, kShopServer, behindReturn);
    EXC_Command rule(EXC_COMMAND_AddRule);
    rule.U32(RuleRec::kClusterKey, kClusterKey).Port(RuleRec::kPort, kProxyPort).Text(RuleRec::kName, "shop");
    rule.U8(RuleRec::kType, EXC_RULE_CONTENT).U8(RuleRec::kFlagType, 1);
    rule.Text(RuleRec::kPattern, "Host=shop*&!URI=/admin*").U8(RuleRec::kFlagPattern, 1);
    Run("adding the content rule", rule);
    // The link names the rule by its text and the server by key, cluster and port, so it follows
    // the commands that add both.
    EXC_Command link(EXC_COMMAND_RuleUseServer);
    link.U32(ServerRec::kServerIdKey, 62).U32(ServerRec::kClusterKey, kClusterKey).Port(ServerRec::kPort, kProxyPort);
    link.Text(rec::RuleServerLink::kRuleName, "shop");
    Run("linking the rule's server", link);
}

// Harmless after an explicit Teardown, which leaves lm_ null and makes this call return at once.
// The report is dropped here, so a caller that wants the leftovers has to call Teardown itself.
EXC_ForwardingMachine::~EXC_ForwardingMachine() { (void)Teardown(); }

kern::Machine& EXC_ForwardingMachine::M() { return lm_->M(); }

int EXC_ForwardingMachine::Receive(net_device* dev, std::span<const u8> frame) {
    // Injecting the frame and handling it are two steps; the result is read after the backlog has
    // run, when the handler has seen the frame.
    kern::InjectFrame(dev, frame);
    (void)kern::RunBacklog(M());
    return kern::LastHandlerResult(M());
}

void EXC_ForwardingMachine::ClearOutputs() {
    kern::Capture(M()).Clear();
    kern::ClearKernelReceived(M());
    M().ClearConsole();
}

int EXC_ForwardingMachine::SetDebugLevel(i32 iLevel) {
    // The command needs a current machine, and this may be called from outside any scope.
    kern::MachineScope s(M());
    EXC_Command c(EXC_COMMAND_SetExecutor);
    c.I32(ExecutorRec::kDebugLevel, iLevel).U8(ExecutorRec::kFlagDebugLevel, 1);
    c.U32(ExecutorRec::kDebugMask, 0xFFFFFFFFu).U8(ExecutorRec::kFlagDebugMask, 1);
    return c.Run();
}

std::size_t EXC_ForwardingMachine::HeldBuffers() {
    kern::MachineScope s(M());
    EXC_Executor* pe = peTheVXExecutor;
    std::size_t n = 0;
    {
        // The inner block releases the fragment table's lock before the executor and connection
        // table locks are taken, so this walk does not hold all three together.
        EXC_LockGuard g(pe->lockFragmentTable);
        // Two levels of lists: the outer one links the datagrams' records, the inner one the
        // fragments of each. An element counts only if it has a buffer attached.
        for (EXC_MemoryPoolElement* pr = pe->ftFragments.pmpeHeadRecords; pr != nullptr; pr = pr->pmpeNext)
            for (EXC_MemoryPoolElement* pf = EXC_MPData<EXC_FragmentRecord>(pr)->pmpeHeadElements; pf != nullptr;
                 pf = pf->pmpeNext)
                n += EXC_MPData<EXC_FragmentElement>(pf)->pnpsFragment != nullptr ? 1 : 0;
    }
    // Executor first, then connection table, the same order as in ConnectionRecords; a new walk
    // over the connections should keep to it.
    EXC_LockGuard ge(pe->lockExecutor);
    EXC_LockGuard gt(pe->lockConnectionTable);
    // Each record can hold two chains, and either may be null. A record with two buffers in
    // pnpsBufData and none in pnpsSavedRequest adds 2.
    for (EXC_MemoryPoolElement* pb : pctTheVXConnectionTable->apmpeBucket)
        for (EXC_MemoryPoolElement* pmpe = pb; pmpe != nullptr; pmpe = pmpe->pmpeNext)
            for (const EXC_ConnectionRecord* pcr = EXC_MPData<EXC_ConnectionRecord>(pmpe);
                 sk_buff * chain : {pcr->pnpsBufData, pcr->pnpsSavedRequest})
                for (sk_buff* skb = chain; skb != nullptr; skb = skb->next) ++n;
    return n;
}

std::size_t EXC_ForwardingMachine::ConnectionRecords() {
    kern::MachineScope s(M());
    EXC_Executor* pe = peTheVXExecutor;
    EXC_LockGuard ge(pe->lockExecutor);
    EXC_LockGuard gt(pe->lockConnectionTable);
    std::size_t n = 0;
    for (EXC_MemoryPoolElement* pb : pctTheVXConnectionTable->apmpeBucket)
        for (EXC_MemoryPoolElement* pmpe = pb; pmpe != nullptr; pmpe = pmpe->pmpeNext) ++n;
    return n;
}

std::string EXC_ForwardingMachine::BufferAudit() {
    // The held buffers are counted first, and the module's locks are released again before the
    // lock on the machine's buffer set is taken. Only the two totals are compared: 5 live against
    // 3 held yields a report, 3 against 3 an empty text. Frames handled between the two counts
    // would skew the result, so call this while the machine is idle.
    const std::size_t ulHeld = HeldBuffers();
    std::size_t ulLive;
    {
        std::lock_guard<std::mutex> g(M().buffers.mtx);
        ulLive = M().buffers.setLive.size();
    }
    if (ulLive == ulHeld) return {};
    return std::to_string(ulLive) + " live buffer(s), of which the module holds " + std::to_string(ulHeld) + "\n" +
           M().LeakReport();
}

std::string EXC_ForwardingMachine::Teardown() {
    // A second call finds no machine and returns an empty text. After the first one M() has
    // nothing to refer to, so neither it nor the methods built on it may be called.
    if (lm_ == nullptr) return {};
    (void)kern::RunBacklog(M());
    std::string out;
    if (const int rc = lm_->Unload(); rc != 0) out = "the unload failed with " + std::to_string(rc) + "\n";
    // What the run recorded is forgotten before Leftovers takes stock, and Leftovers has to come
    // before the reset because it asks the machine itself.
    ClearOutputs();
    out += lm_->Leftovers();
    lm_.reset();
    return out;
}
