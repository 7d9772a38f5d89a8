// The connection table: every connection record of the engine, hashed into
// 16384 buckets, with the bulk removals and the half-open purge.
#pragma once

#include <cstddef>

#include "../include/EXC_MemoryPoolTypes.h"
#include "../include/EXC_Types.h"
#include "../runtime/EXC_Hash.h"
#include "EXC_ConnectionRemoval.h"

struct EXC_Executor;
struct EXC_ConnectionRecord;
struct EXC_Server;
struct EXC_Port;

constexpr int EXC_CT_STATS_ROWS = 8;     // CLOSD..TIMWT, then every other state
constexpr int EXC_CT_STATS_COLUMNS = 9;  // the eight events, then any other value

// Packet counts by record state (rows) and TCP event (columns).
struct CTStateStats {
    u32 aulCount[EXC_CT_STATS_ROWS][EXC_CT_STATS_COLUMNS];
};

struct EXC_ConnectionTable {
    EXC_Executor* pexecutor;
    u32 ulLastSweepTime;  // seconds
    // Each bucket is a doubly linked list through the element headers; the
    // head's pmpePrev is null.
    EXC_MemoryPoolElement* apmpeBucket[EXC_CT_HASH_BUCKETS];
    CTStateStats ssClientCRs;
    CTStateStats ssServerCRs;
};

// Insertion codes; callers turn either into EXC_INSERT_FAILED.
constexpr int EXC_CT_DUPLICATE = -22;
constexpr int EXC_CT_NO_ELEMENT = -21;

// Command 68 (attacking-address report): offsets from the start of the
// command record. Values in host order unless marked.
constexpr std::size_t EXC_AAR_OFF_CLUSTER_ADDR = 16;  // in, u32 network order
constexpr std::size_t EXC_AAR_OFF_CLUSTER_PORT = 20;  // in, u16 network order
constexpr std::size_t EXC_AAR_OFF_NUM_ENTRIES = 24;   // out
constexpr std::size_t EXC_AAR_OFF_MEAN_AGE = 28;      // out, seconds
constexpr std::size_t EXC_AAR_OFF_ZERO = 32;          // out, always 0
constexpr std::size_t EXC_AAR_OFF_NUM_RECORDS = 36;   // out, half-open records found
constexpr std::size_t EXC_AAR_OFF_ENTRIES = 40;
constexpr std::size_t EXC_AAR_ENTRY_SIZE = 8;         // u32 client (network order), u32 count
constexpr std::size_t EXC_AAR_ENTRY_OFF_CLIENT = 0;
constexpr std::size_t EXC_AAR_ENTRY_OFF_COUNT = 4;
constexpr std::size_t EXC_AAR_ENTRIES_END = 64008;    // no entry begins here or later
constexpr u32 EXC_AAR_MAX_ENTRIES = (EXC_AAR_ENTRIES_END - EXC_AAR_OFF_ENTRIES) / EXC_AAR_ENTRY_SIZE;  // 7996

// Empties the buckets, zeroes the statistics and stamps the sweep time.
int EXC_CTInit(EXC_ConnectionTable* pct, EXC_Executor* pe);

// Does the record answer the probe? The client port of a probe on the FTP
// control port may be 0 and then matches any control record of the client.
bool EXC_CTMatches(const EXC_ConnectionRecord* pcr, u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort,
                   u16 usClientPort);
// First matching record of the probe's bucket, or null. The caller holds
// lockConnectionTable. A caller that has hashed the probe already walks its
// bucket with EXC_CTLookupAt (EXC_ConnectionLookup.h).
EXC_ConnectionRecord* EXC_CTLookup(EXC_ConnectionTable* pct, u32 ulClusterAddr, u32 ulClientAddr,
                                   u16 usClusterPort, u16 usClientPort);

// Pushes an element at the head of bucket iHTI (also for records that
// commands and the HA partner plant themselves). The caller holds
// lockConnectionTable and has set the record's pmpe and iHTI.
void EXC_CTLinkRecord(EXC_ConnectionTable* pct, EXC_MemoryPoolElement* pmpe, int iHTI);

// Takes lockConnectionTable itself. rpcrOut must be null on entry; on
// success it names the new record (initialised, in CLOSD). The At form
// takes the key's bucket from a caller that has hashed the key already, so
// that a packet's key is hashed once for its lookup and its insert.
[[nodiscard]] int EXC_CTINSERTRECORD(u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort,
                                     EXC_ConnectionRecord*& rpcrOut);
[[nodiscard]] int EXC_CTInsertRecordAt(int iHTI, u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort,
                                       u16 usClientPort, EXC_ConnectionRecord*& rpcrOut);

// Deletes one record; the caller holds lockConnectionTable (and
// lockExecutor). What the record still holds goes back with it: its
// ephemeral port, its buffered chain, a half-open count it took, and the
// client's affinity while a client half still owes it. The partner keeps
// its record, losing its link only when the link names this one. A record
// outside the table (iHTI -1, or missing from its bucket) is left alone and
// so is rpcr; otherwise rpcr is cleared.
void EXC_CTDeleteRecord(EXC_ConnectionTable* pct, EXC_ConnectionRecord*& rpcr);

// Deletes the record's partner when the partner's link names the record
// back (a replaced half is left alone), and clears the record's link. With
// bComplete a counted partner is completed and released by its state first.
// The caller holds lockConnectionTable (and lockExecutor).
void EXC_CTDeletePartner(EXC_ConnectionTable* pct, EXC_ConnectionRecord* pcr, bool bComplete);

// SYN-flood purge: every half-open client record of the record's cluster
// address and port goes (the record itself included when half-open), with
// its NAT half; operator records stay. Counted halves are completed and
// released, the given record as counted by the guard that calls this.
// Takes lockConnectionTable per bucket; the caller holds lockExecutor.
// Returns the number of connections deleted (server halves not counted).
int EXC_CTDeleteHalfOpenConns(EXC_ConnectionTable* pct, EXC_ConnectionRecord* pcr);

// Command 68: reads the cluster address and port from the command record
// and writes the report behind them. Takes lockConnectionTable per bucket.
int EXC_CTdoAttackingAddrReport(EXC_ConnectionTable* pct, u8* pucCommandRecord);

void EXC_CTLogStateStats(const char* pszTitle, const CTStateStats* pss, int iLevel);
