// Packet result codes passed between the dispatcher, the connection records
// and the kernel binding.
#pragma once

enum EXC_PacketResult : int {
    EXC_PROCESS_PKT = -64,
    EXC_DISCARD_PKT = -63,
    EXC_FORWARD_CONN = 1,
    EXC_NOT_FORWARDED = 0,
    EXC_NO_SERVER = -1,
    EXC_INSERT_FAILED = -2,
    EXC_NOT_FOUND = -19,
    EXC_NO_PORT = -24,
    EXC_NO_CLUSTER = -25,
    EXC_NO_CONNECTION_START = -34,
    EXC_DISCARD_WITH_RST = -85,
};

// What the receive handler answers for a packet it took.
constexpr int EXC_PACKET_HANDLED = 1;

enum EXC_FragmentResult : int {
    EXC_FT_NOT_FRAGMENT = -75,
    EXC_FT_HELD = -76,
    EXC_FT_REASSEMBLED = -77,
};
