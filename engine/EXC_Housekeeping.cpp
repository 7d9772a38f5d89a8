#include "EXC_Housekeeping.h"

#include "../include/EXC_LogTypes.h"
#include "../include/EXC_ExecutorState.h"
#include "../runtime/EXC_RuntimeState.h"
#include "EXC_EngineState.h"
#include "../model/EXC_AffinityTable.h"
#include "../model/EXC_Cluster.h"
#include "../model/EXC_ModelTypes.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_MemoryPool.h"
#include "../runtime/EXC_Time.h"
#include "EXC_ConnectionSweeps.h"
#include "../runtime/EXC_Allocation.h"
#include "EXC_ExecutorSetup.h"
#include "EXC_FragmentTable.h"

namespace {

// Seconds after the last tick beyond which a tick counts as late.
constexpr u32 kLateTick = 4;

// A clock that went back or jumped is only counted: every interval below
// counts ticks, not clock time.
void prv_checkClock(u32 now) {
    const u32 ulLast = EXC_DbgGet(EXC_DBGW_LAST_TICK);
    if (now < ulLast) EXC_DbgInc(EXC_DBGW_CLOCK_BACK);
    if (now > ulLast + kLateTick) EXC_DbgInc(EXC_DBGW_TICK_LATE);
}

// Every port with a sticky time, each under lockAffinity of its own. The
// caller holds lockExecutor.
void prv_expireAffinity(EXC_Executor* pe) {
    if (pe->pcs == nullptr) return;
    for (EXC_Cluster* pclus = pe->pcs->pclusHead; pclus != nullptr; pclus = pclus->pclusNext) {
        for (EXC_Port* pport = pclus->pportHead; pport != nullptr; pport = pport->pportNext) {
            if (pport->ulStickyTime == 0) continue;
            EXC_LockGuard ga(pe->lockAffinity);
            (void)EXC_ATGarbageCollect(pport->pat);
        }
    }
}

}  // namespace

void EXC_ETopUpModelPools() {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_MPCheckSpace(&pe->mpClusters, 1, EXC_MP_LOCK_EXECUTOR);
    EXC_MPCheckSpace(&pe->mpPatternNodes, 1, EXC_MP_LOCK_EXECUTOR);
    EXC_MPCheckSpace(&pe->mpPorts, 1, EXC_MP_LOCK_EXECUTOR);
    EXC_MPCheckSpace(&pe->mpRules, 1, EXC_MP_LOCK_EXECUTOR);
    EXC_MPCheckSpace(&pe->mpServers, 1, EXC_MP_LOCK_EXECUTOR);
    EXC_MPCheckSpace(&pe->mpServerLinks, 1, EXC_MP_LOCK_EXECUTOR);
}

void EXC_ECalculateBPS(EXC_Executor* pe, i32 iSeconds) {
    EXC_LOG(6, EXC_DBG_NONE, "ECBPS: v3 ulDeltaTime=%d timeNow=%d\n", iSeconds, getVxTime());
    if (iSeconds <= 0) {
        EXC_LOG(1, EXC_DBG_NONE, "ECBPS: caller error - delay time = ulDeltaTime %d\n", iSeconds);
        return;
    }
    const u32 ulSeconds = static_cast<u32>(iSeconds);
    pe->ulBytesTransferred = 0;
    if (pe->pcs != nullptr) {
        for (EXC_Cluster* pclus = pe->pcs->pclusHead; pclus != nullptr; pclus = pclus->pclusNext) {
            EXC_CCalculateBPS(6, pclus, ulSeconds);
            pe->ulBytesTransferred += pclus->ulBytesTransferred;
        }
    }
    pe->ulBytesPerSecond = pe->ulBytesTransferred / ulSeconds;
    EXC_LOG(6, EXC_DBG_NONE, "ECBPS: exec bt=%d bps=%d\n", pe->ulBytesTransferred, pe->ulBytesPerSecond);
    EXC_LOG(6, EXC_DBG_NONE, "ECBPS: exit\n");
}

void EXC_slow_timeout() {
    EXC_Executor* pe = peTheVXExecutor;
    if (pe == nullptr) return;
    prv_checkClock(getVxTime());

    EXC_CTFindResets(pctTheVXConnectionTable);

    if (++pe->ulHalfSeconds >= 2 * pe->ulGCInterval) {
        pe->ulHalfSeconds = 0;
        EXC_CTGarbageCollect(pctTheVXConnectionTable);
        EXC_ETopUpModelPools();
    }

    EXC_MPCheckSpace(&pe->mpConnectionRecords, EXC_RECORD_POOL_SPARE_CHUNKS, EXC_MP_LOCK_CONNECTION_TABLE);
    EXC_MPCheckSpace(&pe->mpSpare, 1, EXC_MP_LOCK_CONNECTION_TABLE);
    EXC_MPCheckSpace(&pe->mpAffinityRecords, 1, EXC_MP_LOCK_CONNECTION_TABLE);
    (void)EXC_FTGarbageCollect(&pe->ftFragments);
    EXC_MPCheckSpace(&pe->mpFragments, 1, EXC_MP_LOCK_CONNECTION_TABLE);

    // Does nothing while the reserve is full.
    EXC_FillPateTable();

    if (EXC_EngineSlot().pfnHaTimers != nullptr) {
        EXC_EngineSlot().pfnHaTimers(&pe->fsmPri);
        EXC_EngineSlot().pfnHaTimers(&pe->fsmBkp);
    }

    {
        EXC_LockGuard ge(pe->lockExecutor);
        if (pe->ulAffinityHalfSeconds++ > EXC_AFFINITY_SWEEP_AFTER) {
            prv_expireAffinity(pe);
            pe->ulAffinityHalfSeconds = 0;
        }
        ++pe->ulBPSHalfSeconds;
        if (static_cast<i32>(pe->ulBPSHalfSeconds) >= 2 * static_cast<i32>(pe->ulBPSInterval)) {
            EXC_ECalculateBPS(pe, static_cast<i32>(pe->ulBPSInterval));
            pe->ulBPSHalfSeconds = 0;
        }
    }

    EXC_DbgSet(EXC_DBGW_LAST_TICK, getVxTime());
}
