// The command families behind the processor, and the registry through
// which it finds a command, its locks and whether it tops up the pools.
#pragma once

#include <cstddef>
#include <span>

#include "../include/EXC_Bytes.h"
#include "../include/EXC_Types.h"
#include "EXC_UserInput.h"

struct EXC_Cluster;
struct EXC_Port;
struct EXC_Server;
struct EXC_Rule;

// The locks the processor takes around a command. A command that locks
// differently (a lock around one step only, per bucket, by sub-code) is
// registered with EXC_UIL_NONE and takes its locks itself.
enum EXC_UILocks : u8 {
    EXC_UIL_NONE = 0,
    EXC_UIL_EXEC,       // lockExecutor
    EXC_UIL_CMD,        // lockCommand alone: the model's deletes take lockExecutor
    EXC_UIL_CMD_EXEC,   // lockCommand, then lockExecutor
    EXC_UIL_LOG,        // lockLog alone
};

// A command runs on the whole record (offsets from its start) and returns
// its result.
using EXC_UICommandFn = int (*)(u8* pucRecord);

struct EXC_UICommandDef {
    i32 iCode;
    EXC_UICommandFn pfn;
    EXC_UILocks eLocks;
    bool bTopUp;  // creates model objects or links: grow the model pools first
};

// The families built so far. A code found in none of them answers -10.
std::span<const EXC_UICommandDef> EXC_UIExecutorCommands();
std::span<const EXC_UICommandDef> EXC_UIClusterCommands();
std::span<const EXC_UICommandDef> EXC_UIPortCommands();
std::span<const EXC_UICommandDef> EXC_UIServerCommands();
std::span<const EXC_UICommandDef> EXC_UIRuleCommands();
std::span<const EXC_UICommandDef> EXC_UILogCommands();

// The registered entry of a code, or null.
const EXC_UICommandDef* EXC_UIFindCommand(i32 iCode);

// Shared payload conventions: the cluster and port selector.
constexpr std::size_t EXC_UCB_SEL_CLUSTER_KEY = 0x10;  // u32
constexpr std::size_t EXC_UCB_SEL_PORT = 0x14;         // u16, network order
constexpr std::size_t EXC_UCB_SEL_RULE_NAME = 0x16;    // 21 bytes

// Server list entries after the selector: the server commands' batches and
// lists and the rule's server list share them.
constexpr std::size_t EXC_UCB_SL_COUNT = 0x2C;
constexpr std::size_t EXC_UCB_SL_ENTRIES = 0x30;
constexpr std::size_t EXC_UCB_SL_SIZE = 88;
constexpr u32 EXC_UCB_SL_MAX = (EXC_UCB_SIZE - EXC_UCB_SL_ENTRIES) / EXC_UCB_SL_SIZE;
static_assert(EXC_UCB_SL_MAX == 726);
constexpr std::size_t EXC_UCB_SL_KEY = 0x00;
constexpr std::size_t EXC_UCB_SL_NAME = 0x08;  // char[76]
constexpr std::size_t EXC_UCB_SL_RESULT = 0x54;

// Cluster by key without fall-back (-5), then the port by number with the
// fall-back to port 0 (-1).
[[nodiscard]] int EXC_UIFindPort(u8* pucRecord, std::size_t ulKeyOffset, std::size_t ulPortOffset,
                                 EXC_Port** ppport);

// Replies carry 32-bit times in 64 bits: sign-extended, or with a zero
// high word.
inline void EXC_UIStTimeSigned(u8* p, std::size_t off, u32 ul) {
    EXC_St64(p, off, static_cast<u64>(static_cast<i64>(static_cast<i32>(ul))));
}
inline void EXC_UIStTimeUnsigned(u8* p, std::size_t off, u32 ul) { EXC_St64(p, off, ul); }

// Copies a fixed text field into the record: at most ulFieldSize bytes up
// to its first zero, then one terminating zero (the destination has room).
void EXC_UICopyNameOut(u8* pucDst, const char* pszField, std::size_t ulFieldSize);

// Wire code of the forwarding method, as the port get and status report it;
// false when the method has none (the field is then not written).
bool EXC_UIMethodCode(const EXC_Port* pport, u16* pusCode);
