// Log commands: read a window of the ring, read its newest bytes, clear
// it. They run under lockLog alone and write no message while they hold it.
#include <algorithm>
#include <cstring>

#include "../runtime/EXC_RuntimeState.h"
#include "EXC_Commands.h"

namespace {

constexpr std::size_t kData = 0x10;
constexpr std::size_t kWanted = 0x18;  // u32
constexpr std::size_t kOffset = 0x1C;  // u32, command 35 only
constexpr u32 kMaxCopy = 63984;

// A ring that is gone (teardown) reads as empty.
u32 prv_RingSize(const EXC_LogBuffer* plog) {
    if (plog == nullptr || plog->pucRing == nullptr) return 0;
    return std::min(plog->ulSize, EXC_LOG_RING_SIZE);
}

int prv_ReadLog(u8* puc) {
    EXC_St32(puc, EXC_UCB_LENGTH, static_cast<u32>(EXC_UCB_SIZE));
    const EXC_LogBuffer* plog = plogTheVXLog;
    const u32 ulSize = prv_RingSize(plog);
    if (ulSize == 0) return 0;
    const u32 n = std::min({EXC_Ld32(puc, kWanted), kMaxCopy, ulSize});
    u32 ulOffset = EXC_Ld32(puc, kOffset);
    if (ulOffset > ulSize) ulOffset = 0;
    // A window running past the end is moved back to end there.
    if (n + ulOffset > ulSize) ulOffset = ulSize - n;
    std::memcpy(puc + kData, plog->pucRing + ulOffset, n);
    return 0;
}

int prv_ReadLogTail(u8* puc) {
    const EXC_LogBuffer* plog = plogTheVXLog;
    const u32 ulSize = prv_RingSize(plog);
    if (ulSize == 0) return 0;
    const u32 n = std::min({EXC_Ld32(puc, kWanted), kMaxCopy, ulSize});
    const u32 ulEnd = std::min(plog->ulOffset, ulSize);
    const u8* pucRing = plog->pucRing;
    if (plog->bWrapped == 0 || n <= ulEnd) {
        // Before the ring wraps, nothing lies beyond what was written.
        const u32 ulCopy = std::min(n, ulEnd);
        std::memcpy(puc + kData, pucRing + (ulEnd - ulCopy), ulCopy);
    } else {
        // The older part lies at the end of the ring, the newer at its start.
        const u32 ulOlder = n - ulEnd;
        std::memcpy(puc + kData, pucRing + (ulSize - ulOlder), ulOlder);
        std::memcpy(puc + kData + ulOlder, pucRing, ulEnd);
    }
    return 0;
}

int prv_ClearLog(u8*) {
    EXC_LogBuffer* plog = plogTheVXLog;
    if (plog == nullptr) return 0;
    plog->ulSequence = 0;
    plog->ulSize = EXC_LOG_RING_SIZE;
    plog->ulOffset = 0;
    plog->bWrapped = 0;
    if (plog->pucRing != nullptr) std::memset(plog->pucRing, 0, EXC_LOG_RING_SIZE);
    return 0;
}

constexpr EXC_UICommandDef kCommands[] = {
    {EXC_COMMAND_ReadLog, prv_ReadLog, EXC_UIL_LOG, false},
    {EXC_COMMAND_ReadLogTail, prv_ReadLogTail, EXC_UIL_LOG, false},
    {EXC_COMMAND_ClearLog, prv_ClearLog, EXC_UIL_LOG, false},
};

}  // namespace

std::span<const EXC_UICommandDef> EXC_UILogCommands() { return kCommands; }
