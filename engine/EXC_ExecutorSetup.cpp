#include "EXC_ExecutorSetup.h"

#include <cstring>

#include "../platform/kernel/spinlock.h"
#include "../runtime/EXC_Time.h"

namespace {

// Pairs (held, wanted) the module allows. Three chains:
//   command -> executor -> connection table -> HA queue | affinity
//   executor -> HA queue -> connection table -> affinity
//   executor -> affinity -> block reserve (and command -> executor -> reserve)
// The log is innermost; the fragment table and the reserve's refill stand alone.
bool Allowed(int held, int wanted) {
    if (wanted == EXC_LC_LOG) return held != EXC_LC_LOG;
    switch (held) {
        case EXC_LC_COMMAND:
            return wanted != EXC_LC_COMMAND;
        case EXC_LC_EXECUTOR:
            return wanted == EXC_LC_CONNECTION_TABLE || wanted == EXC_LC_HA_QUEUE || wanted == EXC_LC_AFFINITY ||
                   wanted == EXC_LC_PATE;
        case EXC_LC_CONNECTION_TABLE:
            return wanted == EXC_LC_HA_QUEUE || wanted == EXC_LC_AFFINITY;
        case EXC_LC_HA_QUEUE:
            return wanted == EXC_LC_CONNECTION_TABLE || wanted == EXC_LC_AFFINITY;
        case EXC_LC_AFFINITY:
            return wanted == EXC_LC_PATE;
        default:
            return false;
    }
}

}  // namespace

int EXC_ELockOrderRule(const int* held, int nHeld, int wanted) {
    bool bExecutor = false;
    for (int i = 0; i < nHeld; ++i) bExecutor = bExecutor || held[i] == EXC_LC_EXECUTOR;
    for (int i = 0; i < nHeld; ++i) {
        if (!Allowed(held[i], wanted)) return i;
        // The connection table and the HA queue nest either way round only
        // because every holder of both also holds the executor lock.
        bool bCross = (held[i] == EXC_LC_HA_QUEUE && wanted == EXC_LC_CONNECTION_TABLE) ||
                      (held[i] == EXC_LC_CONNECTION_TABLE && wanted == EXC_LC_HA_QUEUE);
        if (bCross && !bExecutor) return i;
    }
    return -1;
}

void EXC_EInitLocks(EXC_Executor* pe) {
    struct {
        EXC_Lock* pl;
        const char* name;
        int cls;
    } const locks[] = {
        {&pe->lockConnectionTable, "lockConnectionTable", EXC_LC_CONNECTION_TABLE},
        {&pe->lockExecutor, "lockExecutor", EXC_LC_EXECUTOR},
        {&pe->lockCommand, "lockCommand", EXC_LC_COMMAND},
        {&pe->lockAffinity, "lockAffinity", EXC_LC_AFFINITY},
        {&pe->lockSpare, "lockSpare", EXC_LC_SPARE},
        {&pe->lockLog, "lockLog", EXC_LC_LOG},
        {&pe->lockHaQueue, "lockHaQueue", EXC_LC_HA_QUEUE},
        {&pe->lockPate, "lockPate", EXC_LC_PATE},
        {&pe->lockFragmentTable, "lockFragmentTable", EXC_LC_FRAGMENT_TABLE},
    };
    for (const auto& l : locks) {
        spin_lock_init(&l.pl->lock, l.name, l.cls);
        l.pl->plock = &l.pl->lock;
    }
    kern::SetLockOrderRule(&EXC_ELockOrderRule);
}

void EXC_ESetDefaults(EXC_Executor* pe) {
    pe->ulStartTime = getVxTime();
    pe->ulGCInterval = EXC_DEFAULT_GC_INTERVAL;
    pe->ulBPSInterval = EXC_DEFAULT_BPS_INTERVAL;
    pe->ulFinTimeout = EXC_DEFAULT_FIN_TIMEOUT;
    pe->ulMaxFinConnections = EXC_DEFAULT_MAX_FIN_CONNECTIONS;
    pe->ullFinConnections = 0;
    pe->ulNFA = EXC_NULL_ADDRESS;
    for (EXC_Relaxed<u64>* pull : {&pe->ullPackets, &pe->ullShortDropped, &pe->ullLocalDelivered, &pe->ullNoServer,
                                   &pe->ullInsertFailed, &pe->ullNotForwarded, &pe->ullColocated,
                                   &pe->ullForwardedLan, &pe->ullSendFailed, &pe->ullNoCluster})
        *pull = 0;
    pe->iDebugLevel = EXC_DEFAULT_DEBUG_LEVEL;
    pe->ulDebugMask = EXC_DEFAULT_DEBUG_MASK;
    pe->ulClientRouterAddr = EXC_NULL_ADDRESS;
    pe->ulBytesTransferred = 0;
    pe->ulBytesPerSecond = 0;
    pe->ulConnectionsPerSecond = 0;
    pe->ucRstOnNoStart = 1;
    pe->ucResendRequest = 0;
    pe->ulMTU = EXC_DEFAULT_MTU;
    std::memset(pe->ucClientRouterMac, 0, sizeof pe->ucClientRouterMac);
    std::memset(pe->szControllerText1, 0, sizeof pe->szControllerText1);
    std::memset(pe->szControllerText2, 0, sizeof pe->szControllerText2);
}
