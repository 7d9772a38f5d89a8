/*
 * Runs a built record through the current machine's control device or straight into EXC_UserInput,
 * and leaves the answer in the record's own bytes.
 */
#include "EXC_CommandBuilder.h"

#include <algorithm>
#include <cstring>

#include "../../../control/EXC_ControlState.h"
#include "../../../include/EXC_Bytes.h"
#include "../../../platform/kernel/machine.h"
#include "../../../tools/lib/EXC_DeviceEntry.h"

u8* EXC_TestInKernel() { return ucbInKernel.auc; }

int EXC_Command::Run() { return EXC_MachineDeviceIoctl(kern::CurrentOrDie("EXC_Command::Run"), Record()); }

int EXC_Command::RunDirect() {
    // One bound serves both copies, so neither buffer is overrun whichever is larger.
    const std::size_t n = std::min(Record().size(), sizeof ucbInKernel.auc);
    std::memcpy(ucbInKernel.auc, Record().data(), n);
    const int iRc = EXC_UserInput(&ucbInKernel);
    std::memcpy(Record().data(), ucbInKernel.auc, n);
    return iRc;
}
