// The module's state on a machine: gathered in one record, zeroed, one
// record per subsystem slot, and each machine with its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "../../platform/linux/EXC_ModuleState.h"
#include "../support/EXC_MachineTest.h"

namespace {

bool AllZero(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

TEST(ModuleState, CreatedZeroedInItsSlotsAndGoneAfterDestroy) {
    kern::Machine m("m");
    EXC_ModuleState* pms = EXC_ModuleStateCreate(m);
    ASSERT_EQ(EXC_ModuleStateOf(m), pms);
    {
        kern::MachineScope s(m);
        EXPECT_EQ(&EXC_ExecutorSlot(), &pms->executor);
        EXPECT_EQ(&EXC_RuntimeSlot(), &pms->runtime);
        EXPECT_EQ(&EXC_ModelSlot(), &pms->model);
        EXPECT_EQ(&EXC_EngineSlot(), &pms->engine);
        EXPECT_EQ(&EXC_ControlSlot(), &pms->control);
        EXPECT_EQ(&EXC_HaSlot(), &pms->ha);
        EXPECT_EQ(peTheVXExecutor, nullptr);
        EXPECT_EQ(plogTheVXLog, &pms->runtime.logRing);
        EXPECT_EQ(pdbgTheVXDebug, &pms->runtime.dbgCounters);
        EXPECT_EQ(pctTheVXConnectionTable, &pms->engine.ctTable);
        EXPECT_EQ(pratTheVXReturnAddressTable, &pms->model.ratTable);
        EXPECT_EQ(pms->engine.pfnDeviceForTarget, nullptr);
    }
    EXPECT_TRUE(AllZero(&pms->runtime.qmTables, sizeof pms->runtime.qmTables));
    EXPECT_TRUE(AllZero(&pms->model.ratTable, sizeof pms->model.ratTable));
    EXPECT_TRUE(AllZero(pms->control.ucbCommand.auc, sizeof pms->control.ucbCommand.auc));
    EXPECT_TRUE(AllZero(pms->engine.ctTable.apmpeBucket, sizeof pms->engine.ctTable.apmpeBucket));
    EXC_ModuleStateDestroy(m);
    for (void* p : m.apModuleSlot) EXPECT_EQ(p, nullptr);
}

TEST(ModuleState, TwoMachinesKeepTheirOwnState) {
    kern::VirtualClock clock;
    EXC_TestMachine a("a", &clock), b("b", &clock);
    a.Run([] {
        peTheVXExecutor->iDebugLevel = 7;
        EXC_EngineSlot().pfnDeviceForTarget = [](u32) { return static_cast<EXC_NetDevice*>(nullptr); };
        ucbInKernel.auc[0] = 1;
    });
    b.Run([] {
        EXPECT_EQ(peTheVXExecutor->iDebugLevel.load(), 1);
        EXPECT_EQ(EXC_EngineSlot().pfnDeviceForTarget, nullptr);
        EXPECT_EQ(ucbInKernel.auc[0], 0);
    });
    EXPECT_NE(&a.E(), &b.E());
    for (int i = 0; i < EXC_SLOT_COUNT; ++i) EXPECT_NE(a.M().apModuleSlot[i], b.M().apModuleSlot[i]) << i;
}

}  // namespace
