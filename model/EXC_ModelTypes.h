// Records of the load-balancing model. Each object is the data of a pool
// element owned by the executor; containers keep a list of their children's
// elements and a list of the child objects, newest first.
#pragma once

#include "../include/EXC_Atomic.h"
#include "../include/EXC_MemoryPoolTypes.h"
#include "../include/EXC_Types.h"

struct EXC_Executor;
struct EXC_Cluster;
struct EXC_Port;
struct EXC_Server;
struct EXC_Rule;
struct EXC_PatternNode;

constexpr std::size_t EXC_NAME_SIZE = 65;           // cluster and server names
constexpr std::size_t EXC_RULE_NAME_SIZE = 21;
constexpr std::size_t EXC_PATTERN_SIZE = 100;
constexpr std::size_t EXC_COOKIE_NAME_SIZE = 100;
constexpr std::size_t EXC_HASH_ID_SIZE = 33;
constexpr std::size_t EXC_COOKIE_VALUE_SIZE = 100;
constexpr std::size_t EXC_CLONE_ID_SIZE = 100;
constexpr std::size_t EXC_ADVISOR_TEXT_SIZE = 256;
constexpr std::size_t EXC_KEY_RING_SIZE = 256;
constexpr std::size_t EXC_STASH_FILE_SIZE = 256;
// EXC_CSBucketOf yields 0 to 255, one bucket for each value of an address's first octet, so its
// result can index apmpeClusterHash without a range check.
constexpr int EXC_CLUSTER_HASH_BUCKETS = 256;
constexpr int EXC_AFFINITY_BUCKETS = 256;
constexpr int EXC_MAX_LISTENERS = 2;

// Port forwarding methods (sMethod) and the wire codes that map onto them.
constexpr u16 EXC_METHOD_MAC = 1;
constexpr u16 EXC_METHOD_NAT = 3;

// Port affinity kinds (usAffinityKind).
constexpr u16 EXC_PORT_AFFINITY_CLIENT = 0;
constexpr u16 EXC_PORT_AFFINITY_SSL = 1;

// Port protocol bits (ucType).
constexpr u8 EXC_PORT_TCP = 1;
constexpr u8 EXC_PORT_UDP = 2;

// Server types.
constexpr u8 EXC_SERVER_LOCAL = 0;
constexpr u8 EXC_SERVER_REMOTE = 1;

// Rule types (ucType).
enum EXC_RuleType : u8 {
    EXC_RULE_ALWAYS = 0,
    EXC_RULE_CLIENT_ADDR = 1,
    EXC_RULE_CLIENT_PORT = 2,
    EXC_RULE_TIME = 3,
    EXC_RULE_CPS = 4,
    EXC_RULE_ACTIVE_CONNS = 5,
    EXC_RULE_CONTENT = 6,
    EXC_RULE_TOS = 7,
    EXC_RULE_BPS = 8,
    EXC_RULE_SHARED_BW = 9,
    EXC_RULE_UNSET = 0xFF,
};

// Rule affinity kinds (ulAffinityKind); not the port's kinds.
enum EXC_RuleAffinity : u32 {
    EXC_AFFINITY_NONE = 0,
    EXC_AFFINITY_PASSIVE_COOKIE = 1,
    EXC_AFFINITY_URI = 2,
    EXC_AFFINITY_ACTIVE_COOKIE = 3,
    EXC_AFFINITY_JSESSIONID = 4,
};

constexpr u32 EXC_CPS_UNLIMITED = 0xFFFFFFFFu;

// A cluster is reached through the list from pclusHead or through the address hash, so adding or
// removing one has to keep both, and ulNumClusters, in step.
struct EXC_ClusterSet {
    EXC_Executor* pexecutor;
    u32 ulNumClusters;
    u32 ulMaxNumberOfClusters;
    u32 ulMaxNumberOfPorts;
    u32 ulMaxNumberOfServers;
    u32 ulStaleTimeout;
    u32 ulSharedBandwidth;
    u32 ulStickyTime;
    u16 usAffinityKind;
    i16 sWeightBound;
    u8 ucType;
    u8 ucReplicate;
    // The two Select lookups return this cluster when nothing matches, and report -5 when it is
    // null; the two Find lookups ignore it.
    EXC_Cluster* pclusDefault;
    EXC_Cluster* pclusHead;
    EXC_MemoryPoolElement* apmpeClusterHash[EXC_CLUSTER_HASH_BUCKETS];
};

struct EXC_Cluster {
    EXC_Executor* pexecutor;
    u32 ulAddress;  // network order
    u32 ulMaxNumberOfPorts;
    u32 ulMaxNumberOfServers;
    u32 ulStickyTime;
    u16 usAffinityKind;
    i16 sWeightBound;
    u8 ucType;
    u8 ucReplicate;
    u32 ulStaleTimeout;
    u32 ulSharedBandwidth;
    u32 ulLongestACStickyTime;
    u32 ulFsmAddr;  // network order
    u32 ulNumPorts;
    EXC_Relaxed<u32> aulPacketCounts[8];
    // This list runs through the pool elements that hold the ports, pportHead below through the
    // ports themselves; a port has to be on both or on neither.
    EXC_MemoryPoolElement* pmpePortHead;
    EXC_Port* pportDefault;
    EXC_Port* pportHead;
    EXC_Port* pportFTP;
    u32 ulBytesTransferred;
    u32 ulBytesPerSecond;
    u32 ulConnectionsPerSecond;
    u32 aulProportions[4];
    EXC_Cluster* pclusNext;
    EXC_Cluster* pclusPrev;
    char szName[EXC_NAME_SIZE];
    u32 ulKey;
};

struct EXC_SSLSessionId {
    u8 id[32];
    u16 length;  // 1..32
};

struct EXC_AffinityRecord {
    u32 cli;  // network order, masked; 0 in SSL records
    EXC_Server* srv;
    u32 num;
    u32 age;
    EXC_SSLSessionId* pSSLSessionId;
};

// A null pate means that no buckets have been set up: port teardown tests it to decide whether the
// port's own table has to be released.
struct EXC_AffinityTable {
    EXC_Port* pport;
    EXC_MemoryPoolElement** pate;  // 256 bucket heads in one reserve block
};

struct EXC_Port {
    u32 ulMaxNumberOfServers;
    u32 ulMaxNumberOfRules;
    u32 ulStickyTime;
    u32 ulStaleTimeout;
    u16 usAffinityKind;
    i16 sWeightBound;
    u16 usPort;  // network order
    u8 ucType;
    // Holds an EXC_METHOD_ value, not the wire code: wire code 0 is kept as 1, and wire codes 1
    // and 2 are both kept as 3, told apart by bKCBR.
    u16 sMethod;
    u8 ucReplicate;
    u32 ulConnectionsPerSecond;
    u32 ulActiveConnections;
    u32 ulNumHalfOpen;
    u32 ulMaxHalfOpen;
    u32 ulNumServers;
    u32 ulNumNodesDown;
    u32 ulStickyClientAddrMask;  // network order
    // Starts at 1, since a port without servers has none to choose, and is cleared when a server
    // is inserted.
    u8 bAllZero;
    u32 ulNumRules;
    u32 ulNextRuleId;
    i32 iHighestRulePriority;
    i32 lMaxWeight;
    // Round-robin cursor into the list from pserverHead. It must not outlive the server it points
    // at, so deletion moves it on before the element is given back.
    EXC_Server* pserverNextLoginNode;
    i32 lLoopCount;
    // The table in use: null for none, myAT for the port's own, or the master's table when the
    // port is a slave. Release goes by myAT, not by this pointer.
    EXC_AffinityTable* pat;
    EXC_AffinityTable myAT;
    EXC_Port* pportCPAMaster;
    // On a master this is the first slave; on a slave it is the link to the next one. Test
    // pportCPAMaster first to know which meaning applies.
    EXC_Port* pportCPASlaves;
    EXC_Cluster* pclus;
    EXC_MemoryPoolElement* pmpeServerHead;
    EXC_MemoryPoolElement* pmpeRuleHead;
    EXC_Server* pserverHead;
    EXC_Rule* pruleHead;
    EXC_Port* pportNext;
    EXC_Port* pportPrev;
    u32 ulNumNodesLocal;
    u8 bAllLocalsZero;
    // Means content routing only together with sMethod at EXC_METHOD_NAT; EXC_PIsContentRouted
    // tests both.
    u8 bKCBR;
    u32 ulBytesTransferred;
    u32 ulBytesPerSecond;
    u8 bDiscardSYNs;
    u8 bDropNextSYN;
    u32 ulDiscardStart;
    u32 ulSYNsDiscarded;
    u8 bResetOnServerDown;
    u32 ulResetsSent;
};

// One listener slot; also the layout of the listener entries of the server
// settings record (532 bytes there).
struct EXC_Listener {
    u32 ipaListenerAddress;  // network order
    u16 usMapPort;           // network order
    i32 iProtocol;
    i32 iConnectTimeout;
    i32 iWaitForContinue;
    char szKeyRing[EXC_KEY_RING_SIZE];
    char szStashFile[EXC_STASH_FILE_SIZE];
};
// The size follows from natural alignment: 4 bytes of address, 2 of port, 2 of padding, three
// 4-byte integers and two 256-byte texts, or 20 + 512 = 532. Reordering or resizing a field breaks
// the match with the settings record.
constexpr std::size_t EXC_LISTENER_WIRE_SIZE = 532;

struct EXC_Server {
    char szName[EXC_NAME_SIZE];
    u32 ulServerIdKey;
    u8 ucPhysicalAddress[6];
    u32 ulTotalConnections;
    u32 ulTotalTCPConnections;
    u32 ulTotalUDPConnections;
    u32 ulActiveConnections;
    u32 ulNumHalfOpen;
    u32 ulFINishedConnections;
    u32 ulCompleteConnections;
    u32 ulCollocated;
    // -1 marks a server that is down; deletion relies on this to pick how its records are removed.
    i16 sWeight;
    u8 ucFixedWeight;
    i16 sSavedWeight;
    u8 ucType;
    u32 ulRouterAddress;  // network order
    u32 ulReturnAddress;  // network order
    u32 ulSticky;
    u32 ulBytesRemainder;
    u32 ulBytesTransferred;
    u32 ulBytesPerSecond;
    u32 ulConnectionsPerSecond;
    u32 ulCPSMaximum;
    u32 ulQuiesced;
    char szAdvisorRequest[EXC_ADVISOR_TEXT_SIZE];
    char szAdvisorResponse[EXC_ADVISOR_TEXT_SIZE];
    char CookieValue[EXC_COOKIE_VALUE_SIZE];
    char CloneID[EXC_CLONE_ID_SIZE];
    u16 usNumListeners;
    EXC_Listener Listeners[EXC_MAX_LISTENERS];
    EXC_Port* pport;
    EXC_Server* pserverNext;
    EXC_Server* pserverPrev;
    // The return address this server holds a reference on, 0 for none.
    u32 ulRegisteredReturnAddress;
};

// The address a server is reached at: its first listener.
inline u32 EXC_SListenerAddr(const EXC_Server* pserver) { return pserver->Listeners[0].ipaListenerAddress; }

// A rule's set refers to servers through links because the next and prev fields of EXC_Server
// already serve the port's own list, and one server may appear in several sets.
struct EXC_ServerLink {
    EXC_Server* pserver;
    u32 ulCPSMaximum;
    EXC_ServerLink* pslNext;
    EXC_ServerLink* pslPrev;
};

struct EXC_ServerSet {
    u32 ulNumServers;
    EXC_Rule* prule;
    u32 ulNumNodesDown;
    u32 ulNumNodesLocal;
    u8 bAllZero;
    u8 bAllLocalsZero;
    u8 bAllAboveCPSMax;
    i32 lMaxWeight;
    EXC_ServerLink* pslNextLoginNode;
    i32 lLoopCount;
    EXC_MemoryPoolElement* pmpeLinkHead;
    EXC_ServerLink* pslHead;
};

struct EXC_Rule {
    EXC_Port* pport;
    // A name may fill all 21 bytes and leave no terminator, so read it with a length bound, as
    // EXC_PSelectRule does.
    char szName[EXC_RULE_NAME_SIZE];
    char szPattern[EXC_PATTERN_SIZE];
    char szCookieName[EXC_COOKIE_NAME_SIZE];
    char szHashID[EXC_HASH_ID_SIZE];
    u32 ulId;
    u32 ulScope;
    u32 ulConnectionsPerSecond;
    u32 ulActiveConnections;
    u32 ulBytesTransferred;
    u32 ulBytesPerSecond;
    u8 ucType;
    u32 ulBeginRange;
    u32 ulEndRange;
    i32 iPriority;
    u32 ulHits;
    u8 ucTOSMustBeZero;
    u8 ucTOSMustBeOne;
    u32 ulBandwidthScope;
    u32 ulAffinityKind;
    u32 ulStickyTime;
    u32 ulUserValue;
    // Stays null as long as EXC_PNCreatePatternNode refuses every text.
    EXC_PatternNode* ppnPattern;
    // A server can be in either set, so removing one from the port has to drop it from both.
    EXC_ServerSet assSets[2];
    EXC_Rule* pruleNext;
    EXC_Rule* prulePrev;
};
