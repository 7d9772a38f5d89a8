// What the stand-in kernel's tests share: a current machine on a virtual
// clock, and an order rule that allows only ascending classes.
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
