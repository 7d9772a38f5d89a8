#include "EXC_LoadedMachineTest.h"

#include <string>

#include "../../platform/kernel/spinlock.h"

namespace {

constexpr const char* kStarting = "Ostrel load balancer version ";

void prv_ExpectLoaded(EXC_LoadedMachine& lm) {
    ASSERT_TRUE(lm.Loaded()) << lm.M().strName;
    EXPECT_NE(lm.M().ConsoleText().find(kStarting), std::string::npos);
}

void prv_Unload(EXC_LoadedMachine& lm) {
    if (lm.Loaded()) {
        EXPECT_EQ(lm.Unload(), 0) << lm.M().strName;
    }
    EXC_ExpectCleanUnload(lm);
}

}  // namespace

void EXC_ExpectCleanUnload(EXC_LoadedMachine& lm) {
    const std::string left = lm.Leftovers();
    EXPECT_TRUE(left.empty()) << lm.M().strName << ":\n" << left;
}

void EXC_LoadedMachineTest::SetUp() {
    lm_ = std::make_unique<EXC_LoadedMachine>(&clock_, Config());
    scope_.emplace(lm_->M());
    prv_ExpectLoaded(*lm_);
}

void EXC_LoadedMachineTest::TearDown() {
    EXPECT_EQ(kern::LocksHeld(), 0);
    prv_Unload(*lm_);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    scope_.reset();
    lm_.reset();
}

void EXC_TwoMachineTest::SetUp() {
    EXC_HostConfig a = ConfigA(), b = ConfigB();
    a.pSwitch = b.pSwitch = &wire_;
    a_ = std::make_unique<EXC_LoadedMachine>(&clock_, a);
    b_ = std::make_unique<EXC_LoadedMachine>(&clock_, b);
    net_.Add(wire_);
    net_.Add(a_->M());
    net_.Add(b_->M());
    prv_ExpectLoaded(*a_);
    prv_ExpectLoaded(*b_);
}

void EXC_TwoMachineTest::TearDown() {
    prv_Unload(*b_);
    prv_Unload(*a_);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    b_.reset();
    a_.reset();
}
