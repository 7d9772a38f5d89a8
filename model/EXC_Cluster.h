// Clusters: one virtual address this machine balances, with its ports and
// the defaults its new ports copy.
#pragma once

#include <cstddef>

#include "../include/EXC_HaFsmLookup.h"
#include "EXC_ModelTypes.h"

// Cluster settings record: byte offsets within the command payload. Host
// order except the addresses. A nonzero flag byte asks for its field; it is
// cleared when the field is applied.
constexpr std::size_t EXC_CSET_ADDRESS = 0x00;        // u32, network order
constexpr std::size_t EXC_CSET_MAX_PORTS = 0x04;      // u32
constexpr std::size_t EXC_CSET_MAX_SERVERS = 0x08;    // u32
constexpr std::size_t EXC_CSET_STICKY_TIME = 0x0c;    // 8 bytes, low word applied
constexpr std::size_t EXC_CSET_AFFINITY_KIND = 0x14;  // u16
constexpr std::size_t EXC_CSET_WEIGHT_BOUND = 0x16;   // i16
constexpr std::size_t EXC_CSET_TYPE = 0x18;           // u8
constexpr std::size_t EXC_CSET_REPLICATE = 0x19;      // u8
constexpr std::size_t EXC_CSET_STALE_TIMEOUT = 0x1c;  // 8 bytes, low word applied
constexpr std::size_t EXC_CSET_SHARED_BW = 0x24;      // u32
constexpr std::size_t EXC_CSET_PROPORTIONS = 0x2c;    // 4 x u32
constexpr std::size_t EXC_CSET_FSM_ADDR = 0x3c;       // u32, network order
constexpr std::size_t EXC_CSET_NUM_PORTS = 0x4c;      // u32, get only
constexpr std::size_t EXC_CSET_KEY = 0x50;            // u32
constexpr std::size_t EXC_CSET_NAME = 0x54;           // 65 bytes
constexpr std::size_t EXC_CSET_SIZE = 0x54 + EXC_NAME_SIZE;

// Set flags.
constexpr std::size_t EXC_CSET_F_MAX_PORTS = 0x40;
constexpr std::size_t EXC_CSET_F_MAX_SERVERS = 0x41;
constexpr std::size_t EXC_CSET_F_STICKY_TIME = 0x42;
constexpr std::size_t EXC_CSET_F_AFFINITY_KIND = 0x43;
constexpr std::size_t EXC_CSET_F_WEIGHT_BOUND = 0x44;
constexpr std::size_t EXC_CSET_F_TYPE = 0x45;
constexpr std::size_t EXC_CSET_F_REPLICATE = 0x46;
constexpr std::size_t EXC_CSET_F_STALE_TIMEOUT = 0x47;
constexpr std::size_t EXC_CSET_F_SHARED_BW = 0x48;
constexpr std::size_t EXC_CSET_F_FSM_ADDR = 0x49;
constexpr std::size_t EXC_CSET_F_PROPORTIONS = 0x4a;

// Codes of the cluster unit.
constexpr int EXC_C_NO_PORT = -1;
constexpr int EXC_C_PORT_POOL_EMPTY = -2;
constexpr int EXC_C_PORT_EXISTS = -3;
constexpr int EXC_C_FULL_OF_PORTS = -4;
constexpr int EXC_C_PORT_INIT_FAILED = -18;

// Caller holds lockExecutor (or owns the element alone).
[[nodiscard]] int EXC_CInit(EXC_Cluster* pclus, EXC_Executor* pexecutor, u32 ulAddress, u32 ulKey, const char* pszName,
                            u32 ulMaxNumberOfPorts, u32 ulMaxNumberOfServers, u32 ulStickyTime, u16 usAffinityKind,
                            i16 sWeightBound, u8 ucType, u8 ucReplicate, u32 ulStaleTimeout, u32 ulSharedBandwidth);

// Per-packet lookup: the port of that number (network order), else port 0;
// -1 when neither.
[[nodiscard]] int EXC_CSelectPort(EXC_Cluster* pclus, u16 usPort, EXC_Port** ppport);
// 0 when the cluster has a port of that number (no fall-back), else -1.
[[nodiscard]] int EXC_CPortExist(EXC_Cluster* pclus, u16 usPort);
// Caller holds lockCommand and lockExecutor.
[[nodiscard]] int EXC_CInsertPort(EXC_Cluster* pclus, u16 usPort, EXC_Port** ppport);
// Takes lockExecutor itself.
int EXC_CDeletePort(EXC_Cluster* pclus, u16 usPort);
// Caller holds lockExecutor. Refuses nothing.
int EXC_CUpdateCluster(EXC_Cluster* pclus, u8* pucSettings);
// Teardown of every port; takes lockExecutor itself.
int EXC_CDelete(EXC_Cluster* pclus);
// Same, with lockExecutor held by the caller.
int EXC_CDeleteLocked(EXC_Cluster* pclus);
// Rate pass, under lockExecutor.
void EXC_CCalculateBPS(int iLevel, EXC_Cluster* pclus, u32 ulSeconds);
// 1 when the owning HA machine lets this machine forward the cluster, 0 when
// it does not, -1 when no machine owns it.
[[nodiscard]] int EXC_CIsFsmForwardingForCluster(EXC_Cluster* pclus);
// The same for a caller that holds the executor already (the packet path).
[[nodiscard]] inline int EXC_CIsFsmForwardingForClusterOf(EXC_Executor* pe, const EXC_Cluster* pclus) {
    const HaFsm* pfsm = EXC_getOwnerFsmOf(pe, pclus->ulFsmAddr);
    if (pfsm == nullptr) return -1;
    const u8 ucState = pfsm->settings.state.load();
    return (ucState == VX_IDLE || ucState == VX_LISTEN || ucState == VX_ACTIVE) ? 1 : 0;
}
// Recomputes the longest active-cookie sticky time, leaving prule out.
int EXC_CResetLongestACStickytime(EXC_Cluster* pclus, EXC_Rule* prule);
