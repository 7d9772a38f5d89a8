// Command records for tests, built at their record offsets:
//   EXC_Command c(EXC_COMMAND_AddPort);
//   c.U32(0x10, kKey).Port(0x14, 80).U8(0x4C, 1);
//   int rc = c.Run();   // through the control device of the current machine
//   c.R32(0x1C) ...     // the reply as the device copied it back
// Offsets are from the start of the record, values in host order; Port()
// and Addr() store network order.
#pragma once

#include <vector>

#include "../../../control/EXC_UserInput.h"
#include "../../../include/EXC_Types.h"
#include "../../../tools/lib/EXC_Record.h"
#include "../../../tools/lib/EXC_RecordOffsets.h"

// The record itself is the controller's (tools/lib); this adds the runs
// through the module.
class EXC_Command : public EXC_RecordBytes<EXC_Command> {
public:
    // A zeroed record of the full size whose header carries the code and
    // the request length.
    explicit EXC_Command(i32 iCode, u32 ulLength = static_cast<u32>(rec::kRecordSize))
        : EXC_RecordBytes<EXC_Command>(iCode, ulLength) {}
    EXC_Command(const EXC_Command&) = default;
    EXC_Command& operator=(const EXC_Command&) = default;

    // Through the current machine's control device, as a controller process
    // sends it (EXC_MachineDeviceIoctl); its result.
    int Run();
    // Straight into EXC_UserInput on a copy of the whole record (no device,
    // no module loaded).
    int RunDirect();
};

// The current machine's ucbInKernel.
u8* EXC_TestInKernel();
