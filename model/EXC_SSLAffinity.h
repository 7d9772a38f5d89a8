// SSL session affinity on content-routed ports: the session id a client
// offers in its ClientHello finds the server that issued it in a ServerHello.
// Messages are read in plain form from the first bytes of the TCP payload.
#pragma once

#include "EXC_ModelState.h"
#include "../include/EXC_Packet.h"
#include "EXC_ModelTypes.h"

struct EXC_ConnectionRecord;

// The machine's ClientHello id holder: the id of the hello judged last,
// read by the choice for the same packet under the same lockExecutor hold.
inline EXC_SSLSessionId& EXC_SSLGlobalData() { return EXC_ModelSlot().GlobalData; }

// Results of EXC_SSLisClientHello.
constexpr u8 EXC_SSL_NEED_MORE = 0;
constexpr u8 EXC_SSL_JUDGED = 1;  // the id, if the hello carried one, is in the holder

// Bytes of payload a hello is read from.
constexpr std::size_t EXC_SSL_WINDOW = 200;

// Reads the packet (and the packets linked behind it) as a ClientHello and
// refills the holder.
[[nodiscard]] u8 EXC_SSLisClientHello(const EXC_NetworkPacketStorage* pnps);

// Reads the record's chain as a ServerHello and files its session id for
// the record's server in that server's port's table. 1 when an id was
// offered to the table (taken, or already there), 0 otherwise. Takes
// lockAffinity.
[[nodiscard]] u8 EXC_SSLisServerHello(EXC_ConnectionRecord* pcr);

// 1 and *ppserver when the holder's session has a record whose server may
// take the connection. Never changes the record. Takes lockAffinity.
[[nodiscard]] u8 EXC_bSSLChooseServer(EXC_Port* pport, EXC_Server** ppserver, u8 bGre);
