// Connection records: one half of a TCP connection the engine forwards, the
// counter moves records make, and the HA records they queue.
#pragma once

#include "../include/EXC_MemoryPoolTypes.h"
#include "../include/EXC_Packet.h"
#include "../include/EXC_Types.h"
#include "EXC_ConnectionTable.h"

struct EXC_Server;
struct EXC_Port;
struct HaFsm;
struct IPDP;

// tcpflgmsk bits; the byte travels unchanged in HA records.
constexpr u8 EXC_CRF_ACK_TO_SERVER = 0x01;
constexpr u8 EXC_CRF_CRLF_SEEN = 0x02;
constexpr u8 EXC_CRF_IDLE = 0x04;  // only ever with EXC_CRF_ADVISOR
constexpr u8 EXC_CRF_ADVISOR = 0x08;
constexpr u8 EXC_CRF_AFFINITY = 0x10;
constexpr u8 EXC_CRF_UDP = 0x20;
constexpr u8 EXC_CRF_KEEPALIVE = 0x40;
constexpr u8 EXC_CRF_SERVER_SIDE = 0x80;
constexpr u8 EXC_CRF_IDLE_OPERATOR = EXC_CRF_IDLE | EXC_CRF_ADVISOR;  // 0x0C

// TCP states; 0-3 half-open, 0-4 open, 5 and above closing. 7-10 are named
// but never entered.
enum EXC_TCPStates : u8 {
    CLOSD = 0,
    LISTN = 1,
    SNSNT = 2,
    SNRCV = 3,
    ESTBD = 4,
    LSTAK = 5,
    TIMWT = 6,
    CLSWT = 7,
    FNWT1 = 8,
    FNWT2 = 9,
    CLSNG = 10,
    ABORT = 11,
};
constexpr int EXC_TCP_STATE_COUNT = 12;

// Operations of the state table.
enum EXC_TCPOperations : u32 {
    EXC_TCPOP_SYNACK = 0,
    EXC_TCPOP_RCVDATA = 1,
    EXC_TCPOP_BGNPRXY = 2,
    EXC_TCPOP_PROXY = 3,
    EXC_TCPOP_ACK = 4,
    EXC_TCPOP_ACKFIN = 5,
    EXC_TCPOP_DISCARD = 6,
    EXC_TCPOP_DESTROY = 7,
    EXC_TCPOP_NOTHING = 8,
};
constexpr int EXC_TCP_OPERATION_COUNT = 9;

// Names as dumps and logs print them; any value outside the table gives "?".
const char* EXC_CRStateName(u32 ulState);
const char* EXC_CROperationName(u32 ulOperation);

constexpr bool EXC_CRIsHalfOpenState(u32 s) { return s <= SNRCV; }
constexpr bool EXC_CRIsOpenState(u32 s) { return s <= ESTBD; }

struct EXC_ConnectionRecord {
    u32 ulClusterAddr;  // network order; a server half: the return address
    u32 clientAddr;     // network order; a server half: the first listener
    u16 ulClusterPort;  // network order; a server half: the ephemeral port, unconverted
    u16 usClientPort;   // network order; a server half: the listener's usMapPort
    i32 iHTI;           // bucket index, -1 while in no bucket
    u32 ts;             // seconds, last packet
    u32 tib;            // seconds, last report to the HA partner
    u32 seq;            // host order, the client's last sequence number
    u32 ack;            // host order, the client's last acknowledgement
    // One field each, named by the side: a client half reads CLI_TO_VX and
    // VX_TO_CLI, a server half reaches them as VX_TO_SRV and SRV_TO_VX
    // through EXC_CRVxToSrv and EXC_CRSrvToVx.
    u32 CLI_TO_VX;
    u32 VX_TO_CLI;
    u8 tcpflgmsk;
    u8 ucPreviousTCPState;
    u8 ucCurrentTCPState;
    u8 ucDirection;
    u8 bSendACK;
    EXC_MemoryPoolElement* pmpe;
    EXC_Server* pserver;
    EXC_NetworkPacketStorage* pnpsBufData;  // owned by the record
    EXC_ConnectionRecord* pcrNAT;
    u8 bResetQueued;
    i32 lSeqDiff;
    u32 ulGetSeq;
    u16 usRequestRetries;
    u8 bNewRequest;

    // Bookkeeping of this engine, in no wire or command layout; set only
    // through the functions below.
    // A half-open count was taken and not yet given back.
    u8 bHalfOpenHeld;
    // The port counted when the count was taken without a server; null when
    // it went through the server.
    EXC_Port* pportHalfOpen;
    // The client's affinity record still counts this connection.
    u8 bAffinityOwed;
};

inline u32& EXC_CRVxToSrv(EXC_ConnectionRecord* pcr) { return pcr->CLI_TO_VX; }
inline u32& EXC_CRSrvToVx(EXC_ConnectionRecord* pcr) { return pcr->VX_TO_CLI; }

inline bool EXC_CRIsServerSide(const EXC_ConnectionRecord* pcr) {
    return static_cast<i8>(pcr->tcpflgmsk) < 0;
}

// An operator (advisor) record: the controller's, moving no counter.
inline bool EXC_CRIsAdvisor(const EXC_ConnectionRecord* pcr) { return (pcr->tcpflgmsk & EXC_CRF_ADVISOR) != 0; }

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
