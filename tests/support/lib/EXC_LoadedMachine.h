// A machine as a host runs the module: devices and addresses, the module
// loaded by the stand-in's loader, configured by command records through
// its control device, on a virtual clock. Two of them on a virtual switch
// make two sites or an HA pair:
//   kern::VirtualClock clock;
//   kern::VirtualSwitch wire;
//   EXC_LoadedMachine a(&clock, {.strName = "a", .strDevices = "eth0 10.0.0.1/24", .pSwitch = &wire});
//   EXC_LoadedMachine b(&clock, {.strName = "b", .strDevices = "eth0 10.0.0.2/24", .pSwitch = &wire});
//   a.Run([] { EXC_Command(EXC_COMMAND_SetExecutor)...Run(); });
#pragma once

#include <string>
#include <vector>

#include "../../../include/EXC_Types.h"
#include "../../../platform/kernel/kernel.h"
#include "../../../platform/kernel/netsim.h"
#include "../../../platform/linux/EXC_ModuleState.h"

struct EXC_HostConfig {
    std::string strName = "m1";
    // In the form of kern::ConfigureDevices; "lo" is always there.
    std::string strDevices = "eth0 10.0.0.1/24";
    // Every device but lo joins it; null: they send to the machine's capture.
    kern::VirtualSwitch* pSwitch = nullptr;
    bool bLoad = true;  // false: the test loads it (Load)
};

class EXC_LoadedMachine {
public:
    explicit EXC_LoadedMachine(kern::Clock* clock, EXC_HostConfig cfg = {});
    // Unloads the module when it is still loaded.
    ~EXC_LoadedMachine();
    EXC_LoadedMachine(const EXC_LoadedMachine&) = delete;
    EXC_LoadedMachine& operator=(const EXC_LoadedMachine&) = delete;

    // The loader's results.
    int Load();
    int Unload();
    bool Loaded();

    kern::Machine& M() { return machine_; }
    // The module's state; the support failure handler hears of a missing one.
    EXC_ModuleState& Mod();
    EXC_Executor& E() { return Mod().executor.eExecutor; }

    template <typename F>
    decltype(auto) Run(F&& f) {
        kern::MachineScope s(machine_);
        return f();
    }

    // A command record through the control device, as a controller process
    // sends it (EXC_MachineDeviceIoctl); the record holds the reply
    // afterwards. The ioctl's result.
    int Ioctl(std::vector<u8>& record);

    // The ring's bytes in writing order (oldest first).
    std::string LogText();
    void ClearLog();

    // What the module left behind after unloading: its records in the
    // handler chains or the hooks, its device, its state, live buffers and
    // routes, kernel memory. Empty when everything went back.
    std::string Leftovers();

private:
    kern::Machine machine_;
    std::vector<packet_type*> vIpChain_, vArpChain_;
    std::size_t ulHooks_ = 0;
};
