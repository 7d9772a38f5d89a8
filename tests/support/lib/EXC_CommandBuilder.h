// Command records for tests, built at their record offsets:
//   EXC_Command c(EXC_COMMAND_AddPort);
//   c.U32(0x10, kKey).Port(0x14, 80).U8(0x4C, 1);
//   int rc = c.Run();   // through the device stand-in, on the current machine
//   c.R32(0x1C) ...     // the reply as the device copied it back
// Offsets are from the start of the record, values in host order; Port()
// and Addr() store network order.
#pragma once

#include <vector>

#include "../../../control/EXC_UserInput.h"
#include "../../../include/EXC_Types.h"
#include "../../../tools/lib/EXC_Record.h"
#include "../../../tools/lib/EXC_RecordOffsets.h"

// The control device's entry as the device will run it, for tests until the
// device exists: the capability check (-EPERM, no command runs), the length
// check (-32), the copy into ucbInKernel with the bytes from max(16, length)
// to the end zeroed, the command, and the copy back of at most the request's
// length (the header shows the lowered length). record is the caller's
// buffer; its header's length word is the request length.
int EXC_TestDeviceIoctl(std::vector<u8>& record);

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

    // Through EXC_TestDeviceIoctl; returns its result.
    int Run();
    // Straight into EXC_UserInput on a copy of the whole record (no device).
    int RunDirect();
};

// The current machine's ucbInKernel.
u8* EXC_TestInKernel();
