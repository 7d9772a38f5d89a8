// Fixtures over loaded machines. Set-up loads the module (its banner on
// the console); tear-down unloads what is still loaded and fails the test
// on anything the module left behind: a handler, the hook, the device, a
// timer, a buffer or a block of kernel memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "../../platform/kernel/netsim.h"
#include "lib/EXC_LoadedMachine.h"

// Fails the current test when the machine's module left anything behind.
void EXC_ExpectCleanUnload(EXC_LoadedMachine& lm);

// One machine, current for the whole test body.
class EXC_LoadedMachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual EXC_HostConfig Config() { return {}; }

    kern::VirtualClock clock_;
    std::unique_ptr<EXC_LoadedMachine> lm_;
    std::optional<kern::MachineScope> scope_;
};

// Two machines on one virtual switch and one clock; none is current.
// net_ pumps the wire and both backlogs.
class EXC_TwoMachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual EXC_HostConfig ConfigA() { return {.strName = "a", .strDevices = "eth0 10.0.0.1/24"}; }
    virtual EXC_HostConfig ConfigB() { return {.strName = "b", .strDevices = "eth0 10.0.0.2/24"}; }

    kern::VirtualClock clock_;
    kern::VirtualSwitch wire_;
    kern::Network net_;
    std::unique_ptr<EXC_LoadedMachine> a_, b_;
};
