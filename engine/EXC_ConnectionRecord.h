// Connection records: one half of a TCP connection the engine forwards, the
// counter moves records make, and the HA records they queue.
#pragma once

#include "../include/EXC_ConnectionRecordTypes.h"
#include "EXC_ConnectionTable.h"

struct HaFsm;
struct IPDP;

// Names as dumps and logs print them; any value outside the table gives "?".
const char* EXC_CRStateName(u32 ulState);
const char* EXC_CROperationName(u32 ulOperation);

// Identity, times (now), no links, zero counters and flags, CLOSD. Leaves
// lSeqDiff, ulGetSeq and usRequestRetries alone; the pool zeroes elements.
int EXC_CRInit(EXC_ConnectionRecord* pcr, u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort,
               u16 usClientPort);

// Has the connection counted this half? A client half starts in LISTN and
// is counted when it leaves it, a server half starts in CLOSD and is
// counted when its client half counts it (it leaves CLOSD then); operator
// records and records without server never are. Only a counted half is
// completed and released when it goes.
bool EXC_CRIsCounted(const EXC_ConnectionRecord* pcr);

// The record's machine: the owner of its server's cluster
// (EXC_getOwnerFsm), or null; null too for a record without server.
HaFsm* EXC_CRGetFsm(const EXC_ConnectionRecord* pcr);
// As EXC_CRGetFsm, but fsmPri when no machine owns the cluster. The record
// must have a server.
HaFsm* EXC_CRGetFsmForPcr(const EXC_ConnectionRecord* pcr);

// Half-open counts: through the server when the record has one (server and
// its port), else through the port. A record holds at most one count;
// clearing gives back exactly what was taken, and nothing when none is
// held, so every path that ends a half-open record may call it. The count
// goes back where it was taken, whatever port the caller knows now.
void EXC_CRIncrementHalfOpen(EXC_ConnectionRecord* pcr, EXC_Port* pport);
void EXC_CRClearHalfOpen(EXC_ConnectionRecord* pcr);

// Gives the record EXC_CRF_AFFINITY: the connection now owes the client's
// affinity record one release.
void EXC_CRSetAffinity(EXC_ConnectionRecord* pcr);
// The one release of the connection's affinity: through the client half
// (pcr itself, or its partner for a server half), with the client half's
// clientAddr and its server's first listener. Nothing when nothing is owed.
// Takes lockAffinity (inside the affinity table).
void EXC_CRReleaseAffinity(EXC_ConnectionRecord* pcr);

// Adds the record's client to an attacking-address report (command record
// bytes); entries start at EXC_AAR_OFF_ENTRIES and none begins at or after
// ulEntriesEnd. Returns the new entry count.
u32 EXC_CRinsertInAAR(const EXC_ConnectionRecord* pcr, u8* pucReport, u32 ulEntries, u32 ulEntriesEnd);

void EXC_CRLogDebug(const EXC_ConnectionRecord* pcr, int iLevel);
// 0, or -1 (each finding logged at level 1 with the text) when the record
// or its partner is not where its hash says, or both share a bucket index.
int EXC_CRValidateContents(const char* pszText, const EXC_ConnectionRecord* pcr);
