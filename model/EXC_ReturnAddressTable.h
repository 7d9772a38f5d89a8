// Return addresses of NAT and proxied connections, reference-counted per
// address, each with the ephemeral ports handed out from it.
#pragma once

#include <cstddef>

#include "../include/EXC_Atomic.h"
#include "../include/EXC_Types.h"

constexpr int EXC_RAT_NUM_RECORDS = 64;
constexpr std::size_t EXC_EPT_BITMAP_SIZE = 8192;  // one bit per 16-bit port
constexpr u16 EXC_EPT_FIRST_PORT = 1025;
constexpr u16 EXC_EPT_LAST_PORT = 65535;
constexpr std::size_t EXC_RAT_TRIPLE_SIZE = 12;  // addr, refcnt, eiaFsmAddr

// Codes of the table.
constexpr int EXC_RAT_NULL_TABLE = -1;
constexpr int EXC_RAT_NOT_FOUND = -65;
constexpr int EXC_RAT_FULL = -67;
constexpr int EXC_EPT_NO_PORT = -68;

// Port values are kept exactly as the connection records hold them in their
// network-order port fields: 1025 leaves on the wire as 260.
struct EXC_EphemeralPortTable {
    u8 aucPortBitmap[EXC_EPT_BITMAP_SIZE];  // bit (port & 7) of byte (port >> 3): in use
    u16 usNextPort;
};

// The ARP handler and the receive handler read addr, refcnt and eiaFsmAddr
// without a lock; every writer holds lockExecutor.
struct EXC_ReturnAddressRecord {
    EXC_Relaxed<u32> addr;        // network order
    EXC_Relaxed<u32> refcnt;      // servers naming the address; 0 = free record
    EXC_Relaxed<u32> eiaFsmAddr;  // network order; owning HA machine
    EXC_EphemeralPortTable ept;
};

struct EXC_ReturnAddressTable {
    EXC_ReturnAddressRecord rar[EXC_RAT_NUM_RECORDS];
};

// Port table.
int EXC_EPTInit(EXC_EphemeralPortTable* pept);
// 0 and the next free port from the cursor on (1025..65535, cyclic), now
// marked; -68 and port 0 when none is free.
int EXC_EPTGetPort(EXC_EphemeralPortTable* pept, u16* pusPort);
// 1 when the port is marked in use, else 0.
int EXC_EPTQueryPort(const EXC_EphemeralPortTable* pept, u16 usPort);
int EXC_EPTMarkPort(EXC_EphemeralPortTable* pept, u16 usPort);
int EXC_EPTFreePort(EXC_EphemeralPortTable* pept, u16 usPort);
void EXC_EPTLogDebug(const EXC_EphemeralPortTable* pept);

// Return-address table. Writers hold lockExecutor; the table takes no lock.
int EXC_RATInit(EXC_ReturnAddressTable* prat);
int EXC_RATDelete(EXC_ReturnAddressTable* prat);
// 0 and the first used record holding the address; -65 (null) when none.
int EXC_RATSelectRecord(EXC_ReturnAddressTable* prat, u32 ulAddress, EXC_ReturnAddressRecord** pprar);
// Adds a reference (the owner given becomes the address's owner), or takes
// the first free record: 0, -67 table full, -1 null table.
int EXC_RATInsertReturnAddress(EXC_ReturnAddressTable* prat, u32 ulFsmAddr, u32 ulAddress);
// Drops a reference; the last one frees the record (its ports stay marked
// until the record is taken again). 0 or -65.
int EXC_RATDeleteReturnAddress(EXC_ReturnAddressTable* prat, u32 ulAddress);
// 0 and a port now in use; -65 or -68 with port 0.
int EXC_RATGetPort(EXC_ReturnAddressTable* prat, u32 ulAddress, u16* pusPort);
int EXC_RATMarkPort(EXC_ReturnAddressTable* prat, u32 ulAddress, u16 usPort);
int EXC_RATFreePort(EXC_ReturnAddressTable* prat, u32 ulAddress, u16 usPort);
// 1 when this machine answers for the address: always when its owner is
// neither HA machine, else only while that machine is active. Lock-free.
int EXC_RATisIPActive(EXC_ReturnAddressTable* prat, u32 ulAddress);
// Writes, for each used record in table order, three native u32 words
// (addr, refcnt, eiaFsmAddr) at pucTriples; returns how many records.
int EXC_RATUserDebug(EXC_ReturnAddressTable* prat, u8* pucTriples);
void EXC_RATLogDebug(EXC_ReturnAddressTable* prat);
