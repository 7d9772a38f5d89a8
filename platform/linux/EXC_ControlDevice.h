// The control device "ostvx": one command record per ioctl, copied into
// the module's one record, run, and copied back.
#pragma once

#include <cstddef>
#include <span>

#include "../../control/EXC_UserInput.h"
#include "../../include/EXC_Types.h"
#include "../kernel/fs.h"

constexpr const char* EXC_DEVICE_NAME = "ostvx";

// Results of the entry besides the command's own.
constexpr int EXC_DEV_NO_RECORD = -31;   // a null argument
constexpr int EXC_DEV_BAD_LENGTH = -32;  // a request length of 0 or past the record

// The interface-list reply of command 54, from the payload's start, host
// order: a u32 count, then entries of 36 bytes.
constexpr std::size_t EXC_IFL_COUNT = 0;
constexpr std::size_t EXC_IFL_ENTRIES = 4;
constexpr std::size_t EXC_IFL_ENTRY_SIZE = 36;
constexpr std::size_t EXC_IFL_MAX_ENTRIES = 100;
constexpr std::size_t EXC_IFL_SIZE = EXC_IFL_ENTRIES + EXC_IFL_MAX_ENTRIES * EXC_IFL_ENTRY_SIZE;
// An entry's fields.
constexpr std::size_t EXC_IFE_IP = 0;
constexpr std::size_t EXC_IFE_MASK = 4;
constexpr std::size_t EXC_IFE_NET = 8;
constexpr std::size_t EXC_IFE_BCST = 12;
constexpr std::size_t EXC_IFE_MAC = 16;
constexpr std::size_t EXC_IFE_NAME = 22;
constexpr std::size_t EXC_IFE_NAME_SIZE = 10;
constexpr std::size_t EXC_IFE_LOCALIP = 32;
static_assert(EXC_IFL_SIZE == 3604 && EXC_IFL_SIZE <= EXC_UCB_PAYLOAD_SIZE);

// The device's ioctl: the request number is not examined; ulArg is the
// caller's record. The command's result, or -EPERM without the
// network-administration capability, EXC_DEV_NO_RECORD, EXC_DEV_BAD_LENGTH,
// -EFAULT when a copy from or to the caller fails.
int ostvx_ioctl(inode* ino, file* filp, unsigned int uRequest, unsigned long ulArg);

// Fills the interface list into the payload: every IPv4 address of every
// device whose flags are not all clear, in the kernel's order, at most 100.
void getInterfaceList(std::span<u8, EXC_UCB_PAYLOAD_SIZE> payload);
