// The HA state machine record, embedded twice in the executor.
#pragma once

#include "EXC_Atomic.h"
#include "EXC_Types.h"

// Holds the complete state of one HA state machine: HaFsm gathers the timers, role and state
// settings, heartbeat peers, reach targets, a send buffer and counters in one record that points
// back to its executor. The settings and lists have sizes pinned by asserts, so a changed field
// type or order that alters the padding stops the build. Mode, address, state and substate are
// relaxed atomics; the remaining fields are plain and need outside serialisation.
struct EXC_Executor;

constexpr u32 EXC_VXR_FSM_ADDR_PRI_V6 = 0xFFFFFFFFu;
constexpr u32 EXC_VXR_FSM_ADDR_BKP_V6 = 0;

enum HaState : u8 { VX_IDLE = 0, VX_LISTEN = 1, VX_ACTIVE = 2, VX_STANDBY = 3, VX_PREEMPT = 4, VX_ELECT = 5 };
enum HaSubstate : u8 { VX_NOT_SYNCHRONIZED = 0, VX_SYNCHRONIZED = 1, VX_SYNC_IN = 2, VX_SYNC_OUT = 3 };
enum HaRole : u8 { PRIMARY = 0, BACKUP = 1 };
enum HaStrategy : u8 { AUTO = 0, MANUAL = 1 };
constexpr u32 HA_MODE_SINGLE = 1;
constexpr u32 HA_MODE_MUTUAL = 2;
constexpr u16 EXC_HA_PORT_DEFAULT = 31415;
constexpr int HA_NUM_TIMERS = 7;
constexpr int HA_MAX_LIST = 32;
constexpr u32 HA_SEND_BUFFER_SIZE = 4000;

// The period counts half-second ticks, so a val of 4 stands for two seconds.
struct HaTimer {
    u32 state;  // 0 IDLE, 1 ACTIVE
    u32 val;    // period in half-second ticks
    u32 cur;
    u32 event;
};

// Byte layout fixed: the backup-status reply copies it out as one block.
struct HaSettings {
    u8 role;
    u8 reserved1;
    u8 strat;
    EXC_Relaxed<u8> state;     // read by the packet path without a lock
    EXC_Relaxed<u8> substate;  // likewise
    u8 reserved2;
    u16 port;  // host order
};
// This also proves that the relaxed wrapper adds nothing to a u8: six single bytes plus the
// two-byte port make 8.
static_assert(sizeof(HaSettings) == 8);

struct HaHeartbeat {
    u32 laddr;
    u32 raddr;
    u8 paddr[6];
    u8 stat;
    u8 reserved;
    u32 ulBeatsMissed;
};
static_assert(sizeof(HaHeartbeat) == 20);

struct HaHeartbeatList {
    u16 count;
    u8 peer;
    u8 reserved;
    HaHeartbeat hb[HA_MAX_LIST];
};
// Four leading bytes plus 32 entries of 20 bytes give 644, so changing HA_MAX_LIST changes this
// size too.
static_assert(sizeof(HaHeartbeatList) == 644);

struct HaReachTarget {
    u32 addr;
    u32 mask;
    u8 Type;
    u8 MyStat;
    u8 RemStat;
    u8 reserved;
    u32 Time;
    u32 RTime;
};
static_assert(sizeof(HaReachTarget) == 20);

struct HaReachList {
    u16 count;
    u16 reserved;
    HaReachTarget rt[HA_MAX_LIST];
};
static_assert(sizeof(HaReachList) == 644);

struct HaFsmDebug {
    u32 ulCntRcv, ulCntSnd, ulCntSndMisc, ulCntSndDbSyncRsp, ulCntSndDbReach, ulCntSndDbUpd, ulCntGratArp,
        ulCntNoCRKeepAlive, ulCntNoCRBreak, ulCntNoServerInCR, ulCntStateChanges, ulCntSubStateChanges, ulTimer2,
        ulArg13, ulArg14, ulArg15;
};

struct HaFsm {
    EXC_Executor* pExecutor;
    EXC_Relaxed<u32> mode;
    EXC_Relaxed<u32> addr;  // network order
    HaTimer timers[HA_NUM_TIMERS];
    HaSettings settings;
    HaHeartbeatList hbl;
    HaReachList rl;
    i32 ha_qh;
    i32 re_qh;
    u32 sync_counter;
    u8 aucSendBuffer[HA_SEND_BUFFER_SIZE];
    u8 previous_state;
    HaFsmDebug dbg;
};
