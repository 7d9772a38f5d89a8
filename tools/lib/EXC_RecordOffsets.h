// Byte offsets of the command record and of the records the commands carry,
// written down from the records' own layout tables and deliberately not
// from the module's constants: the controller speaks to the engine through
// them alone, and a test that writes and reads at them catches a wrong
// constant in the module.
//
// The settings records are given from their own start; B places one in a
// larger buffer, e.g. rec::ServerSettings<rec::kPayload> for the record as
// it lies in a command. Command replies and entries are given from the
// start of the command record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rec {

using off = std::size_t;

// Command codes, from the table of all codes.
namespace cmd {
inline constexpr std::int32_t kGetExecutor = 1;
inline constexpr std::int32_t kSetExecutor = 2;
inline constexpr std::int32_t kGetExecutorStatus = 3;
inline constexpr std::int32_t kAddCluster = 4;
inline constexpr std::int32_t kRemoveCluster = 5;
inline constexpr std::int32_t kListClusters = 6;
inline constexpr std::int32_t kGetCluster = 7;
inline constexpr std::int32_t kSetCluster = 8;
inline constexpr std::int32_t kGetClusterStatus = 9;
inline constexpr std::int32_t kAddPort = 10;
inline constexpr std::int32_t kRemovePort = 11;
inline constexpr std::int32_t kListPorts = 12;
inline constexpr std::int32_t kGetPort = 13;
inline constexpr std::int32_t kSetPort = 14;
inline constexpr std::int32_t kGetPortStatus = 15;
inline constexpr std::int32_t kSetServerWeights = 16;
inline constexpr std::int32_t kListServers = 17;
inline constexpr std::int32_t kAddRule = 18;
inline constexpr std::int32_t kRemoveRule = 19;
inline constexpr std::int32_t kListRules = 20;
inline constexpr std::int32_t kAddServer = 27;
inline constexpr std::int32_t kRemoveServer = 28;
inline constexpr std::int32_t kMarkServersDown = 29;
inline constexpr std::int32_t kMarkServersUp = 30;
inline constexpr std::int32_t kListServerAddresses = 31;
inline constexpr std::int32_t kSetServer = 32;
inline constexpr std::int32_t kGetServerStatus = 33;
inline constexpr std::int32_t kReadLog = 35;
inline constexpr std::int32_t kReadLogTail = 36;
inline constexpr std::int32_t kClearLog = 37;
inline constexpr std::int32_t kGetInterfaceList = 54;
inline constexpr std::int32_t kGetServer = 56;
}  // namespace cmd

// The command record.
inline constexpr off kCommand = 0x00;     // i32
inline constexpr off kResult = 0x04;      // i32, 0 or -1
inline constexpr off kReturnCode = 0x08;  // i32
inline constexpr off kLength = 0x0C;      // u32, header included
inline constexpr off kPayload = 0x10;
inline constexpr off kRecordSize = 64016;

// The selectors most commands share.
inline constexpr off kSelClusterKey = 0x10;  // u32
inline constexpr off kSelPort = 0x14;        // u16, network order
inline constexpr off kSelRuleName = 0x16;    // zero-terminated

template <off B = 0>
struct ClusterSettings {
    static constexpr off kAddress = B + 0x00;             // u32, network order
    static constexpr off kMaxNumberOfPorts = B + 0x04;    // u32
    static constexpr off kMaxNumberOfServers = B + 0x08;  // u32
    static constexpr off kStickyTime = B + 0x0c;          // 8 bytes
    static constexpr off kAffinityKind = B + 0x14;        // u16
    static constexpr off kWeightBound = B + 0x16;         // i16
    static constexpr off kType = B + 0x18;                // u8
    static constexpr off kReplicate = B + 0x19;           // u8
    static constexpr off kStaleTimeout = B + 0x1c;        // 8 bytes
    static constexpr off kSharedBandwidth = B + 0x24;     // u32
    static constexpr off kProportions = B + 0x2c;         // 4 x u32
    static constexpr off kFsmAddr = B + 0x3c;             // u32, network order
    static constexpr off kNumPorts = B + 0x4c;            // u32, get only
    static constexpr off kKey = B + 0x50;                 // u32
    static constexpr off kName = B + 0x54;                // 65 bytes
    static constexpr off kEnd = B + 0x54 + 65;

    static constexpr off kFlags = B + 0x40;  // 11 flags
    static constexpr off kFlagMaxNumberOfPorts = B + 0x40;
    static constexpr off kFlagMaxNumberOfServers = B + 0x41;
    static constexpr off kFlagStickyTime = B + 0x42;
    static constexpr off kFlagAffinityKind = B + 0x43;
    static constexpr off kFlagWeightBound = B + 0x44;
    static constexpr off kFlagType = B + 0x45;
    static constexpr off kFlagReplicate = B + 0x46;
    static constexpr off kFlagStaleTimeout = B + 0x47;
    static constexpr off kFlagSharedBandwidth = B + 0x48;
    static constexpr off kFlagFsmAddr = B + 0x49;
    static constexpr off kFlagProportions = B + 0x4a;
    static constexpr off kNumFlags = 11;
};

template <off B = 0>
struct PortSettings {
    static constexpr off kClusterKey = B + 0x00;          // u32
    static constexpr off kPort = B + 0x04;                // u16, network order
    static constexpr off kNumServers = B + 0x0c;          // u32, get only
    static constexpr off kMaxNumberOfServers = B + 0x10;  // u32
    static constexpr off kStickyTime = B + 0x14;          // 8 bytes
    static constexpr off kAffinityKind = B + 0x1c;        // u16
    static constexpr off kStickyPrefix = B + 0x20;        // u32, 1..32
    static constexpr off kStaleTimeout = B + 0x24;        // 8 bytes
    static constexpr off kWeightBound = B + 0x2c;         // i16
    static constexpr off kType = B + 0x2e;                // u8
    static constexpr off kMethod = B + 0x30;              // u16: 0 MAC, 1 NAT, 2 NAT with content routing
    static constexpr off kReplicate = B + 0x32;           // u8
    static constexpr off kCpaMaster = B + 0x34;           // u16, network order
    static constexpr off kMaxHalfOpen = B + 0x38;         // u32
    static constexpr off kResetOnServerDown = B + 0x48;   // u8
    static constexpr off kEnd = B + 0x49;

    static constexpr off kFlags = B + 0x3c;  // 12 flags
    static constexpr off kFlagMaxNumberOfServers = B + 0x3c;
    static constexpr off kFlagStickyTime = B + 0x3d;
    static constexpr off kFlagAffinityKind = B + 0x3e;
    static constexpr off kFlagStickyPrefix = B + 0x3f;
    static constexpr off kFlagStaleTimeout = B + 0x40;
    static constexpr off kFlagWeightBound = B + 0x41;
    static constexpr off kFlagType = B + 0x42;
    static constexpr off kFlagMethod = B + 0x43;
    static constexpr off kFlagReplicate = B + 0x44;
    static constexpr off kFlagCpaMaster = B + 0x45;
    static constexpr off kFlagMaxHalfOpen = B + 0x46;
    static constexpr off kFlagResetOnServerDown = B + 0x47;
    static constexpr off kNumFlags = 12;
};

// One listener, in the server settings record and in the server.
struct Listener {
    static constexpr off kAddress = 0x000;         // u32, network order
    static constexpr off kMapPort = 0x004;         // u16, network order
    static constexpr off kProtocol = 0x008;        // i32
    static constexpr off kConnectTimeout = 0x00c;  // i32
    static constexpr off kWaitForContinue = 0x010; // i32
    static constexpr off kKeyRing = 0x014;         // 256 bytes
    static constexpr off kStashFile = 0x114;       // 256 bytes
    static constexpr off kSize = 532;
};

template <off B = 0>
struct ServerSettings {
    static constexpr off kName = B + 0x000;              // 65 bytes
    static constexpr off kServerIdKey = B + 0x044;       // u32
    static constexpr off kClusterKey = B + 0x048;        // u32
    static constexpr off kPort = B + 0x04c;              // u16, network order
    static constexpr off kNumListeners = B + 0x064;      // u16
    static constexpr off kListeners = B + 0x068;         // 2 listeners
    static constexpr off kPhysicalAddress = B + 0x491;   // 6 bytes
    static constexpr off kWeight = B + 0x498;            // i16
    static constexpr off kFixedWeight = B + 0x49a;       // u8
    static constexpr off kType = B + 0x49b;              // u8
    static constexpr off kRouterAddress = B + 0x49c;     // u32, network order
    static constexpr off kReturnAddress = B + 0x4a0;     // u32, network order
    static constexpr off kCollocated = B + 0x4a4;        // u32
    static constexpr off kSticky = B + 0x4a8;            // u32
    static constexpr off kQuiesced = B + 0x4ac;          // u32
    static constexpr off kCPSMaximum = B + 0x4b0;        // u32
    static constexpr off kAdvisorRequest = B + 0x4c0;    // 256 bytes
    static constexpr off kAdvisorResponse = B + 0x5c0;   // 256 bytes
    static constexpr off kCookieValue = B + 0x6c1;       // 100 bytes
    static constexpr off kCloneID = B + 0x726;           // 100 bytes
    static constexpr off kEnd = B + 0x726 + 100;

    static constexpr off ListenerAt(std::size_t i) { return kListeners + Listener::kSize * i; }

    static constexpr off kFlagListeners = B + 0x490;  // count and entries
    static constexpr off kFlags = B + 0x4b4;          // 12 flags, 0x4b6 not used
    static constexpr off kFlagWeight = B + 0x4b4;
    static constexpr off kFlagFixedWeight = B + 0x4b5;
    static constexpr off kFlagType = B + 0x4b7;
    static constexpr off kFlagRouterAndMac = B + 0x4b8;
    static constexpr off kFlagReturnAddress = B + 0x4b9;
    static constexpr off kFlagCollocated = B + 0x4ba;
    static constexpr off kFlagSticky = B + 0x4bb;
    static constexpr off kFlagQuiesced = B + 0x4bc;
    static constexpr off kFlagAdvisorRequest = B + 0x4bd;
    static constexpr off kFlagAdvisorResponse = B + 0x4be;
    static constexpr off kFlagCPSMaximum = B + 0x4bf;
    static constexpr off kNumFlags = 12;
    static constexpr off kFlagCookieValue = B + 0x6c0;
    static constexpr off kFlagCloneID = B + 0x725;  // also applies the router address
};

template <off B = 0>
struct RuleSettings {
    static constexpr off kClusterKey = B + 0x00;      // u32
    static constexpr off kPort = B + 0x04;            // u16, network order
    static constexpr off kName = B + 0x06;            // 21 bytes
    static constexpr off kType = B + 0x1b;            // u8
    static constexpr off kBeginRange = B + 0x1c;      // u32
    static constexpr off kEndRange = B + 0x20;        // u32
    static constexpr off kScope = B + 0x24;           // u32
    static constexpr off kAffinityKind = B + 0x28;    // u32
    static constexpr off kStickyTime = B + 0x2c;      // 8 bytes
    static constexpr off kPriority = B + 0x34;        // i32
    static constexpr off kBandwidthScope = B + 0x38;  // u32
    static constexpr off kUserValue = B + 0x3c;       // u32
    static constexpr off kPattern = B + 0x40;         // 100 bytes
    static constexpr off kTOSMustBeZero = B + 0xa4;   // u8
    static constexpr off kTOSMustBeOne = B + 0xa5;    // u8
    static constexpr off kNumServers = B + 0xb4;      // u32, set 0, get only
    static constexpr off kCookieName = B + 0xb8;      // 100 bytes
    static constexpr off kHashID = B + 0x11c;         // 33 bytes, no flag
    static constexpr off kEnd = B + 0x11c + 33;

    static constexpr off kFlags = B + 0xa6;  // 12 flags
    static constexpr off kFlagType = B + 0xa6;
    static constexpr off kFlagBeginRange = B + 0xa7;
    static constexpr off kFlagEndRange = B + 0xa8;
    static constexpr off kFlagPriority = B + 0xa9;
    static constexpr off kFlagUserValue = B + 0xaa;
    static constexpr off kFlagPattern = B + 0xab;
    static constexpr off kFlagTOS = B + 0xac;  // both masks
    static constexpr off kFlagBandwidthScope = B + 0xad;
    static constexpr off kFlagScope = B + 0xae;
    static constexpr off kFlagAffinityKind = B + 0xaf;
    static constexpr off kFlagStickyTime = B + 0xb0;
    static constexpr off kFlagCookieName = B + 0xb1;
    static constexpr off kNumFlags = 12;
};

// Commands 1 (report) and 2 (set).
struct ExecutorSettings {
    static constexpr off kNFA = 0x10;                 // u32, network order
    static constexpr off kDebugLevel = 0x14;          // i32
    static constexpr off kDebugMask = 0x18;           // u32
    static constexpr off kMaxNumberOfPorts = 0x1C;    // u32
    static constexpr off kMaxFinConnections = 0x20;   // u32
    static constexpr off kFinTimeout = 0x24;          // i64
    static constexpr off kMaxNumberOfServers = 0x2C;  // u32
    static constexpr off kStaleTimeout = 0x30;        // i64
    static constexpr off kStickyTime = 0x38;          // i64
    static constexpr off kAffinityKind = 0x40;        // u16
    static constexpr off kWeightBound = 0x42;         // i16
    static constexpr off kType = 0x44;                // u8
    static constexpr off kReplicate = 0x45;           // u8
    static constexpr off kControllerText1 = 0x46;     // char[256]
    static constexpr off kControllerText2 = 0x146;    // char[256]
    static constexpr off kClientRouterAddr = 0x248;   // u32, network order
    static constexpr off kMaxNumberOfClusters = 0x24C;
    static constexpr off kControllerWord1 = 0x250;
    static constexpr off kTimeOffset = 0x254;
    static constexpr off kBandwidthLimit = 0x25C;
    static constexpr off kNumClusters = 0x274;        // reported only
    static constexpr off kClientRouterMac = 0x279;    // 6 bytes, with the router address
    static constexpr off kControllerWord4 = 0x280;

    static constexpr off kFlagNFA = 0x260;
    static constexpr off kFlagDebugLevel = 0x261;
    static constexpr off kFlagDebugMask = 0x262;
    static constexpr off kFlagMaxNumberOfPorts = 0x263;
    static constexpr off kFlagMaxFinConnections = 0x264;
    static constexpr off kFlagFinTimeout = 0x265;
    static constexpr off kFlagClientRouter = 0x266;
    static constexpr off kFlagMaxNumberOfServers = 0x267;
    static constexpr off kFlagStaleTimeout = 0x268;
    static constexpr off kFlagStickyTime = 0x269;
    static constexpr off kFlagAffinityKind = 0x26A;
    static constexpr off kFlagWeightBound = 0x26B;
    static constexpr off kFlagType = 0x26C;
    static constexpr off kFlagReplicate = 0x26D;
    static constexpr off kFlagMaxNumberOfClusters = 0x26E;
    static constexpr off kFlagControllerWord1 = 0x26F;
    static constexpr off kFlagTimeOffset = 0x270;
    static constexpr off kFlagControllerText1 = 0x271;
    static constexpr off kFlagControllerText2 = 0x272;
    static constexpr off kFlagBandwidthLimit = 0x273;
    static constexpr off kFlagControllerWord4 = 0x278;  // stays set
};

// The reply of command 9; command 72 reads its key and kCPS.
struct ClusterStatus {
    static constexpr off kKey = 0x10;
    static constexpr off kAddress = 0x14;       // u32, network order
    static constexpr off kNumPorts = 0x18;
    static constexpr off kPacketCounts = 0x1C;  // 8 x u32
    static constexpr off kBytesTransferred = 0x3C;
    static constexpr off kBytesPerSecond = 0x40;
    static constexpr off kCPS = 0x44;
};

// The reply of command 15; command 80 reads its selectors and kCPS.
struct PortStatus {
    static constexpr off kClusterKey = 0x10;
    static constexpr off kPort = 0x14;
    static constexpr off kCPS = 0x18;
    static constexpr off kActiveConnections = 0x1C;
    static constexpr off kNumHalfOpen = 0x20;
    static constexpr off kNumServers = 0x24;
    static constexpr off kNumRules = 0x28;
    static constexpr off kNumNodesDown = 0x2C;
    static constexpr off kMaxWeight = 0x30;  // i32
    static constexpr off kNumNodesLocal = 0x34;
    static constexpr off kBytesTransferred = 0x38;
    static constexpr off kBytesPerSecond = 0x3C;
    static constexpr off kResetsSent = 0x40;
    static constexpr off kAffinityKind = 0x44;  // u16
    static constexpr off kMethod = 0x46;        // u16
};

// The lists of commands 6 (clusters), 12 (ports) and 20 (rules).
struct ClusterList {
    static constexpr off kCount = 0x10;
    static constexpr off kFirst = 0x14;
    static constexpr off kEntrySize = 72;  // the 65-byte name first
    static constexpr off kMaxEntries = 888;
    static constexpr off Entry(std::size_t i) { return kFirst + kEntrySize * i; }
};
struct PortList {
    static constexpr off kCount = 0x14;
    static constexpr off kFirst = 0x18;
    static constexpr off kEntrySize = 8;  // the port number first
    static constexpr off Entry(std::size_t i) { return kFirst + kEntrySize * i; }
};
struct RuleList {
    static constexpr off kCount = 0x18;
    static constexpr off kFirst = 0x1C;
    static constexpr off kEntrySize = 28;  // the name, zero-terminated
    static constexpr off kMaxEntries = 2285;
    static constexpr off Entry(std::size_t i) { return kFirst + kEntrySize * i; }
};

// Commands 57 and 58.
struct ExecutorExtra {
    static constexpr off kControllerWord2 = 0x10;
    static constexpr off kControllerWord3 = 0x14;
};

// Commands 24 and 25 add these to the server selector.
struct RuleServerLink {
    static constexpr off kRuleName = 0x5E;   // zero-terminated
    static constexpr off kSetIndex = 0x79C;  // u32: 1 set 1, else set 0
};

// The list of commands 16 (set weights) and 17 (list servers).
struct ServerWeightList {
    static constexpr off kCount = 0x18;
    static constexpr off kFirst = 0x1C;
    static constexpr off kEntrySize = 96;
    static constexpr off kMaxEntries = 666;
    static constexpr off Entry(std::size_t i) { return kFirst + kEntrySize * i; }
    // Within an entry.
    static constexpr off kServerIdKey = 0x00;        // u32
    static constexpr off kName = 0x04;               // char[68]
    static constexpr off kAddress = 0x48;            // u32, network order
    static constexpr off kWeight = 0x4E;             // i16
    static constexpr off kTotalConnections = 0x50;   // u32
    static constexpr off kActiveConnections = 0x54;  // u32
    static constexpr off kResult = 0x58;             // i32
    static constexpr off kFixedWeight = 0x5C;        // u8
};

// The list of commands 26 (rule servers), 29 (mark down), 30 (mark up) and
// 31 (server addresses).
struct ServerList {
    static constexpr off kCount = 0x2C;
    static constexpr off kFirst = 0x30;
    static constexpr off kEntrySize = 88;
    static constexpr off kMaxEntries = 726;
    static constexpr off Entry(std::size_t i) { return kFirst + kEntrySize * i; }
    // Within an entry.
    static constexpr off kServerIdKey = 0x00;  // u32
    static constexpr off kName = 0x08;         // char[76]
    static constexpr off kResult = 0x54;       // i32
};

// The reply of command 33; command 83 reads its selectors and kCPS.
struct ServerStatus {
    static constexpr off kClusterKey = 0x10;
    static constexpr off kPort = 0x14;
    static constexpr off kServerIdKey = 0x2C;
    static constexpr off kTotalConnections = 0x38;
    static constexpr off kTotalTCPConnections = 0x3C;
    static constexpr off kTotalUDPConnections = 0x40;
    static constexpr off kActiveConnections = 0x44;
    static constexpr off kFINishedConnections = 0x48;
    static constexpr off kCompleteConnections = 0x4C;
    static constexpr off kSavedWeight = 0x50;  // i16
    static constexpr off kBytesTransferred = 0x54;
    static constexpr off kBytesPerSecond = 0x58;
    static constexpr off kCPS = 0x5C;
};

// The reply of command 23; command 81 reads its selectors and kCPS.
struct RuleStatus {
    static constexpr off kClusterKey = 0x10;
    static constexpr off kPort = 0x14;
    static constexpr off kCPS = 0x18;
    static constexpr off kActiveConnections = 0x1C;
    static constexpr off kName = 0x20;  // char[24]
    static constexpr off kId = 0x38;
    static constexpr off kHits = 0x3C;
    static constexpr off kNumServers = 0x40;
    static constexpr off kNumNodesDown = 0x44;
    static constexpr off kMaxWeight = 0x48;  // i32
    static constexpr off kNumNodesLocal = 0x4C;
    static constexpr off kBytesTransferred = 0x50;
    static constexpr off kBytesPerSecond = 0x54;
};

// The reply of command 3.
struct ExecutorStatus {
    static constexpr off kNFA = 0x10;        // u32, network order
    static constexpr off kVersion = 0x14;    // char[100], zero-terminated
    static constexpr off kVersionSize = 100;
    static constexpr off kStartTime = 0x78;  // i64
    static constexpr off kCounters = 0x80;   // u64 x 11, in the order below
    static constexpr off kNumCounters = 11;
    static constexpr off Counter(std::size_t i) { return kCounters + 8 * i; }
    static constexpr off kPackets = 0, kShortDropped = 1, kLocalDelivered = 2, kNoServer = 3, kInsertFailed = 4,
                         kNotForwarded = 5, kColocated = 6, kForwardedLan = 7, kSendFailed = 8, kNoCluster = 9,
                         kSpareCounter = 10;
    static constexpr off kNumClusters = 0xDC;
    static constexpr off kBytesTransferred = 0xE0;
    static constexpr off kBytesPerSecond = 0xE4;
    static constexpr off kCPS = 0xE8;
};

// Commands 35 (a window of the ring) and 36 (its newest bytes).
struct LogRead {
    static constexpr off kData = 0x10;    // the bytes come back from here
    static constexpr off kWanted = 0x18;  // u32
    static constexpr off kOffset = 0x1C;  // u32, command 35 only
    static constexpr std::uint32_t kMaxCopy = 63984;
};

// The two descriptions of the settings records, from their own start and
// from the start of the command record, agree.
static_assert(ClusterSettings<kPayload>::kAddress == 0x10 && ClusterSettings<kPayload>::kKey == 0x60 &&
              ClusterSettings<kPayload>::kName == 0x64 && ClusterSettings<kPayload>::kAffinityKind == 0x24 &&
              ClusterSettings<kPayload>::kWeightBound == 0x26 && ClusterSettings<kPayload>::kStaleTimeout == 0x2C &&
              ClusterSettings<kPayload>::kSharedBandwidth == 0x34 &&
              ClusterSettings<kPayload>::kProportions == 0x3C && ClusterSettings<kPayload>::kFsmAddr == 0x4C &&
              ClusterSettings<kPayload>::kNumPorts == 0x5C);
static_assert(PortSettings<kPayload>::kClusterKey == kSelClusterKey && PortSettings<kPayload>::kPort == kSelPort &&
              PortSettings<kPayload>::kNumServers == 0x1C && PortSettings<kPayload>::kAffinityKind == 0x2C &&
              PortSettings<kPayload>::kStickyPrefix == 0x30 && PortSettings<kPayload>::kWeightBound == 0x3C &&
              PortSettings<kPayload>::kMethod == 0x40 && PortSettings<kPayload>::kCpaMaster == 0x44 &&
              PortSettings<kPayload>::kMaxHalfOpen == 0x48 && PortSettings<kPayload>::kResetOnServerDown == 0x58);
static_assert(ServerSettings<kPayload>::kServerIdKey == 0x54 && ServerSettings<kPayload>::kClusterKey == 0x58 &&
              ServerSettings<kPayload>::kPort == 0x5C && ServerSettings<kPayload>::kNumListeners == 0x74 &&
              ServerSettings<kPayload>::ListenerAt(0) == 0x78 && ServerSettings<kPayload>::ListenerAt(2) == 0x4A0 &&
              ServerSettings<kPayload>::kPhysicalAddress == 0x4A1 && ServerSettings<kPayload>::kWeight == 0x4A8 &&
              ServerSettings<kPayload>::kRouterAddress == 0x4AC && ServerSettings<kPayload>::kSticky == 0x4B8 &&
              ServerSettings<kPayload>::kCPSMaximum == 0x4C0 &&
              ServerSettings<kPayload>::kAdvisorResponse == 0x5D0 &&
              ServerSettings<kPayload>::kCookieValue == 0x6D1 && ServerSettings<kPayload>::kCloneID == 0x736 &&
              ServerSettings<kPayload>::kEnd <= RuleServerLink::kSetIndex);
static_assert(RuleSettings<kPayload>::kName == kSelRuleName && RuleSettings<kPayload>::kType == 0x2B &&
              RuleSettings<kPayload>::kScope == 0x34 && RuleSettings<kPayload>::kPriority == 0x44 &&
              RuleSettings<kPayload>::kPattern == 0x50 && RuleSettings<kPayload>::kTOSMustBeZero == 0xB4 &&
              RuleSettings<kPayload>::kNumServers == 0xC4 && RuleSettings<kPayload>::kCookieName == 0xC8);
// The flags lie between the fields they follow.
static_assert(ClusterSettings<>::kFlags + ClusterSettings<>::kNumFlags == 0x4b);
static_assert(PortSettings<>::kFlags + PortSettings<>::kNumFlags == PortSettings<>::kResetOnServerDown);
static_assert(ServerSettings<>::ListenerAt(2) == ServerSettings<>::kFlagListeners);
static_assert(ServerSettings<>::kFlags + ServerSettings<>::kNumFlags == ServerSettings<>::kAdvisorRequest);
static_assert(RuleSettings<>::kFlags + RuleSettings<>::kNumFlags == 0xb2);
static_assert(ExecutorStatus::Counter(ExecutorStatus::kNumCounters) == 0xD8);
static_assert(LogRead::kData + LogRead::kMaxCopy <= kRecordSize);
// The most entries that fit in the record.
static_assert((kRecordSize - ServerWeightList::kFirst) / ServerWeightList::kEntrySize == ServerWeightList::kMaxEntries);
static_assert((kRecordSize - ServerList::kFirst) / ServerList::kEntrySize == ServerList::kMaxEntries);
static_assert((kRecordSize - ClusterList::kFirst) / ClusterList::kEntrySize == ClusterList::kMaxEntries);
static_assert((kRecordSize - RuleList::kFirst) / RuleList::kEntrySize == RuleList::kMaxEntries);

}  // namespace rec
