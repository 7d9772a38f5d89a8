// What left a machine's devices, for assertions byte by byte: failures show
// the frames decoded side by side.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <vector>

#include "../../include/EXC_Types.h"
#include "../../platform/kernel/netsim.h"

// Takes (and forgets) every frame the machine's devices sent to its capture.
class EXC_WireCapture {
public:
    explicit EXC_WireCapture(kern::Machine& m) : m_(m) {}
    std::vector<kern::Frame> Take();
    // The frames one device sent, in order; the others are forgotten too.
    std::vector<std::vector<u8>> TakeFrom(std::string_view dev);

private:
    kern::Machine& m_;
};

// Equal bytes; otherwise both decoded side by side.
::testing::AssertionResult EXC_SameFrame(std::span<const u8> got, std::span<const u8> want);
::testing::AssertionResult EXC_SamePacket(std::span<const u8> got, std::span<const u8> want);
// The IPv4 header checksum, and the TCP or UDP checksum of a whole datagram
// (of the inner packet too behind GRE), verified independently.
::testing::AssertionResult EXC_ChecksumsValid(std::span<const u8> frame);

#define EXPECT_FRAME_EQ(got, want) EXPECT_TRUE(EXC_SameFrame((got), (want)))
#define EXPECT_PACKET_EQ(got, want) EXPECT_TRUE(EXC_SamePacket((got), (want)))
