// Steps of the connection table shared with the sweeps over it.
#pragma once

#include "../include/EXC_Types.h"

struct EXC_ConnectionTable;
struct EXC_ConnectionRecord;

// What an unlinked record gives back besides its links, ephemeral port and
// chain.
constexpr u32 EXC_CT_GIVE_HALF_OPEN = 0x1;
constexpr u32 EXC_CT_GIVE_AFFINITY = 0x2;    // release the client's affinity record
constexpr u32 EXC_CT_FORGET_AFFINITY = 0x4;  // drop the debt without a release
constexpr u32 EXC_CT_GIVE_ALL = EXC_CT_GIVE_HALF_OPEN | EXC_CT_GIVE_AFFINITY;

// The one way out of the table: unlinks the record, cuts its partner's link
// to it, gives back its ephemeral port, its chain and what ulGive names,
// and returns its element. The caller holds lockConnectionTable (and
// lockExecutor). false when the record is in no bucket; nothing is touched
// then.
bool EXC_CTUnlinkRecord(EXC_ConnectionTable* pct, EXC_ConnectionRecord* pcr, u32 ulGive);

// The release a removed record of a server makes: one connection complete,
// its count leaves the state it is in.
void EXC_CTCounterRelease(const EXC_ConnectionRecord* pcr);
