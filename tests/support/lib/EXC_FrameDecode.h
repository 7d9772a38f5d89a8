// Frames and packets decoded into readable lines, one per header, for the
// tests' failure messages and the simulated host's traces. Checksums are
// judged by the independent routines of EXC_WireChecksum.h.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "../../../include/EXC_Types.h"

// From the Ethernet header: Ethernet, then IPv4 (TCP, UDP, GRE with its
// inner packet) or ARP, then the payload's size and first bytes.
std::vector<std::string> EXC_DecodeFrame(std::span<const u8> frame);
// From the IPv4 header.
std::vector<std::string> EXC_DecodePacket(std::span<const u8> packet);
// Both decodes in two columns, lines that differ marked with '*', and the
// first byte that differs.
std::string EXC_SideBySide(std::span<const u8> got, std::span<const u8> want, bool bFrames);
