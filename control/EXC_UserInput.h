// The command processor: one command record per call, decoded, run under
// the locks its command needs, and answered in the same record.
#pragma once

#include <cstddef>

#include "../include/EXC_Types.h"

// The command record. It is a wire format between the controller and the
// engine, read and written at the offsets below and never through a struct.
constexpr std::size_t EXC_UCB_SIZE = 64016;
constexpr std::size_t EXC_UCB_HEADER_SIZE = 16;
constexpr std::size_t EXC_UCB_PAYLOAD_SIZE = EXC_UCB_SIZE - EXC_UCB_HEADER_SIZE;

struct EXC_UserCommandBuffer {
    u8 auc[EXC_UCB_SIZE];
};

// Header words, host order.
constexpr std::size_t EXC_UCB_COMMAND = 0x00;      // i32, command code 1..84
constexpr std::size_t EXC_UCB_RESULT = 0x04;       // i32, 0 success, -1 failure
constexpr std::size_t EXC_UCB_RETURN_CODE = 0x08;  // i32, 0 or the command's code
constexpr std::size_t EXC_UCB_LENGTH = 0x0C;       // u32, bytes including the header
constexpr std::size_t EXC_UCB_PAYLOAD = 0x10;

// The settings records of the model are given payload-relative; the
// commands name record offsets. This is the one conversion between them.
constexpr std::size_t EXC_UCBRecordOffset(std::size_t ulPayloadOffset) { return EXC_UCB_PAYLOAD + ulPayloadOffset; }
inline u8* EXC_UCBSettings(u8* pucRecord) { return pucRecord + EXC_UCB_PAYLOAD; }

// Command codes.
enum EXC_CommandCode : i32 {
    EXC_COMMAND_GetExecutor = 1,
    EXC_COMMAND_SetExecutor = 2,
    EXC_COMMAND_GetExecutorStatus = 3,
    EXC_COMMAND_AddCluster = 4,
    EXC_COMMAND_RemoveCluster = 5,
    EXC_COMMAND_ListClusters = 6,
    EXC_COMMAND_GetCluster = 7,
    EXC_COMMAND_SetCluster = 8,
    EXC_COMMAND_GetClusterStatus = 9,
    EXC_COMMAND_AddPort = 10,
    EXC_COMMAND_RemovePort = 11,
    EXC_COMMAND_ListPorts = 12,
    EXC_COMMAND_GetPort = 13,
    EXC_COMMAND_SetPort = 14,
    EXC_COMMAND_GetPortStatus = 15,
    EXC_COMMAND_SetServerWeights = 16,
    EXC_COMMAND_ListServers = 17,
    EXC_COMMAND_AddRule = 18,
    EXC_COMMAND_RemoveRule = 19,
    EXC_COMMAND_ListRules = 20,
    EXC_COMMAND_GetRule = 21,
    EXC_COMMAND_SetRule = 22,
    EXC_COMMAND_GetRuleStatus = 23,
    EXC_COMMAND_RuleUseServer = 24,
    EXC_COMMAND_RuleDropServer = 25,
    EXC_COMMAND_ListRuleServers = 26,
    EXC_COMMAND_AddServer = 27,
    EXC_COMMAND_RemoveServer = 28,
    EXC_COMMAND_MarkServersDown = 29,
    EXC_COMMAND_MarkServersUp = 30,
    EXC_COMMAND_ListServerAddresses = 31,
    EXC_COMMAND_SetServer = 32,
    EXC_COMMAND_GetServerStatus = 33,
    EXC_COMMAND_AddConnection = 34,
    EXC_COMMAND_ReadLog = 35,
    EXC_COMMAND_ReadLogTail = 36,
    EXC_COMMAND_ClearLog = 37,
    EXC_COMMAND_ListConnections = 39,
    EXC_COMMAND_AddBackup = 40,
    EXC_COMMAND_DeleteBackup = 41,
    EXC_COMMAND_AddReach = 43,
    EXC_COMMAND_DeleteReach = 44,
    EXC_COMMAND_AddHeartbeat = 45,
    EXC_COMMAND_DeleteHeartbeat = 46,
    EXC_COMMAND_GetBackupStatus = 47,
    EXC_COMMAND_ChangeReach = 48,
    EXC_COMMAND_BackupTakeover = 51,
    EXC_COMMAND_ReportAffinity = 52,
    EXC_COMMAND_Debug = 53,
    EXC_COMMAND_GetInterfaceList = 54,
    EXC_COMMAND_NicInfo = 55,
    EXC_COMMAND_GetServer = 56,
    EXC_COMMAND_GetExecutorExtra = 57,
    EXC_COMMAND_SetExecutorExtra = 58,
    EXC_COMMAND_Affinity = 59,
    EXC_COMMAND_GetNicAddr = 62,
    EXC_COMMAND_RemoveConnection = 63,
    EXC_COMMAND_GetBytesTransferred = 65,
    EXC_COMMAND_SetBytesPerSecond = 66,
    EXC_COMMAND_ListHalfOpenLimitedPorts = 67,
    EXC_COMMAND_AttackingAddrReport = 68,
    EXC_COMMAND_XDOS_Attack = 69,
    EXC_COMMAND_SetExecutorCPS = 71,
    EXC_COMMAND_SetClusterCPS = 72,
    EXC_COMMAND_SetPortCPS = 80,
    EXC_COMMAND_SetRuleCPS = 81,
    EXC_COMMAND_SetServerCPS = 83,
    EXC_COMMAND_ReturnAddressDebug = 84,
};
constexpr i32 EXC_COMMAND_FIRST = 1;
constexpr i32 EXC_COMMAND_LAST = 84;

// Codes of the processor.
constexpr int EXC_UI_BAD_COMMAND = -10;  // outside 1..84, retired, or not served here

// Runs the record's command and writes the reply into the record. Returns 0
// or the command's code, which also stands in iReturnCode; iResult is -1
// for any nonzero code (the weight bound's +16 included). Called from the
// control device only, with ucbInKernel, after the device has zeroed the
// record beyond the request.
int EXC_UserInput(EXC_UserCommandBuffer* pucb);
// Returns 0; nothing to release.
int EXC_UserInputFree();
