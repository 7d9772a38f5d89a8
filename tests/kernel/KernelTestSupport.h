// What the stand-in kernel's tests share: a current machine on a virtual
// clock, an order rule that allows only ascending classes, and the skip of
// the lock checks' own tests where they are compiled out.
#pragma once

#include <gtest/gtest.h>

#include "../../platform/kernel/kernel.h"

class KernelTest : public ::testing::Test {
protected:
    kern::VirtualClock clock_;
    kern::Machine m_{"k1", &clock_};
    kern::MachineScope scope_{m_};
};

inline int OnlyAscending(const int* held, int nHeld, int wanted) {
    for (int i = 0; i < nHeld; ++i)
        if (held[i] >= wanted) return i;
    return -1;
}

// A plain lock neither aborts on misuse nor counts: without the checks these
// tests would hang or fail, so they say why they do not run.
#define SKIP_WITHOUT_LOCK_CHECKS() \
    if (!kern::kLockChecks) GTEST_SKIP() << "lock checks compiled out (EXC_CHECKS=OFF)"
