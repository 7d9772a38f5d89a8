// Fragment reassembly: fragments are held until their datagram is whole,
// then rebuilt into one new buffer that the receive handler carries on
// with. Records and held fragments are elements of the fragment pool.
#pragma once

#include <algorithm>

#include "../include/EXC_Executor.h"
#include "../include/EXC_MemoryPoolTypes.h"
#include "../include/EXC_Packet.h"
#include "../include/EXC_ResultCodes.h"
#include "../include/EXC_Types.h"

// The key of a datagram, as the fields lie in the packet.
struct EXC_FragmentSignature {
    u32 ulSrcAddress;  // network order
    u32 ulDstAddress;  // network order
    u16 usIpProtocol;  // the protocol byte, zero-extended
    u16 usIpId;        // as carried
};

// A fragment worked out from its IPv4 header.
struct EXC_FragmentInfo {
    u8 bIsFragment;
    u8 bIsFirstFragment;
    u8 bHasMoreFragments;
    i32 iPayloadOffset;  // bytes
    i32 iPayloadLength;  // total length - 4 x IHL
    i32 iIpHdrLength;    // 4 x IHL
};

// One datagram under reassembly.
struct EXC_FragmentRecord {
    EXC_MemoryPoolElement* pmpeRecord;
    EXC_FragmentSignature signature;
    i32 iNumGarbageCycles;
    EXC_MemoryPoolElement* pmpeHeadElements;  // sorted by payload offset, ascending
    i32 iNumElements;
};

// One held fragment; its buffer belongs to the table while held.
struct EXC_FragmentElement {
    EXC_MemoryPoolElement* pmpeElement;
    EXC_FragmentInfo info;
    EXC_NetworkPacketStorage* pnpsFragment;
};

// Each element of the fragment pool holds either kind.
constexpr u32 EXC_FT_POOL_ELEMENT_SIZE =
    static_cast<u32>(std::max(sizeof(EXC_FragmentRecord), sizeof(EXC_FragmentElement)));

constexpr i32 EXC_FT_DEFAULT_MAX_RECORDS = 150;
constexpr i32 EXC_FT_DEFAULT_MAX_ELEMENTS_PER_RECORD = 20;
constexpr i32 EXC_FT_DEFAULT_MAX_GARBAGE_CYCLES = 2;

// Empty table with the default limits. 0.
int EXC_FTInit(EXC_FragmentTable* pft);

// Gives the table the buffer *ppnps and answers:
//   EXC_FT_NOT_FRAGMENT: no fragment; the caller keeps the buffer.
//   EXC_FT_HELD: the table took the buffer (held, or dropped with its
//     datagram when the rebuild failed).
//   EXC_FT_REASSEMBLED: *ppnps is a new buffer holding the whole datagram,
//     on the first fragment's device; every fragment buffer is freed.
//   EXC_DISCARD_PKT: the fragment was refused and not stored; the caller
//     keeps the buffer and frees it.
// Takes lockFragmentTable; the caller holds no module lock.
[[nodiscard]] int EXC_FTHandleFragmentIngress(EXC_FragmentTable* pft, EXC_NetworkPacketStorage** ppnps);

// The expiry sweep of the tick: a record survives iMaxGarbageCyclesPerRec
// sweeps. Takes lockFragmentTable. 0.
int EXC_FTGarbageCollect(EXC_FragmentTable* pft);

// Deletes every record with its fragments (their buffers freed) and
// initialises the table again; teardown gives the held buffers back with
// it before the pools go. Takes lockFragmentTable. 0.
int EXC_FTDelete(EXC_FragmentTable* pft);
