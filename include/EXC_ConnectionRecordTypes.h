// The connection record: one half of a TCP connection the engine forwards.
// The engine owns the records; the model reads a record's flags, buffered
// chain and server while it parses a request, and HA applies the partner's.
#pragma once

#include <cstddef>

#include "EXC_MemoryPoolTypes.h"
#include "EXC_Packet.h"
#include "EXC_Types.h"

struct EXC_Server;
struct EXC_Port;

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

constexpr bool EXC_CRIsHalfOpenState(u32 s) { return s <= SNRCV; }
constexpr bool EXC_CRIsOpenState(u32 s) { return s <= ESTBD; }

// Laid out for the chain walk: a lookup compares the first twelve bytes,
// which share the element's first cache line with the chain link in the
// pool header and with what every packet of a connection reads and writes.
// The rest is the second line. The 0/1 flags are single bits and the bucket
// index takes 16 bits, so that record and header fill two lines (below).
struct EXC_ConnectionRecord {
    u32 ulClusterAddr;  // network order; a server half: the return address
    u32 clientAddr;     // network order; a server half: the first listener
    u16 ulClusterPort;  // network order; a server half: the ephemeral port, unconverted
    u16 usClientPort;   // network order; a server half: the listener's usMapPort
    u8 tcpflgmsk;
    u8 ucPreviousTCPState;
    u8 ucCurrentTCPState;
    u8 bNewRequest : 1;
    u8 ucDirection : 1;
    u8 bSendACK : 1;
    u8 bResetQueued : 1;
    // Bookkeeping of this engine, in no wire or command layout; set only
    // through the functions below. A half-open count was taken and not yet
    // given back; the client's affinity record still counts this connection.
    u8 bHalfOpenHeld : 1;
    u8 bAffinityOwed : 1;
    // A client half of a proxied connection: its buffered request is a
    // whole one, which the choice takes again while it finds no server.
    u8 bRequestComplete : 1;
    EXC_Server* pserver;
    EXC_ConnectionRecord* pcrNAT;
    u32 ts;   // seconds, last packet
    u32 seq;  // host order, the client's last sequence number

    u32 ack;  // host order, the client's last acknowledgement
    // One field each, named by the side: a client half reads CLI_TO_VX and
    // VX_TO_CLI, a server half reaches them as VX_TO_SRV and SRV_TO_VX
    // through EXC_CRVxToSrv and EXC_CRSrvToVx.
    u32 CLI_TO_VX;
    u32 VX_TO_CLI;
    u32 tib;  // seconds, last report to the HA partner
    i32 lSeqDiff;
    u32 ulGetSeq;
    EXC_MemoryPoolElement* pmpe;
    EXC_NetworkPacketStorage* pnpsBufData;  // owned by the record
    // Bookkeeping: the port counted when the half-open count was taken
    // without a server; null when it went through the server.
    EXC_Port* pportHalfOpen;
    i16 iHTI;  // bucket index, -1 while in no bucket
    u16 usRequestRetries;
    // A client half of a proxied connection: the copy of the request last
    // replayed, kept for resends, and the number it was replayed from.
    // Owned by the record, apart from the buffered chain.
    u32 ulSavedRequestSeq;
    EXC_NetworkPacketStorage* pnpsSavedRequest;
    // Room left in the element: one flag bit.
};

// A record's pool element: two cache lines, header included, and its
// elements start on a line (kmalloc gives blocks on a line), so that the
// first line holds the chain link and the key. A record may grow into the
// free bytes and bits above, no further.
constexpr std::size_t EXC_CR_ELEMENT_STRIDE = 128;
constexpr u32 EXC_CR_POOL_DATA_SIZE = static_cast<u32>(EXC_CR_ELEMENT_STRIDE - EXC_MP_HEADER_SIZE);
static_assert(sizeof(EXC_ConnectionRecord) <= EXC_CR_POOL_DATA_SIZE, "a record's element is two lines");
static_assert(EXC_MP_HEADER_SIZE + offsetof(EXC_ConnectionRecord, usClientPort) + sizeof(u16) <= 64,
              "the key shares the first line with the chain link");
static_assert(EXC_MP_HEADER_SIZE + offsetof(EXC_ConnectionRecord, seq) + sizeof(u32) <= 64,
              "what every packet touches stays in the first line");

inline u32& EXC_CRVxToSrv(EXC_ConnectionRecord* pcr) { return pcr->CLI_TO_VX; }
inline u32& EXC_CRSrvToVx(EXC_ConnectionRecord* pcr) { return pcr->VX_TO_CLI; }

inline bool EXC_CRIsServerSide(const EXC_ConnectionRecord* pcr) {
    return static_cast<i8>(pcr->tcpflgmsk) < 0;
}

// An operator (advisor) record: the controller's, moving no counter.
inline bool EXC_CRIsAdvisor(const EXC_ConnectionRecord* pcr) { return (pcr->tcpflgmsk & EXC_CRF_ADVISOR) != 0; }

