#include "EXC_CommandBuilder.h"

#include <algorithm>
#include <cstring>

#include "../../../control/EXC_ControlState.h"
#include "../../../include/EXC_Bytes.h"
#include "../../../platform/kernel/netsim.h"
#include "../../../platform/linux/EXC_ControlDevice.h"

u8* EXC_TestInKernel() { return ucbInKernel.auc; }

int EXC_ControllerIoctl(kern::Machine& m, std::vector<u8>& record, unsigned int uRequest) {
    file* filp = nullptr;
    if (const int rc = kern::OpenDevice(m, EXC_DEVICE_NAME, &filp); rc != 0) return rc;
    kern::UserBuffer user(m, record.size());
    std::memcpy(user.Bytes().data(), record.data(), record.size());
    const int rc = kern::Ioctl(filp, uRequest, user.Addr());
    std::memcpy(record.data(), user.Bytes().data(), record.size());
    kern::CloseDevice(filp);
    return rc;
}

// The record is laid out from its own table, the device's part above from
// the module's constants: a disagreement shows in the tests.
EXC_Command::EXC_Command(i32 iCode, u32 ulLength) : rec_(rec::kRecordSize, 0) {
    Code(iCode);
    Length(ulLength);
}

EXC_Command& EXC_Command::Code(i32 v) { return I32(rec::kCommand, v); }
EXC_Command& EXC_Command::Length(u32 v) { return U32(rec::kLength, v); }
EXC_Command& EXC_Command::U8(std::size_t off, u8 v) {
    EXC_St8(rec_.data(), off, v);
    return *this;
}
EXC_Command& EXC_Command::U16(std::size_t off, u16 v) {
    EXC_St16(rec_.data(), off, v);
    return *this;
}
EXC_Command& EXC_Command::U32(std::size_t off, u32 v) {
    EXC_St32(rec_.data(), off, v);
    return *this;
}
EXC_Command& EXC_Command::U64(std::size_t off, u64 v) {
    EXC_St64(rec_.data(), off, v);
    return *this;
}
EXC_Command& EXC_Command::Port(std::size_t off, u16 usHost) { return U16(off, EXC_htons(usHost)); }
EXC_Command& EXC_Command::Text(std::size_t off, std::string_view s) {
    std::memcpy(rec_.data() + off, s.data(), s.size());
    return *this;
}
EXC_Command& EXC_Command::Bytes(std::size_t off, std::span<const u8> b) {
    std::memcpy(rec_.data() + off, b.data(), b.size());
    return *this;
}
EXC_Command& EXC_Command::Fill(std::size_t off, std::size_t n, u8 v) {
    std::memset(rec_.data() + off, v, n);
    return *this;
}

int EXC_Command::Run() { return EXC_ControllerIoctl(kern::CurrentOrDie("EXC_Command::Run"), rec_); }

int EXC_Command::RunDirect() {
    const std::size_t n = std::min(rec_.size(), sizeof ucbInKernel.auc);
    std::memcpy(ucbInKernel.auc, rec_.data(), n);
    const int iRc = EXC_UserInput(&ucbInKernel);
    std::memcpy(rec_.data(), ucbInKernel.auc, n);
    return iRc;
}

u8 EXC_Command::R8(std::size_t off) const { return EXC_Ld8(rec_.data(), off); }
u16 EXC_Command::R16(std::size_t off) const { return EXC_Ld16(rec_.data(), off); }
u32 EXC_Command::R32(std::size_t off) const { return EXC_Ld32(rec_.data(), off); }
u64 EXC_Command::R64(std::size_t off) const { return EXC_Ld64(rec_.data(), off); }
u16 EXC_Command::RPort(std::size_t off) const { return EXC_LdBe16(rec_.data(), off); }

std::string EXC_Command::RText(std::size_t off, std::size_t n) const {
    const char* p = reinterpret_cast<const char*>(rec_.data() + off);
    return std::string(p, strnlen(p, n));
}

std::vector<u8> EXC_Command::RBytes(std::size_t off, std::size_t n) const {
    return std::vector<u8>(rec_.begin() + static_cast<std::ptrdiff_t>(off),
                           rec_.begin() + static_cast<std::ptrdiff_t>(off + n));
}
