/*
 * Sets up a simulated machine, loads the module on it and tells afterwards whether unloading put
 * everything back. The constructor records the handler chains and the hook count before the load,
 * and Leftovers compares the machine with that record. Leftovers is therefore meant to be called
 * after Unload; on a loaded module it reports the module itself.
 */
#include "EXC_LoadedMachine.h"

#include <cstring>

#include "../../../include/EXC_ExecutorState.h"
#include "EXC_TestMachine.h"
#include "../../../platform/kernel/byteorder.h"
#include "../../../platform/kernel/if_ether.h"
#include "../../../platform/linux/EXC_ControlDevice.h"
#include "../../../platform/linux/EXC_Linux.h"
#include "../../../runtime/EXC_RuntimeState.h"
#include "../../../tools/lib/EXC_DeviceEntry.h"
#include "EXC_SupportFailure.h"

EXC_LoadedMachine::EXC_LoadedMachine(kern::Clock* clock, EXC_HostConfig cfg) : machine_(cfg.strName, clock) {
    kern::MachineScope s(machine_);
    if (!cfg.strDevices.empty()) kern::ConfigureDevices(machine_, cfg.strDevices);
    // The scope above makes dev_base this machine's device list. Loopback stays off the switch, as
    // it has no outside traffic.
    if (cfg.pSwitch != nullptr)
        for (net_device* dev = dev_base; dev != nullptr; dev = dev->next)
            if ((dev->flags & IFF_LOOPBACK) == 0) cfg.pSwitch->Attach(dev);
    // What stands in the chains before the module comes, to compare after.
    vIpChain_ = kern::PacketTypeChain(machine_, kern::Htons(ETH_P_IP));
    vArpChain_ = kern::PacketTypeChain(machine_, kern::Htons(ETH_P_ARP));
    ulHooks_ = kern::NfHooksRegistered(machine_);
    // The load has to come after the chains and hooks are recorded. Otherwise the module's own
    // handlers would be part of the state that Leftovers takes as normal.
    if (cfg.bLoad && Load() != 0) EXC_SupportFailure("the module did not load on " + cfg.strName);
}

EXC_LoadedMachine::~EXC_LoadedMachine() {
    // Unloading happens in the body, while machine_ still exists; members are destroyed only
    // afterwards.
    if (Loaded()) (void)Unload();
}

int EXC_LoadedMachine::Load() { return kern::LoadModule(machine_, EXC_MODULE_NAME, &init_module, &cleanup_module); }

int EXC_LoadedMachine::Unload() { return kern::UnloadModule(machine_, EXC_MODULE_NAME); }

bool EXC_LoadedMachine::Loaded() { return kern::ModuleLoaded(machine_, EXC_MODULE_NAME); }

EXC_ModuleState& EXC_LoadedMachine::Mod() {
    EXC_ModuleState* pms = EXC_ModuleStateOf(machine_);
    if (pms == nullptr) EXC_SupportFailure("the module is not loaded on " + machine_.strName);
    return *pms;
}

int EXC_LoadedMachine::Ioctl(std::vector<u8>& record) { return EXC_MachineDeviceIoctl(machine_, record); }

std::string EXC_LoadedMachine::LogText() { return EXC_LogRingText(machine_); }

void EXC_LoadedMachine::ClearLog() { EXC_LogRingClear(machine_); }

std::string EXC_LoadedMachine::Leftovers() {
    kern::MachineScope s(machine_);
    std::string out;
    if (Loaded()) out += "the module is still loaded\n";
    if (EXC_ModuleStateOf(machine_) != nullptr) out += "the module's state is still there\n";
    // The whole chain is compared with the recorded one, so a handler that was there before the
    // load and did not come back is reported as well as one left behind.
    if (kern::PacketTypeChain(machine_, kern::Htons(ETH_P_IP)) != vIpChain_)
        out += "the IPv4 handler chain is not as before the load\n";
    if (kern::PacketTypeChain(machine_, kern::Htons(ETH_P_ARP)) != vArpChain_)
        out += "the ARP handler chain is not as before the load\n";
    if (kern::NfHooksRegistered(machine_) != ulHooks_) out += "a netfilter hook is still registered\n";
    file* filp = nullptr;
    // Opening the device is the test for its registration. When that succeeds the file is closed
    // at once, so the check leaves no open file of its own.
    if (kern::OpenDevice(machine_, EXC_DEVICE_NAME, &filp) == 0) {
        out += "the control device is still registered\n";
        kern::CloseDevice(filp);
    }
    out += machine_.LeakReport();
    if (const std::size_t n = kern::LiveKmallocBlocks(); n != 0)
        out += std::to_string(n) + " block(s) of kernel memory still allocated\n";
    return out;
}
