/*
 * Builds an executor on a machine of its own and reads a machine's log ring. The module state
 * comes first, then the machine's scope, then the globals, which the executor build and the log
 * functions use.
 */
#include "EXC_TestMachine.h"

#include "../../../engine/EXC_ConnectionTable.h"
#include "../../../engine/EXC_ExecutorBuild.h"
#include "../../../model/EXC_ReturnAddressTable.h"
#include "../../../runtime/EXC_Allocation.h"
#include "../../../runtime/EXC_Log.h"
#include "../../../runtime/EXC_qm_queue.h"
#include "EXC_SupportFailure.h"

EXC_TestMachine::EXC_TestMachine(std::string name, kern::Clock* clock, EXC_TestOptions opt)
    : machine_(std::move(name), clock) {
    EXC_ModuleStateCreate(machine_);
    kern::MachineScope s(machine_);
    EXC_ModulePointGlobals();
    // Only requests of exactly the ring's size fail, and only during the build; the fault is
    // cleared right after it.
    if (!opt.bLog) kern::FailKmallocIf([](std::size_t n, gfp_t) { return n == EXC_LOG_RING_SIZE; });
    const int rc = EXC_EInitWithRecordChunks(peTheVXExecutor, opt.ulConnectionChunks);
    if (!opt.bLog) kern::ClearKmallocFaults();
    if (rc != 0) EXC_SupportFailure("the executor could not be built");
    if (!opt.bPateTable) EXC_EFreePateTable(peTheVXExecutor);
    bBuilt_ = rc == 0;
}

void EXC_TestMachine::Teardown() {
    if (!bBuilt_) return;
    // Cleared first, so the destructor's call after a test's own Teardown does nothing.
    bBuilt_ = false;
    kern::MachineScope s(machine_);
    EXC_EDelete(peTheVXExecutor);
    peTheVXExecutor = nullptr;
}

EXC_TestMachine::~EXC_TestMachine() {
    Teardown();
    EXC_ModuleStateDestroy(machine_);
}

std::string EXC_LogRingText(kern::Machine& m) {
    kern::MachineScope s(m);
    if (EXC_ModuleStateOf(m) == nullptr) return {};
    const EXC_LogBuffer& log = logTheVXLog;
    if (log.pucRing == nullptr) return {};
    const char* ring = reinterpret_cast<const char*>(log.pucRing);
    if (log.bWrapped == 0) return std::string(ring, log.ulOffset);
    // After a wrap the oldest byte lies at ulOffset: in a ring of 10 with offset 3, bytes 3 to 9
    // come first, then 0 to 2.
    std::string out(ring + log.ulOffset, EXC_LOG_RING_SIZE - log.ulOffset);
    out.append(ring, log.ulOffset);
    return out;
}

void EXC_LogRingClear(kern::Machine& m) {
    kern::MachineScope s(m);
    if (EXC_ModuleStateOf(m) == nullptr) return;
    EXC_LogBuffer& log = logTheVXLog;
    log.ulOffset = 0;
    log.bWrapped = 0;
}

std::string EXC_TestMachine::LogText() { return EXC_LogRingText(machine_); }

void EXC_TestMachine::ClearLog() { EXC_LogRingClear(machine_); }
