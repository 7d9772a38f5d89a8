#include "EXC_CommandBuilder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "../../../control/EXC_ControlState.h"
#include "../../../include/EXC_Bytes.h"
#include "../../../platform/kernel/capability.h"

namespace {
constexpr int kBadRecordLength = -32;
}  // namespace

u8* EXC_TestInKernel() { return ucbInKernel.auc; }

int EXC_TestDeviceIoctl(std::vector<u8>& record) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    if (record.size() < EXC_UCB_HEADER_SIZE) return -EFAULT;
    u8* puc = ucbInKernel.auc;
    // The header first, then as many bytes as it says, header included.
    std::memcpy(puc, record.data(), EXC_UCB_HEADER_SIZE);
    const u32 ulRequest = EXC_Ld32(puc, EXC_UCB_LENGTH);
    if (ulRequest == 0 || ulRequest > EXC_UCB_SIZE) return kBadRecordLength;
    if (ulRequest > record.size()) return -EFAULT;
    std::memcpy(puc, record.data(), ulRequest);
    // No command may read what an earlier caller left; the header is the
    // request's own.
    const std::size_t ulFrom = ulRequest > EXC_UCB_HEADER_SIZE ? ulRequest : EXC_UCB_HEADER_SIZE;
    std::memset(puc + ulFrom, 0, EXC_UCB_SIZE - ulFrom);

    const int iRc = EXC_UserInput(&ucbInKernel);

    u32 ulReply = EXC_Ld32(puc, EXC_UCB_LENGTH);
    if (ulReply > ulRequest) {
        ulReply = ulRequest;
        EXC_St32(puc, EXC_UCB_LENGTH, ulReply);
    }
    std::memcpy(record.data(), puc, ulReply);
    return iRc;
}

int EXC_Command::Run() { return EXC_TestDeviceIoctl(Record()); }

int EXC_Command::RunDirect() {
    const std::size_t n = std::min(Record().size(), sizeof ucbInKernel.auc);
    std::memcpy(ucbInKernel.auc, Record().data(), n);
    const int iRc = EXC_UserInput(&ucbInKernel);
    std::memcpy(Record().data(), ucbInKernel.auc, n);
    return iRc;
}
