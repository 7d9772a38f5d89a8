// Steps on connection records that the engine's units share: counter moves,
// HA records, statistics. Not for the layers above the engine.
#pragma once

#include "../include/EXC_Types.h"

struct EXC_ConnectionRecord;
struct EXC_Server;
struct HaFsm;
struct IPDP;

// Counter moves of a connection. The caller holds lockExecutor.
// Counters never fall below 0: each release falls back to its neighbour.
void EXC_CRCountConnection(EXC_Server* pserver);
void EXC_CRReleaseOpen(EXC_Server* pserver);
void EXC_CRReleaseClosing(EXC_Server* pserver);
void EXC_CRMoveToClosing(EXC_Server* pserver);
// EXC_CRReleaseOpen for states 0-4, EXC_CRReleaseClosing above.
void EXC_CRReleaseByState(EXC_Server* pserver, u32 ulState);

// Queues one HaDbRecord of kind ucCmd (HA_REC_*) for the partner: only
// while the machine is active and not unsynchronised, for a record with a
// server on a port that does not route by content, and never for operator
// records. HA_REC_ADD_NAT takes its NAT part from pcrPartner (or, when
// null, the record's own partner). Takes lockHaQueue around the slot.
// 0 when queued, -1 when not.
int EXC_CRQueueHaRecord(HaFsm* pfsm, u8 ucCmd, const EXC_ConnectionRecord* pcr,
                        const EXC_ConnectionRecord* pcrPartner = nullptr);

// Gives back the packets a record holds: its buffered chain and the saved
// copy of its request. The caller holds lockExecutor.
void EXC_CRFreeBuffers(EXC_ConnectionRecord* pcr);

// Counts one packet into the table's statistics. Not wired into any path.
void EXC_CRStateStats(const EXC_ConnectionRecord* pcr, const IPDP* pipdp);
