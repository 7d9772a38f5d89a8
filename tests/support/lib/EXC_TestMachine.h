// Test machines: a stand-in kernel machine with the module's state and an
// executor built by start-up's own build, without the module loaded (no
// device, handlers, hook or timer).
#pragma once

#include <string>

#include "../../../platform/kernel/kernel.h"
#include "../../../platform/linux/EXC_ModuleState.h"

// Aids over the build: what it leaves out is taken away as a failure would.
struct EXC_TestOptions {
    bool bLog = true;        // false: the ring cannot be had, the log stays off
    bool bPateTable = true;  // false: the block reserve is emptied after the build
    u32 ulConnectionChunks = 4;  // start-up makes 400; tests rarely need them
};

class EXC_TestMachine {
public:
    explicit EXC_TestMachine(std::string name = "m1", kern::Clock* clock = nullptr, EXC_TestOptions opt = {});
    ~EXC_TestMachine();
    EXC_TestMachine(const EXC_TestMachine&) = delete;
    EXC_TestMachine& operator=(const EXC_TestMachine&) = delete;

    kern::Machine& M() { return machine_; }
    EXC_ModuleState& Mod() { return *EXC_ModuleStateOf(machine_); }
    EXC_Executor& E() { return Mod().executor.eExecutor; }

    template <typename F>
    decltype(auto) Run(F&& f) {
        kern::MachineScope s(machine_);
        return f();
    }

    // The ring's bytes in writing order (oldest first).
    std::string LogText();
    void ClearLog();
    // Releases what the build made; the destructor calls it once.
    void Teardown();

private:
    kern::Machine machine_;
    bool bBuilt_ = false;
};

// The machine's log ring in writing order (oldest first), empty without
// a module; and the ring emptied.
std::string EXC_LogRingText(kern::Machine& m);
void EXC_LogRingClear(kern::Machine& m);
