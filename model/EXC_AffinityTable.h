// Affinity tables: 256 buckets of records binding a masked client address
// or an SSL session id to a server.
#pragma once

#include "EXC_ModelTypes.h"

constexpr int EXC_AT_OK = 0;
constexpr int EXC_AT_BAD_ARGUMENT = -1;   // null table or block, or wrong key kind
constexpr int EXC_AT_NO_RECORD = -26;
constexpr int EXC_AT_NO_MEMORY = -27;
constexpr int EXC_AT_RECORD_EXISTS = -28;

// Bucket of a masked client address / of a session id.
u32 EXC_ATClientHash(u32 ulMaskedClient);
u32 EXC_ATSessionHash(const EXC_SSLSessionId* pid);

// 0, -1 (null table or port) or -27 (no bucket block). No lock (the
// block comes from the reserve, which takes lockPate).
int EXC_ATInit(EXC_AffinityTable* pat, EXC_Port* pport);

// Caller holds lockAffinity. ulServerAddr 0 matches any server; pSessionId
// is null for the client kind. 0 found, -1, -26.
int EXC_ATSelectRecord(EXC_AffinityTable* pat, u32 ulClient, u32 ulServerAddr, EXC_AffinityRecord** ppar,
                       int* piATHashTableIndex, EXC_SSLSessionId* pSessionId);
// Caller holds lockAffinity. The SSL holder passes to the record on
// success only. 0, -1, -27, -28.
int EXC_ATInsertRecord(EXC_AffinityTable* pat, u32 ulClient, EXC_Server* pserver, EXC_AffinityRecord** ppar,
                       int* piATHashTableIndex, EXC_SSLSessionId* pSessionId);

// The following take lockAffinity themselves; never call them with it held.
// One user of the client's record goes away; the record ages from now when
// it was the last.
void EXC_ATDisconnectClient(EXC_AffinityTable* pat, u32 ulClient, u32 ulServerAddr);
// Operator delete of a client record; the out record is cleared (the
// removed element is already back in its pool). 0, -1, -26.
int EXC_ATDeleteSDARecord(EXC_AffinityTable* pat, u32 ulClient, EXC_AffinityRecord** ppar, int* piATHashTableIndex);
// Drops every record of the server (the lock is taken per bucket).
void EXC_ATRemoveServer(EXC_AffinityTable* pat, EXC_Server* pserver);
// Drops every record; the table stays usable.
void EXC_ATDeallocateHashtableContents(EXC_AffinityTable* pat);

// Caller holds lockAffinity. Ages records out. 0 or -1.
int EXC_ATGarbageCollect(EXC_AffinityTable* pat);

// Empties the table and gives its bucket block back; must be initialised
// again before any use. Takes lockAffinity for the emptying.
void EXC_ATDelete(EXC_AffinityTable* pat);

// Dumps at level 5; the caller's lock.
void EXC_ATLogDebug(EXC_AffinityTable* pat);
void EXC_ARLogDebug(EXC_AffinityRecord* par);
