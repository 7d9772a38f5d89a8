// The cluster set: the root of the model, finding clusters by address (a
// 256-bucket hash on the first octet) and by the controller's key.
#pragma once

#include "EXC_ModelTypes.h"

// Codes of the cluster set.
constexpr int EXC_CS_NO_CLUSTER = -5;
constexpr int EXC_CS_INIT_FAILED = -6;
constexpr int EXC_CS_POOL_EMPTY = -7;
constexpr int EXC_CS_KEY_EXISTS = -8;
constexpr int EXC_CS_FULL = -9;
constexpr int EXC_CS_OWN_ADDRESS = -33;

// Compiled-in defaults of the set.
constexpr u32 EXC_CS_DEFAULT_MAX_CLUSTERS = 100;
constexpr u32 EXC_CS_DEFAULT_MAX_PORTS = 8;
constexpr u32 EXC_CS_DEFAULT_MAX_SERVERS = 32;
constexpr u32 EXC_CS_DEFAULT_STALE_TIMEOUT = 300;
constexpr u32 EXC_CS_DEFAULT_STICKY_TIME = 0;
constexpr u16 EXC_CS_DEFAULT_AFFINITY_KIND = EXC_PORT_AFFINITY_CLIENT;
constexpr i16 EXC_CS_DEFAULT_WEIGHT_BOUND = 20;
constexpr u8 EXC_CS_DEFAULT_TYPE = EXC_PORT_TCP | EXC_PORT_UDP;
constexpr u8 EXC_CS_DEFAULT_REPLICATE = 1;

// The bucket of an address: its first octet, the lowest-addressed byte of
// the network-order value.
constexpr int EXC_CSBucketOf(u32 ulAddress) { return static_cast<int>(ulAddress & 0xFFu); }

int EXC_iCSInit(EXC_ClusterSet* pcs, EXC_Executor* pexecutor, u32 ulMaxNumberOfClusters, u32 ulMaxNumberOfPorts,
                u32 ulMaxNumberOfServers, u32 ulStaleTimeout, u32 ulStickyTime, u16 usAffinityKind,
                i16 sWeightBound, u8 ucType, u8 ucReplicate);

// Per-packet lookup: the cluster of that address (network order), else the
// default cluster; -5 when neither.
[[nodiscard]] int EXC_CSSelectCluster(EXC_ClusterSet* pcs, u32 ulAddress, EXC_Cluster** ppclus);
[[nodiscard]] int EXC_CSSelectClusterByKey(EXC_ClusterSet* pcs, u32 ulKey, EXC_Cluster** ppclus);
// As the two above without the default fall-back.
[[nodiscard]] int EXC_CSFindCluster(EXC_ClusterSet* pcs, u32 ulAddress, EXC_Cluster** ppclus);
[[nodiscard]] int EXC_CSFindClusterByKey(EXC_ClusterSet* pcs, u32 ulKey, EXC_Cluster** ppclus);

// Caller holds lockCommand and lockExecutor. pszName: up to 65 bytes.
[[nodiscard]] int EXC_CSInsertCluster(EXC_ClusterSet* pcs, u32 ulAddress, u32 ulKey, const char* pszName,
                                      EXC_Cluster** ppclus);
// Take lockExecutor themselves.
int EXC_CSDeleteCluster(EXC_ClusterSet* pcs, EXC_Cluster* pclus);
int EXC_CSDeleteClusterByKey(EXC_ClusterSet* pcs, u32 ulKey);
int EXC_CSDelete(EXC_ClusterSet* pcs);
