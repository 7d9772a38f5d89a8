// Servers: the back-end machines of a port, with their listeners, weights,
// router, MAC, return address, affinity texts and counters.
#pragma once

#include <cstddef>

#include "EXC_ModelTypes.h"

// Server settings record: byte offsets within the command payload. Host
// order except addresses and ports. A nonzero flag byte asks for its field;
// it is cleared when the field is applied and stays set when it is refused.
constexpr std::size_t EXC_SSET_NAME = 0x000;            // 65 bytes, add only
constexpr std::size_t EXC_SSET_SERVER_KEY = 0x044;      // u32
constexpr std::size_t EXC_SSET_CLUSTER_KEY = 0x048;     // u32
constexpr std::size_t EXC_SSET_PORT = 0x04c;            // u16, network order
constexpr std::size_t EXC_SSET_NUM_LISTENERS = 0x064;   // u16
constexpr std::size_t EXC_SSET_LISTENERS = 0x068;       // 2 x 532 bytes
constexpr std::size_t EXC_SSET_MAC = 0x491;             // 6 bytes
constexpr std::size_t EXC_SSET_WEIGHT = 0x498;          // i16
constexpr std::size_t EXC_SSET_FIXED_WEIGHT = 0x49a;    // u8
constexpr std::size_t EXC_SSET_TYPE = 0x49b;            // u8
constexpr std::size_t EXC_SSET_ROUTER = 0x49c;          // u32, network order
constexpr std::size_t EXC_SSET_RETURN_ADDRESS = 0x4a0;  // u32, network order
constexpr std::size_t EXC_SSET_COLLOCATED = 0x4a4;      // u32
constexpr std::size_t EXC_SSET_STICKY = 0x4a8;          // u32
constexpr std::size_t EXC_SSET_QUIESCED = 0x4ac;        // u32
constexpr std::size_t EXC_SSET_CPS_MAXIMUM = 0x4b0;     // u32
constexpr std::size_t EXC_SSET_ADVISOR_REQUEST = 0x4c0;   // 256 bytes
constexpr std::size_t EXC_SSET_ADVISOR_RESPONSE = 0x5c0;  // 256 bytes
constexpr std::size_t EXC_SSET_COOKIE_VALUE = 0x6c1;    // 100 bytes
constexpr std::size_t EXC_SSET_CLONE_ID = 0x726;        // 100 bytes
constexpr std::size_t EXC_SSET_SIZE = EXC_SSET_CLONE_ID + EXC_CLONE_ID_SIZE;

// Set flags.
constexpr std::size_t EXC_SSET_F_LISTENERS = 0x490;
constexpr std::size_t EXC_SSET_F_WEIGHT = 0x4b4;
constexpr std::size_t EXC_SSET_F_FIXED_WEIGHT = 0x4b5;
constexpr std::size_t EXC_SSET_F_TYPE = 0x4b7;
constexpr std::size_t EXC_SSET_F_ROUTER_MAC = 0x4b8;
constexpr std::size_t EXC_SSET_F_RETURN_ADDRESS = 0x4b9;
constexpr std::size_t EXC_SSET_F_COLLOCATED = 0x4ba;
constexpr std::size_t EXC_SSET_F_STICKY = 0x4bb;
constexpr std::size_t EXC_SSET_F_QUIESCED = 0x4bc;
constexpr std::size_t EXC_SSET_F_ADVISOR_REQUEST = 0x4bd;
constexpr std::size_t EXC_SSET_F_ADVISOR_RESPONSE = 0x4be;
constexpr std::size_t EXC_SSET_F_CPS_MAXIMUM = 0x4bf;
constexpr std::size_t EXC_SSET_F_COOKIE_VALUE = 0x6c0;
constexpr std::size_t EXC_SSET_F_CLONE_ID = 0x725;

// Offsets within one 532-byte listener entry.
constexpr std::size_t EXC_LSET_ADDRESS = 0x000;          // u32, network order
constexpr std::size_t EXC_LSET_MAP_PORT = 0x004;         // u16, network order
constexpr std::size_t EXC_LSET_PROTOCOL = 0x008;         // i32
constexpr std::size_t EXC_LSET_CONNECT_TIMEOUT = 0x00c;  // i32
constexpr std::size_t EXC_LSET_WAIT_FOR_CONTINUE = 0x010;  // i32
constexpr std::size_t EXC_LSET_KEY_RING = 0x014;         // 256 bytes
constexpr std::size_t EXC_LSET_STASH_FILE = 0x114;       // 256 bytes
static_assert(EXC_LSET_STASH_FILE + EXC_STASH_FILE_SIZE == EXC_LISTENER_WIRE_SIZE);

// Codes of the server unit.
constexpr int EXC_S_WEIGHT_REFUSED = -36;
constexpr int EXC_S_COLLOCATED_REFUSED = -58;

constexpr char EXC_S_DEFAULT_ADVISOR_REQUEST[] = "HEAD / HTTP/1.0";

// pszName: up to 65 bytes; pucMAC: 6 bytes; CookieValue and CloneID: 100
// bytes each. A null text is empty, a null MAC all zero. Returns 0.
int EXC_SInit(EXC_Server* pserver, EXC_Port* pport, const char* pszName, u32 ulServerIdKey, const u8* pucMAC,
              u32 ulListenerAddress, u16 usMapPort, i16 sWeight, const char* pszCookieValue,
              const char* pszCloneID);
// Caller holds lockExecutor. 0, -36, -58 or a return-address-table code.
int EXC_SUpdateServer(EXC_Server* pserver, u8* pucSettings);
// Releases the return address the server holds registered, whatever the
// port's method. Takes no lock: the caller holds lockExecutor (the table's
// writers all do), so it serves the port's teardown as it is.
int EXC_SDelete(EXC_Server* pserver);

// Packet path, under lockExecutor; null servers are logged and ignored.
void EXC_SIncrementHalfOpen(EXC_Server* pserver);
void EXC_SClearHalfOpen(EXC_Server* pserver);
void EXC_SIncrementBytesTransferred(EXC_Server* pserver, u32 ulBytes);
// Rate pass, under lockExecutor; ulSeconds above 0.
void EXC_SCalculateBPS(int iLevel, EXC_Server* pserver, u32 ulSeconds);
// Caller holds lockExecutor.
void EXC_SSetCPSCount(EXC_Server* pserver, u32 ulConnectionsPerSecond);

void EXC_SLogServerObject(EXC_Server* pserver);

// Fills the reported fields of a settings record from the server (get
// server): listener count and that many listeners, MAC and every settable
// field; the name, the keys, the port and the flags stay as they are.
void EXC_SGetServerSettings(const EXC_Server* pserver, u8* pucSettings);
