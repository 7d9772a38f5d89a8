/*
 * Turns a numeric return code into a constant's name and a short text by searching fixed tables. A
 * code from a command that ran goes first through a small table of per-command exceptions for -1,
 * then through the general table; a refusal by the control device has a table of its own. The
 * tables are separate because the same number can mean different things in them. A code without a
 * row still gives a printable result that carries the number. Nothing here changes at run time, so
 * calls may come in any order.
 */
#include "EXC_ReturnCodes.h"

#include "EXC_RecordOffsets.h"

namespace {

// Every code a command of the model, the connection table or the control
// path returns, by its own constant where the code has one.
constexpr EXC_CodeName kCodes[] = {
    {0, "OK", "done"},
    {-1, "EXC_C_NO_PORT", "no such port"},
    {-2, "EXC_C_PORT_POOL_EMPTY", "no port element left"},
    {-3, "EXC_C_PORT_EXISTS", "the port exists"},
    {-4, "EXC_C_FULL_OF_PORTS", "the cluster has its most ports"},
    {-5, "EXC_CS_NO_CLUSTER", "no such cluster"},
    {-6, "EXC_CS_INIT_FAILED", "the cluster could not be set up"},
    {-7, "EXC_CS_POOL_EMPTY", "no cluster element left"},
    {-8, "EXC_CS_KEY_EXISTS", "a cluster has that key"},
    {-9, "EXC_CS_FULL", "the executor has its most clusters"},
    {-10, "EXC_UI_BAD_COMMAND", "unknown, retired or not built command"},
    {-11, "EXC_P_NO_SERVER", "no such server"},
    {-13, "EXC_P_SERVER_POOL_EMPTY", "no server element left"},
    {-14, "EXC_P_SERVER_EXISTS", "a server has that key"},
    {-15, "EXC_P_FULL_OF_SERVERS", "the port has its most servers"},
    {16, "EXC_PW_BOUND_REFUSED", "weight bound outside 1 to 100"},
    {-18, "EXC_C_PORT_INIT_FAILED", "the port could not be set up"},
    {-19, "EXC_NOT_FOUND", "no such connection record of the controller"},
    {-26, "EXC_AT_NO_RECORD", "no such affinity record"},
    {-27, "EXC_AT_NO_MEMORY", "no affinity element left"},
    {-28, "EXC_AT_RECORD_EXISTS", "the affinity record exists"},
    {-33, "EXC_CS_OWN_ADDRESS", "the address is the executor's own"},
    {-35, "EXC_E_NFA_IS_CLUSTER", "the own address is a cluster address"},
    {-36, "EXC_S_WEIGHT_REFUSED", "weight above the port's bound"},
    {-37, "EXC_CR_FTP_DATA_PORT", "the port is the FTP data port"},
    {-38, "EXC_CR_SERVER_DOWN", "the server is marked down"},
    {-39, "EXC_CR_NO_RECORD_LEFT", "no connection record left"},
    {-40, "EXC_CR_NO_SERVER", "no such server"},
    {-41, "EXC_CR_NO_PORT", "no such port"},
    {-42, "EXC_CR_NO_CLUSTER", "no such cluster"},
    {-43, "EXC_S_LISTENER_IS_CLUSTER", "the server's address is a cluster address"},
    {-44, "EXC_P_NO_RULE", "no such rule"},
    {-45, "EXC_P_RULE_POOL_EMPTY", "no rule element left"},
    {-46, "EXC_P_RULE_EXISTS", "the rule exists"},
    {-47, "EXC_P_FULL_OF_RULES", "the port has its most rules"},
    {-48, "EXC_SS_NOT_LINKED", "the server is not linked to the rule"},
    {-49, "EXC_SS_LINK_POOL_EMPTY", "no server-link element left"},
    {-51, "EXC_SS_ALREADY_LINKED", "the server is linked to the rule already"},
    {-52, "EXC_CPA_NOT_SLAVE", "the port shares no master's affinity"},
    {-53, "EXC_CPA_IS_MASTER", "the port is an affinity master"},
    {-54, "EXC_CPA_NO_MASTER", "no such master port"},
    {-55, "EXC_CPA_STICKY_DIFFERS", "sticky times or masks differ"},
    {-56, "EXC_CPA_SERVERS_DIFFER", "the ports have different servers"},
    {-57, "EXC_HA_NO_HEARTBEAT", "no heartbeat pair for the own address"},
    {-58, "EXC_S_COLLOCATED_REFUSED", "collocation refused on this port"},
    {-59, "EXC_P_STICKY_BITS_REFUSED", "sticky prefix outside 1 to 32"},
    {-61, "EXC_CPA_MASTER_IS_SLAVE", "the master shares another's affinity"},
    {-62, "EXC_CPA_NOT_STICKY", "neither port has a sticky time"},
    {-65, "EXC_RAT_NOT_FOUND", "no such return address"},
    {-67, "EXC_RAT_FULL", "the return-address table is full"},
    {-68, "EXC_EPT_NO_PORT", "no ephemeral port left"},
    {-70, "EXC_R_PATTERN_REFUSED", "the pattern does not parse"},
    {-84, "EXC_P_AFFINITY_KIND_REFUSED", "affinity kind needs content routing"},
    {-87, "EXC_CPA_NO_OWN_TABLE", "the port has no affinity table of its own"},
};

// Where -1 is not a missing port.
struct MinusOne {
    // Compared with the caller's command number; a row applies to that one command only.
    i32 iCommand;
    // Returned whole, without setting the code afterwards, so its iCode has to be -1 in a row
    // added here too.
    EXC_CodeName name;
};
// A command needs a row here only if its -1 differs from the general table's "no such port";
// kGetPort has one because its -1 covers a second case as well.
constexpr MinusOne kMinusOne[] = {
    {rec::cmd::kSetServerWeights, {-1, "EXC_ENTRY_REFUSED", "an entry was refused"}},
    {rec::cmd::kMarkServersDown, {-1, "EXC_ENTRY_REFUSED", "an entry was refused"}},
    {rec::cmd::kMarkServersUp, {-1, "EXC_ENTRY_REFUSED", "an entry was refused"}},
    {rec::cmd::kGetPort, {-1, "EXC_C_NO_PORT", "no such port, or a sticky mask without a prefix"}},
};

// The device's own codes: nothing ran.
constexpr EXC_CodeName kDeviceCodes[] = {
    {-1, "EPERM", "not permitted: the caller lacks the network-administration capability"},
    {-14, "EFAULT", "the record could not be copied"},
    {-31, "EXC_DEV_NO_RECORD", "no record given"},
    {-32, "EXC_DEV_BAD_LENGTH", "the record's length is 0 or above 64016"},
};

// The 0 is a placeholder that prv_Find overwrites, so this never reads as success.
constexpr EXC_CodeName kUnknown = {0, "UNKNOWN", "unknown code"};

// Taking the array by reference lets N be deduced, so tables of different lengths share this
// search and rows can be added without keeping a count.
template <std::size_t N>
EXC_CodeName prv_Find(const EXC_CodeName (&table)[N], i32 iCode) {
    // The first match wins, so a second row with the same code in one table would never be found.
    for (const EXC_CodeName& c : table)
        if (c.iCode == iCode) return c;
    EXC_CodeName u = kUnknown;
    // Keeps the number visible to the reader: -12 has no row in kCodes and comes back as {-12,
    // "UNKNOWN", "unknown code"}.
    u.iCode = iCode;
    return u;
}

}  // namespace

// With -1, kMarkServersDown gives EXC_ENTRY_REFUSED, while a command without a row in kMinusOne
// gives EXC_C_NO_PORT.
EXC_CodeName EXC_CommandCodeName(i32 iCommand, i32 iCode) {
    // Has to run before the general search, which has its own row for -1 and would hide the
    // exceptions.
    if (iCode == -1)
        for (const MinusOne& m : kMinusOne)
            if (m.iCommand == iCommand) return m.name;
    return prv_Find(kCodes, iCode);
}

// The caller must know that no command ran, as the number alone does not tell: -14 is EFAULT here
// but EXC_P_SERVER_EXISTS for a command. There is no row for 0, so 0 comes back as UNKNOWN.
EXC_CodeName EXC_DeviceCodeName(i32 iCode) { return prv_Find(kDeviceCodes, iCode); }
