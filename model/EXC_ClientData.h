// The client's buffered request on a content-routed port: is its head
// complete, what does it say, and the ServerHellos of SSL-affinity ports.
// Everything here runs in the packet path with lockExecutor held, which is
// what makes the one request buffer of the machine safe.
#pragma once

#include <span>

#include "../include/EXC_CDHTTP.h"
#include "EXC_ModelState.h"
#include "../include/EXC_Packet.h"
#include "EXC_ModelTypes.h"

struct EXC_ConnectionRecord;

// The machine's request buffer: tokens that span packets are copied here
// and stay valid until the next parse.
inline std::span<char, EXC_CD_BIG_BUFFER_SIZE> EXC_CDBigBuffer() { return EXC_ModelSlot().acBigBufferSingleton; }
// The machine's parsed request of the choice under way, valid as long as
// the request buffer's tokens are (one choice, same lockExecutor hold).
inline EXC_CDHTTP* EXC_CDChoiceRequest() { return &EXC_ModelSlot().cdChoice; }

// Results of EXC_CDparseHTTP. The chain ending and the buffer's room running
// out while a token is copied share one value.
constexpr int EXC_CD_PARSED = 0;
constexpr int EXC_CD_CHAIN_ENDED = -69;     // also: no record or no chain
constexpr int EXC_CD_ROOM_EXHAUSTED = -69;  // a piece that crosses a packet did not fit
constexpr int EXC_CD_LAST_PIECE_TOO_BIG = -1;

// The TCP payload of one packet: from behind its headers (4 x IHL, then
// the data offset) to the smaller of the buffer's end and the IP total
// length. Empty for a null buffer and for headers the buffer cannot hold.
std::span<u8> EXC_CDTcpPayload(const EXC_NetworkPacketStorage* pnps);

// Fills *pcd from the request head buffered in the chain (packets without
// payload are stepped over). bStopAtHost 1 returns at the Host header
// without counting it. 0, or one of the codes above.
[[nodiscard]] int EXC_CDparseHTTP(EXC_CDHTTP* pcd, EXC_NetworkPacketStorage* pnps, u8 bStopAtHost);

// "HPPTData at %p" with mask bit 0x40.
void EXC_CDHTTPLogDebug(const EXC_CDHTTP* pcd, int iLevel);

// Zeroes the buffer and appends the payload of every packet of the chain;
// what does not fit is cut off (logged at level 2), the length then being
// the buffer's size.
void EXC_CDgetPayLoad(const EXC_NetworkPacketStorage* pnps, std::span<u8> buffer, u32* pulLength);

// 1 when the chain begins an HTTP request (one of 25 methods and a blank,
// case-sensitive); never on a port with a sticky time.
[[nodiscard]] u8 EXC_PisNewRequest(const EXC_Port* pport, const EXC_NetworkPacketStorage* pnps);

// 1 when the request can be routed now: on an SSL-affinity port when the
// packet just received settles the ClientHello, otherwise when the
// buffered chain holds a whole request head without gaps.
[[nodiscard]] u8 EXC_PisDataComplete(const EXC_Port* pport, EXC_ConnectionRecord* pcr,
                                     EXC_NetworkPacketStorage* pnpsChain, EXC_NetworkPacketStorage* pnps);

// On a sticky SSL-affinity port, offers the server packet's session id to
// the affinity table. The record (the server half) lends its chain pointer
// for the reading and gets it back unchanged.
void EXC_PhandleServerData(const EXC_Port* pport, EXC_NetworkPacketStorage* pnps, EXC_ConnectionRecord* pcr);
