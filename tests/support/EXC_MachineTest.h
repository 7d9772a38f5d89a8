// The test fixture over a test machine, and the checks on a machine that
// only a test makes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "lib/EXC_TestMachine.h"

// Fails the current test when the machine holds live buffers or routes.
void EXC_ExpectNoLeaks(kern::Machine& m);

// A fixture with one machine, current for the whole test body, on a virtual
// clock. At the end the machine must hold no live buffer.
class EXC_MachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual EXC_TestOptions Options() { return {}; }

    kern::VirtualClock clock_;
    std::unique_ptr<EXC_TestMachine> tm_;
    std::optional<kern::MachineScope> scope_;
};
