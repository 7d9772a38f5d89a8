// Ports: one port number of a cluster with its servers, rules, affinity
// table and forwarding settings.
#pragma once

#include <cstddef>

#include "EXC_ModelTypes.h"

// Port settings record: byte offsets within the command payload. Host order
// except the port numbers. A nonzero flag byte asks for its field; it is
// cleared when the field is applied and stays set when the field is refused.
constexpr std::size_t EXC_PSET_CLUSTER_KEY = 0x00;      // u32
constexpr std::size_t EXC_PSET_PORT = 0x04;             // u16, network order
constexpr std::size_t EXC_PSET_NUM_SERVERS = 0x0c;      // u32, get only
constexpr std::size_t EXC_PSET_MAX_SERVERS = 0x10;      // u32
constexpr std::size_t EXC_PSET_STICKY_TIME = 0x14;      // 8 bytes, low word applied
constexpr std::size_t EXC_PSET_AFFINITY_KIND = 0x1c;    // u16
constexpr std::size_t EXC_PSET_STICKY_BITS = 0x20;      // u32 prefix length 1..32
constexpr std::size_t EXC_PSET_STALE_TIMEOUT = 0x24;    // 8 bytes, low word applied
constexpr std::size_t EXC_PSET_WEIGHT_BOUND = 0x2c;     // i16
constexpr std::size_t EXC_PSET_TYPE = 0x2e;             // u8
constexpr std::size_t EXC_PSET_METHOD = 0x30;           // u16 wire code 0 MAC, 1 NAT, 2 NAT + CBR
constexpr std::size_t EXC_PSET_REPLICATE = 0x32;        // u8
constexpr std::size_t EXC_PSET_CPA_MASTER = 0x34;       // u16, network order
constexpr std::size_t EXC_PSET_MAX_HALF_OPEN = 0x38;    // u32
constexpr std::size_t EXC_PSET_RESET_ON_DOWN = 0x48;    // u8
constexpr std::size_t EXC_PSET_SIZE = 0x49;

// Set flags.
constexpr std::size_t EXC_PSET_F_MAX_SERVERS = 0x3c;
constexpr std::size_t EXC_PSET_F_STICKY_TIME = 0x3d;
constexpr std::size_t EXC_PSET_F_AFFINITY_KIND = 0x3e;
constexpr std::size_t EXC_PSET_F_STICKY_BITS = 0x3f;
constexpr std::size_t EXC_PSET_F_STALE_TIMEOUT = 0x40;
constexpr std::size_t EXC_PSET_F_WEIGHT_BOUND = 0x41;
constexpr std::size_t EXC_PSET_F_TYPE = 0x42;
constexpr std::size_t EXC_PSET_F_METHOD = 0x43;
constexpr std::size_t EXC_PSET_F_REPLICATE = 0x44;
constexpr std::size_t EXC_PSET_F_CPA_MASTER = 0x45;
constexpr std::size_t EXC_PSET_F_MAX_HALF_OPEN = 0x46;
constexpr std::size_t EXC_PSET_F_RESET_ON_DOWN = 0x47;

// Wire codes of the forwarding method.
constexpr u16 EXC_PORT_CODE_MAC = 0;
constexpr u16 EXC_PORT_CODE_NAT = 1;
constexpr u16 EXC_PORT_CODE_KCBR = 2;

constexpr u32 EXC_PORT_MAX_RULES = 1000;

// Codes of the port unit.
constexpr int EXC_P_NO_SERVER = -11;
constexpr int EXC_P_SERVER_POOL_EMPTY = -13;
constexpr int EXC_P_SERVER_EXISTS = -14;
constexpr int EXC_P_FULL_OF_SERVERS = -15;
constexpr int EXC_P_NO_RULE = -44;
constexpr int EXC_P_RULE_POOL_EMPTY = -45;
constexpr int EXC_P_RULE_EXISTS = -46;
constexpr int EXC_P_FULL_OF_RULES = -47;
constexpr int EXC_P_AFFINITY_KIND_REFUSED = -84;
constexpr int EXC_P_STICKY_BITS_REFUSED = -59;

// Host to network order of a 32-bit value (the mask conversion and the
// client-address rule use it).
constexpr u32 htonltmp(u32 ul) { return EXC_bswap32(ul); }

// Content-based routing as the model sees it: NAT with the flag set. The
// server choice parses the request on such a port, and a packet that
// starts nothing there may be answered with a reset.
inline bool EXC_PIsContentRouted(const EXC_Port* pport) {
    return pport->sMethod == EXC_METHOD_NAT && pport->bKCBR == 1;
}

// The engine proxies the port's connections itself: the flag alone. The
// packet path, the connection start and the partner's reports test this.
inline bool EXC_PIsProxied(const EXC_Port* pport) { return pport->bKCBR != 0; }

[[nodiscard]] int EXC_PInit(EXC_Port* pport, u16 usPort, EXC_Cluster* pclus, u32 ulMaxNumberOfServers,
                            u32 ulStaleTimeout, u32 ulStickyTime, u16 usAffinityKind, i16 sWeightBound, u8 ucType,
                            u16 sMethod, u8 ucReplicate);
// Caller holds lockExecutor.
int EXC_PUpdatePort(EXC_Port* pport, u8* pucSettings);

[[nodiscard]] int EXC_PSelectServer(EXC_Port* pport, u32 ulServerIdKey, EXC_Server** ppserver);
[[nodiscard]] int EXC_PSelectServerByAddr(EXC_Port* pport, u32 ulAddress, EXC_Server** ppserver);
// Caller holds lockExecutor. pucMAC: 6 bytes; CookieValue and CloneID: up
// to 100 bytes each (may be null for empty).
[[nodiscard]] int EXC_PInsertServer(EXC_Port* pport, const char* pszName, u32 ulServerIdKey, u32 ulListenerAddress,
                                    u16 usMapPort, const u8* pucMAC, const char* pszCookieValue,
                                    const char* pszCloneID, EXC_Server** ppserver);
// Takes lockExecutor itself; must not be called with it held.
int EXC_PDeleteServer(EXC_Port* pport, EXC_Server* pserver);
// Same, with lockExecutor held by the caller (teardown).
int EXC_PDeleteServerLocked(EXC_Port* pport, EXC_Server* pserver);

// pszName: up to 21 bytes, not necessarily terminated.
[[nodiscard]] int EXC_PSelectRule(EXC_Port* pport, const char* pszName, EXC_Rule** pprule);
// Caller holds lockExecutor.
[[nodiscard]] int EXC_PInsertRule(EXC_Port* pport, const char* pszName, EXC_Rule** pprule);
// Caller holds lockExecutor.
int EXC_PDeleteRule(EXC_Port* pport, EXC_Rule* prule);

// Packet path, under lockExecutor; a null port is ignored.
void EXC_PIncrementHalfOpen(EXC_Port* pport);
void EXC_PClearHalfOpen(EXC_Port* pport);

// Rate pass, under lockExecutor.
void EXC_PCalculateBPS(int iLevel, EXC_Port* pport, u32 ulSeconds);

// Teardown of the port's servers, rules, connection records and table,
// while the port is still linked. Takes lockExecutor itself.
int EXC_PDelete(EXC_Port* pport);
// Same, with lockExecutor held by the caller (the cluster holds one hold
// across the teardown and the unlinking).
int EXC_PDeleteLocked(EXC_Port* pport);

void EXC_LogPortObject(EXC_Port* pport);
