// HaDbRecord: the 44-byte connection record of the HA protocol, as it lies
// in a queue slot and in a message. Counts and keys in host order
// (little-endian); addresses and ports as the connection record holds them.
#pragma once

#include <cstddef>

#include "EXC_Types.h"

constexpr std::size_t HA_DB_RECORD_SIZE = 44;

constexpr std::size_t HA_DBR_OFF_CMD = 0;             // u8
constexpr std::size_t HA_DBR_OFF_TCPFLGMSK = 1;       // u8
constexpr std::size_t HA_DBR_OFF_L_PORT = 2;          // u16
constexpr std::size_t HA_DBR_OFF_R_PORT = 4;          // u16
constexpr std::size_t HA_DBR_OFF_L_ADDR = 8;          // u32
constexpr std::size_t HA_DBR_OFF_R_ADDR = 12;         // u32
constexpr std::size_t HA_DBR_OFF_NODE = 16;           // u32
constexpr std::size_t HA_DBR_OFF_SERVER_ID_KEY = 20;  // u32, host order
constexpr std::size_t HA_DBR_OFF_PREV_STATE = 24;     // u8
constexpr std::size_t HA_DBR_OFF_CUR_STATE = 25;      // u8
// The NAT part, written and read in HA_REC_ADD_NAT records only.
constexpr std::size_t HA_DBR_OFF_NAT_L_PORT = 26;      // u16, the ephemeral port
constexpr std::size_t HA_DBR_OFF_NAT_R_PORT = 28;      // u16, the server port
constexpr std::size_t HA_DBR_OFF_NAT_L_ADDR = 32;      // u32, the return address
constexpr std::size_t HA_DBR_OFF_NAT_R_ADDR = 36;      // u32, the server address
constexpr std::size_t HA_DBR_OFF_NAT_TCPF = 40;        // u8
constexpr std::size_t HA_DBR_OFF_NAT_PREV_STATE = 41;  // u8
constexpr std::size_t HA_DBR_OFF_NAT_CUR_STATE = 42;   // u8

// Record kinds (cmd).
constexpr u8 HA_REC_ADD = 1;
constexpr u8 HA_REC_DELETE = 2;
constexpr u8 HA_REC_CLOSE = 3;
constexpr u8 HA_REC_DELETE_CLOSED = 4;
constexpr u8 HA_REC_EXPIRE = 5;
constexpr u8 HA_REC_ADD_NAT = 6;
