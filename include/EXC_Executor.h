// The executor record: the engine's single root object, one per machine.
#pragma once

#include "../platform/kernel/spinlock.h"
#include "EXC_Atomic.h"
#include "EXC_HaTypes.h"
#include "EXC_MemoryPoolTypes.h"
#include "EXC_Types.h"

struct EXC_ClusterSet;

// A lock record; every user goes through plock.
struct EXC_Lock {
    spinlock_t lock;
    spinlock_t* plock;
};

// Order-checked lock classes, one per lock record.
enum EXC_LockClass : int {
    EXC_LC_NONE = 0,
    EXC_LC_COMMAND,
    EXC_LC_EXECUTOR,
    EXC_LC_CONNECTION_TABLE,
    EXC_LC_HA_QUEUE,
    EXC_LC_AFFINITY,
    EXC_LC_PATE,
    EXC_LC_LOG,
    EXC_LC_FRAGMENT_TABLE,
    EXC_LC_SPARE,
};

constexpr int EXC_PATE_SLOTS = 40;
// A block holds the 256 bucket heads of one affinity table.
constexpr std::size_t EXC_PATE_BLOCK_SIZE = 256 * sizeof(void*);

struct EXC_PateTable {
    i32 iCount;  // changed only under lockPate
    void* apBlock[EXC_PATE_SLOTS];
};

struct EXC_ResetEntry {
    u32 ulClusterAddr;  // network order
    u32 ulClientAddr;   // network order
    u32 ulAck;          // host order
    u32 ulSeq;          // host order
    u16 usClusterPort;  // network order
    u16 usClientPort;   // network order
};

constexpr u32 EXC_RESET_LIST_SIZE = 32;

struct EXC_ResetList {
    u8 bEnabled;
    u8 bScanRequested;
    u8 bScanInProgress;
    u32 ulNext;
    EXC_Relaxed<u32> ulCount;  // the dispatcher tests it without a lock
    EXC_ResetEntry entries[EXC_RESET_LIST_SIZE];
};

struct EXC_FragmentTable {
    EXC_MemoryPoolElement* pmpeHeadRecords;
    i32 iNumRecords;
    i32 iMaxRecords;
    i32 iMaxElementsPerRecord;
    i32 iMaxGarbageCyclesPerRec;
};

// Template of generated segments: IPv4 + TCP header, wire format.
struct EXC_TcpIpHdrDefault {
    u8 auc[40];
};

constexpr std::size_t EXC_CONTROLLER_TEXT_SIZE = 256;

struct EXC_Executor {
    u32 ulGCInterval;
    u32 ulBPSInterval;
    u32 ulFinTimeout;
    u32 ulMaxFinConnections;
    EXC_Relaxed<u32> ulNFA;  // network order; the local shortcut reads it without a lock
    u32 ulStartTime;
    EXC_Relaxed<u64> ullFinConnections;
    EXC_Relaxed<u64> ullPackets;
    EXC_Relaxed<u64> ullShortDropped;
    EXC_Relaxed<u64> ullLocalDelivered;
    EXC_Relaxed<u64> ullNoServer;
    EXC_Relaxed<u64> ullInsertFailed;
    EXC_Relaxed<u64> ullNotForwarded;
    EXC_Relaxed<u64> ullColocated;
    EXC_Relaxed<u64> ullForwardedLan;
    EXC_Relaxed<u64> ullSendFailed;
    EXC_Relaxed<u64> ullNoCluster;
    u64 ullSpare;
    u32 ulSpare;
    EXC_Relaxed<i32> iDebugLevel;
    EXC_Relaxed<u32> ulDebugMask;
    u32 ulControllerWord1;
    u32 ulTimeOffset;
    u32 ulControllerWord2;
    u32 ulControllerWord3;
    EXC_ClusterSet* pcs;
    EXC_MemoryPool mpClusterSets;
    EXC_MemoryPool mpClusters;
    EXC_MemoryPool mpPorts;
    EXC_MemoryPool mpServers;
    EXC_MemoryPool mpConnectionRecords;
    EXC_MemoryPool mpAffinityRecords;
    EXC_MemoryPool mpPatternNodes;
    EXC_MemoryPool mpRules;
    EXC_MemoryPool mpServerLinks;
    EXC_MemoryPool mpSpare;
    EXC_MemoryPool mpFragments;
    HaFsm fsmPri;
    HaFsm fsmBkp;
    char szControllerText1[EXC_CONTROLLER_TEXT_SIZE];
    char szControllerText2[EXC_CONTROLLER_TEXT_SIZE];
    u32 ulClientRouterAddr;  // network order
    u32 ulBytesTransferred;
    u32 ulBytesPerSecond;
    u32 ulBandwidthLimit;
    u32 ulConnectionsPerSecond;
    u8 ucRstOnNoStart;
    EXC_PateTable PateTable;
    EXC_Lock lockConnectionTable;
    EXC_Lock lockExecutor;
    EXC_Lock lockCommand;
    EXC_Lock lockAffinity;
    EXC_Lock lockSpare;
    EXC_Lock lockLog;
    EXC_Lock lockHaQueue;
    EXC_Lock lockPate;
    EXC_Lock lockFragmentTable;
    u16 usFtpControlPort;  // network order
    u16 usFtpDataPort;     // network order
    u8 ucClientRouterMac[6];
    std::atomic<u16> usNextIpId;
    u32 ulNextTcpSeqNum;  // under lockExecutor
    EXC_TcpIpHdrDefault hdrDefault;
    EXC_FragmentTable ftFragments;
    u16 usMSS;
    u32 ulControllerWord4;
    EXC_ResetList rlResets;
    u32 ulMTU;
    u8 ucResendRequest;
    // Half-second counts of the housekeeping tick; only the tick touches them.
    u32 ulHalfSeconds;
    u32 ulAffinityHalfSeconds;
    u32 ulBPSHalfSeconds;
};

// Compiled-in defaults.
constexpr u32 EXC_DEFAULT_GC_INTERVAL = 3;
constexpr u32 EXC_DEFAULT_BPS_INTERVAL = 60;
constexpr u32 EXC_DEFAULT_FIN_TIMEOUT = 60;
constexpr u32 EXC_DEFAULT_MAX_FIN_CONNECTIONS = 4000;
constexpr i32 EXC_DEFAULT_DEBUG_LEVEL = 1;
constexpr u32 EXC_DEFAULT_DEBUG_MASK = 0xFFFFFFFFu;
constexpr u16 EXC_DEFAULT_MSS = 1460;
constexpr u32 EXC_DEFAULT_MTU = 1500;
constexpr u16 EXC_FTP_CONTROL_PORT = 21;  // host order
constexpr u16 EXC_FTP_DATA_PORT = 20;     // host order

// Takes and gives back a lock record: bottom halves off for every lock but
// the command lock, which is a plain spin lock taken in process context only.
inline void EXC_LockTake(EXC_Lock& l) {
    if (l.lock.iClass == EXC_LC_COMMAND) spin_lock(l.plock); else spin_lock_bh(l.plock);
}
inline void EXC_LockRelease(EXC_Lock& l) {
    if (l.lock.iClass == EXC_LC_COMMAND) spin_unlock(l.plock); else spin_unlock_bh(l.plock);
}

// Holds a lock record for a scope.
class EXC_LockGuard {
public:
    explicit EXC_LockGuard(EXC_Lock& l) : l_(l) { EXC_LockTake(l_); }
    ~EXC_LockGuard() { EXC_LockRelease(l_); }
    EXC_LockGuard(const EXC_LockGuard&) = delete;
    EXC_LockGuard& operator=(const EXC_LockGuard&) = delete;

private:
    EXC_Lock& l_;
};
