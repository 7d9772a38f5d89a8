// A test machine whose debug log a test reads from a known start.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "../support/EXC_MachineTest.h"

class EXC_TraceTest : public EXC_MachineTest {
protected:
    // Empty log, sequence entries counted from 0, the gate as given.
    void FreshLog(i32 level = 9, u32 mask = 0xFFFFFFFFu) {
        tm_->ClearLog();
        tm_->Mod().runtime.logRing.ulSequence = 0;
        tm_->E().iDebugLevel = level;
        tm_->E().ulDebugMask = mask;
    }
    std::string Log() { return tm_->LogText(); }
};

// A pointer as the log's %X writes it: its low 32 bits.
inline std::string EXC_Hex32(const void* p) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)));
    return b;
}
