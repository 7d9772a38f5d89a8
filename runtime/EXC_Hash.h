// The connection hash: bucket of a connection key in the connection table.
#pragma once

#include <cstddef>

#include "../include/EXC_Types.h"

constexpr int EXC_CT_HASH_BUCKETS = 16384;
constexpr u16 EXC_CT_HASH_MASK = 0x3FFF;
constexpr std::size_t EXC_CT_HASH_KEY_SIZE = 12;

// CRC-16/ARC (reflected 0xA001, initial 0, no final XOR) of n bytes.
u16 EXC_CTHashCrc16(const void* p, std::size_t n);

// Bucket 0..16383 of a key. Addresses and ports are hashed byte for byte as
// held, in the order cluster address, cluster port, client address, client
// port; the client port counts as 0 when the cluster port is the current
// executor's FTP control port, so all control connections of one client to
// one cluster share a bucket.
int EXC_CTHashIndex(u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort);
