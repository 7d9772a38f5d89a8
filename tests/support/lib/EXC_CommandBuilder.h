// Command records for tests, built at their record offsets:
//   EXC_Command c(EXC_COMMAND_AddPort);
//   c.U32(0x10, kKey).Port(0x14, 80).U8(0x4C, 1);
//   int rc = c.Run();   // through the control device of the current machine
//   c.R32(0x1C) ...     // the reply as the device copied it back
// Offsets are from the start of the record, values in host order; Port()
// and Addr() store network order.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../../../control/EXC_UserInput.h"
#include "../../../include/EXC_Types.h"
#include "../../../platform/kernel/machine.h"
#include "EXC_RecordOffsets.h"

// A command record through the machine's control device (the stand-in's
// character device "ostvx", opened for the call), from user memory of the
// machine's process; the record holds what the caller's memory holds after
// the call. The ioctl's result, or the open's failure (-ENODEV while the
// module is not loaded).
int EXC_ControllerIoctl(kern::Machine& m, std::vector<u8>& record, unsigned int uRequest = 0);

class EXC_Command {
public:
    // A zeroed record of the full size whose header carries the code and
    // the request length.
    explicit EXC_Command(i32 iCode, u32 ulLength = static_cast<u32>(rec::kRecordSize));

    EXC_Command& Code(i32 v);
    EXC_Command& Length(u32 v);
    EXC_Command& U8(std::size_t off, u8 v);
    EXC_Command& U16(std::size_t off, u16 v);
    EXC_Command& U32(std::size_t off, u32 v);
    EXC_Command& U64(std::size_t off, u64 v);
    EXC_Command& I16(std::size_t off, i16 v) { return U16(off, static_cast<u16>(v)); }
    EXC_Command& I32(std::size_t off, i32 v) { return U32(off, static_cast<u32>(v)); }
    // Port number given in host order, stored in network order (u16).
    EXC_Command& Port(std::size_t off, u16 usHost);
    // Address already in network order (EXC_IpAddr).
    EXC_Command& Addr(std::size_t off, u32 ulNet) { return U32(off, ulNet); }
    // The characters only, no terminator.
    EXC_Command& Text(std::size_t off, std::string_view s);
    EXC_Command& Bytes(std::size_t off, std::span<const u8> b);
    EXC_Command& Fill(std::size_t off, std::size_t n, u8 v);

    // Through the current machine's control device; its result.
    int Run();
    // Straight into EXC_UserInput on a copy of the whole record (no device,
    // no module loaded).
    int RunDirect();

    u8 R8(std::size_t off) const;
    u16 R16(std::size_t off) const;
    u32 R32(std::size_t off) const;
    u64 R64(std::size_t off) const;
    i16 RI16(std::size_t off) const { return static_cast<i16>(R16(off)); }
    i32 RI32(std::size_t off) const { return static_cast<i32>(R32(off)); }
    // Port read back in host order.
    u16 RPort(std::size_t off) const;
    // Up to n bytes, stopping at the first zero.
    std::string RText(std::size_t off, std::size_t n) const;
    std::vector<u8> RBytes(std::size_t off, std::size_t n) const;

    i32 Result() const { return RI32(rec::kResult); }
    i32 ReturnCode() const { return RI32(rec::kReturnCode); }
    u32 ReplyLength() const { return R32(rec::kLength); }

    std::vector<u8>& Record() { return rec_; }
    const std::vector<u8>& Record() const { return rec_; }

private:
    std::vector<u8> rec_;
};

// The current machine's ucbInKernel.
u8* EXC_TestInKernel();
