// Rules of a port: what a new connection must satisfy to be served from the
// rule's two server sets, kept in priority order on the port.
#pragma once

#include <cstddef>

#include "EXC_ModelTypes.h"

// Rule settings record: byte offsets within the command payload. Host order
// except the port number. A nonzero flag byte asks for its field; it is
// cleared when the field is applied and stays set when the field is refused.
constexpr std::size_t EXC_RSET_CLUSTER_KEY = 0x00;      // u32
constexpr std::size_t EXC_RSET_PORT = 0x04;             // u16, network order
constexpr std::size_t EXC_RSET_NAME = 0x06;             // 21 bytes
constexpr std::size_t EXC_RSET_TYPE = 0x1b;             // u8
constexpr std::size_t EXC_RSET_BEGIN_RANGE = 0x1c;      // u32
constexpr std::size_t EXC_RSET_END_RANGE = 0x20;        // u32
constexpr std::size_t EXC_RSET_SCOPE = 0x24;            // u32
constexpr std::size_t EXC_RSET_AFFINITY_KIND = 0x28;    // u32
constexpr std::size_t EXC_RSET_STICKY_TIME = 0x2c;      // 8 bytes, low word applied
constexpr std::size_t EXC_RSET_PRIORITY = 0x34;         // i32
constexpr std::size_t EXC_RSET_BANDWIDTH_SCOPE = 0x38;  // u32
constexpr std::size_t EXC_RSET_USER_VALUE = 0x3c;       // u32
constexpr std::size_t EXC_RSET_PATTERN = 0x40;          // 100 bytes
constexpr std::size_t EXC_RSET_TOS_ZERO = 0xa4;         // u8
constexpr std::size_t EXC_RSET_TOS_ONE = 0xa5;          // u8
constexpr std::size_t EXC_RSET_NUM_SERVERS = 0xb4;      // u32, set 0, get only
constexpr std::size_t EXC_RSET_COOKIE_NAME = 0xb8;      // 100 bytes
constexpr std::size_t EXC_RSET_HASH_ID = 0x11c;         // 33 bytes, applied on every update
constexpr std::size_t EXC_RSET_SIZE = EXC_RSET_HASH_ID + EXC_HASH_ID_SIZE;

// Set flags.
constexpr std::size_t EXC_RSET_F_TYPE = 0xa6;
constexpr std::size_t EXC_RSET_F_BEGIN_RANGE = 0xa7;
constexpr std::size_t EXC_RSET_F_END_RANGE = 0xa8;
constexpr std::size_t EXC_RSET_F_PRIORITY = 0xa9;
constexpr std::size_t EXC_RSET_F_USER_VALUE = 0xaa;
constexpr std::size_t EXC_RSET_F_PATTERN = 0xab;
constexpr std::size_t EXC_RSET_F_TOS = 0xac;
constexpr std::size_t EXC_RSET_F_BANDWIDTH_SCOPE = 0xad;
constexpr std::size_t EXC_RSET_F_SCOPE = 0xae;
constexpr std::size_t EXC_RSET_F_AFFINITY_KIND = 0xaf;
constexpr std::size_t EXC_RSET_F_STICKY_TIME = 0xb0;
constexpr std::size_t EXC_RSET_F_COOKIE_NAME = 0xb1;

// Codes of the rule unit.
constexpr int EXC_R_PATTERN_REFUSED = -70;

// All of these run under lockExecutor, held by the caller; none takes a lock.

// pszName: up to 21 bytes, not necessarily terminated.
int EXC_RInit(EXC_Rule* prule, EXC_Port* pport, const char* pszName, i32 iPriority, u32 ulId);
// Applies the flagged fields of the settings record; 0 or -70.
int EXC_RUpdateRule(EXC_Rule* prule, u8* pucSettings);
// Fills the reported fields of a settings record from the rule (get rule).
void EXC_RGetRuleSettings(const EXC_Rule* prule, u8* pucSettings);
// Links a server of the rule's port into set 1 (index 1) or set 0 (any
// other index); 0, -11, -49 or -51. *ppsl is null on failure.
[[nodiscard]] int EXC_RUseServer(EXC_Rule* prule, u32 ulServerIdKey, u8 ucSetIndex, EXC_ServerLink** ppsl);
// Unlinks it from set 1 (index 1) or set 0; 0 or -48.
int EXC_RDropServer(EXC_Rule* prule, u8 ucSetIndex, EXC_Server* pserver);
// Look the server up in set 0 and change nothing: the port's recompute of
// the figures refreshes the sets.
int EXC_RMarkServerDown(EXC_Rule* prule, EXC_Server* pserver);
int EXC_RMarkServerUp(EXC_Rule* prule, EXC_Server* pserver);
// Releases the pattern tree and both sets; the element stays the caller's.
int EXC_RDelete(EXC_Rule* prule);
// Rate pass over set 0's servers, before the servers clear their counts.
void EXC_RCalculateBPS(int iLevel, EXC_Rule* prule, u32 ulSeconds);
