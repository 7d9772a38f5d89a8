/*
 * Turns the words of a command line into command records, sends them through the caller's
 * transport and prints the replies. EXC_CtlRun has prv_Parse find the verb in kVerbs and fill a
 * Command, then calls the verb's run function, which builds an EXC_Record and gives it to
 * Session::Send; the reply is read from that same record. A failure travels up as an Outcome, its
 * text in Session::strWhy, and ends as an exit code. The apply verb has no run function: prv_Apply
 * parses a whole file first and then runs its commands in order over one Session. Addresses are
 * held in network byte order.
 */
#include "EXC_Ctl.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <string_view>

#include "EXC_Record.h"
#include "EXC_RecordOffsets.h"
#include "EXC_ReturnCodes.h"

namespace {

using ClusterRec = rec::ClusterSettings<rec::kPayload>;
using PortRec = rec::PortSettings<rec::kPayload>;
using ServerRec = rec::ServerSettings<rec::kPayload>;
using ExecRec = rec::ExecutorSettings;

constexpr std::size_t kListenerAddress = ServerRec::ListenerAt(0) + rec::Listener::kAddress;
constexpr std::size_t kListenerMapPort = ServerRec::ListenerAt(0) + rec::Listener::kMapPort;
// A name ostvxctl gives leaves room for the terminator of the 65-byte
// name fields; the lists carry names in fields of their own sizes.
constexpr std::size_t kNameMax = 64;
constexpr std::size_t kClusterNameField = 65;
constexpr std::size_t kServerNameField = 68;
// As many entries as fit between the start of the list and the end of the largest record; prv_List
// asks for this many and cuts the reply's count to it.
constexpr u32 kPortListMax = (rec::kRecordSize - rec::PortList::kFirst) / rec::PortList::kEntrySize;

// ---- Words of the language ------------------------------------------------------

enum Opt : u32 {
    // Each option is one bit, used in two places: Verb::ulOptions holds those a verb accepts,
    // Command::ulOptions those the user gave.
    kOptMethod = 1u << 0,
    kOptProto = 1u << 1,
    kOptSticky = 1u << 2,
    kOptStale = 1u << 3,
    kOptBound = 1u << 4,
    kOptHalfOpen = 1u << 5,
    kOptReset = 1u << 6,
    kOptWeight = 1u << 7,
    kOptMapPort = 1u << 8,
    kOptReturn = 1u << 9,
    kOptRouter = 1u << 10,
    kOptMac = 1u << 11,
    kOptName = 1u << 12,
    kOptType = 1u << 13,
    kOptQuiesce = 1u << 14,
};
constexpr u32 kPortOptions = kOptMethod | kOptProto | kOptSticky | kOptStale | kOptBound | kOptHalfOpen | kOptReset;

using Mac = std::array<u8, 6>;

struct Verb;

// One command as parsed; nothing is sent before a whole line (or file)
// has parsed.
struct Command {
    const Verb* pverb = nullptr;
    std::string strLine;
    u32 ulCluster = 0;
    u16 usPort = 0;
    bool bScopeCluster = false;
    bool bScopePort = false;
    std::vector<u32> vServers;
    // Holds the number of the Value forms and also the address of the Address form, as nfa and
    // router read it. bValue is set only for numbers, so log can tell "log 0" from a bare "log".
    u32 ulValue = 0;
    bool bValue = false;
    std::string strFile;
    // A field below counts only when its bit is set here: a weight of 0 that was given and a
    // weight that was not given look the same in sWeight.
    u32 ulOptions = 0;  // the options given
    u16 usMethod = 0;
    u8 ucProto = 0;
    u32 ulSticky = 0;
    u32 ulStale = 0;
    i16 sBound = 0;
    u32 ulHalfOpen = 0;
    u8 ucReset = 0;
    i16 sWeight = 0;
    u16 usMapPort = 0;
    u32 ulReturn = 0;
    u32 ulRouter = 0;
    Mac mac{};
    std::string strName;
    u8 ucType = 0;
    u32 ulQuiesce = 0;
    bool Has(Opt o) const { return (ulOptions & o) != 0; }
};

enum class Outcome { Done, Refused, Unreachable };

// Holds references only, so the transport and the stream must outlive it. strWhy is overwritten by
// each failing Send, so a message must be printed before the next request goes out.
struct Session {
    const EXC_CtlTransport& transport;
    std::ostream& out;
    std::string strWhy;  // what went wrong, for the message

    Outcome Send(EXC_Record& r);
};

enum class Operands {
    None,
    Cluster,                 // CLUSTER
    ClusterPort,             // CLUSTER PORT
    ClusterPortServer,       // CLUSTER PORT SERVER
    ClusterPortServers,      // CLUSTER PORT SERVER...
    ClusterPortServerValue,  // CLUSTER PORT SERVER N
    Address,                 // ADDRESS
    Value,                   // N
    OptionalValue,           // [N]
    Scope,                   // [CLUSTER [PORT]]
    File,                    // FILE
};

using RunFn = Outcome (*)(const Command&, Session&);

// One row of the command table. prv_Parse works from eOperands, ulOptions, bNeedsOption and
// ulValueMax, so a new verb with a known operand form needs just a row and a run function. pfnRun
// is null for apply alone, and both callers of run functions test for that first.
struct Verb {
    std::string_view words;
    Operands eOperands;
    u32 ulOptions;
    bool bNeedsOption;
    u32 ulValueMax;  // for Value and OptionalValue
    const char* pszUsage;
    RunFn pfnRun;
};

// ---- Readers of operands and options -------------------------------------------

bool prv_Number(const std::string& s, u32 ulMax, u32* pul) {
    // Ten digits are enough for 4294967295, and the largest ten-digit number, 9999999999, fits
    // easily in 64 bits, so v cannot overflow before the range test. Leading zeros are accepted
    // and a sign is not.
    if (s.empty() || s.size() > 10) return false;
    u64 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<u64>(c - '0');
    }
    if (v > ulMax) return false;
    *pul = static_cast<u32>(v);
    return true;
}

bool prv_Mac(const std::string& s, Mac* pmac) {
    // Six pairs and five colons make 17 characters. Pair i starts at 3 * i with its colon just
    // before it, so the colons stand at 2, 5, 8, 11 and 14, and the fixed size keeps each index in
    // range.
    if (s.size() != 17) return false;
    Mac m{};
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0 && s[3 * i - 1] != ':') return false;
        u32 v = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = s[3 * i + k];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return false;
            // The first digit moves up by one hex place when the second arrives: for "a3" v is 10
            // and then 10 * 16 + 3 = 163.
            v = v * 16 + static_cast<u32>(d);
        }
        m[i] = static_cast<u8>(v);
    }
    *pmac = m;
    return true;
}

using OptionFn = bool (*)(const std::string&, Command&);

struct Option {
    std::string_view name;
    Opt eOpt;
    const char* pszWhat;  // what the value must be
    OptionFn pfn;
};

template <typename T>
bool prv_Ranged(const std::string& s, u32 ulMin, u32 ulMax, T* pv) {
    // The number is read at full width and tested before the cast, so ulMax must fit T. That is
    // why 65536 is refused for a port and does not wrap to 0.
    u32 v = 0;
    if (!prv_Number(s, ulMax, &v) || v < ulMin) return false;
    *pv = static_cast<T>(v);
    return true;
}

constexpr Option kOptions[] = {
    {"method", kOptMethod, "mac or nat",
     [](const std::string& s, Command& c) {
         if (s != "mac" && s != "nat") return false;
         c.usMethod = s == "mac" ? 0 : 1;  // the port's method codes
         return true;
     }},
    {"proto", kOptProto, "tcp, udp or tcp+udp",
     [](const std::string& s, Command& c) {
         // The codes combine as bits, 1 for TCP and 2 for UDP, so both together are 3. 0 stands
         // for an unknown word and makes the reader fail.
         c.ucProto = s == "tcp" ? 1 : s == "udp" ? 2 : s == "tcp+udp" ? 3 : 0;
         return c.ucProto != 0;
     }},
    {"sticky", kOptSticky, "seconds",
     [](const std::string& s, Command& c) { return prv_Number(s, 0xFFFFFFFFu, &c.ulSticky); }},
    {"stale", kOptStale, "seconds",
     [](const std::string& s, Command& c) { return prv_Number(s, 0xFFFFFFFFu, &c.ulStale); }},
    {"bound", kOptBound, "a weight bound from 1 to 100",
     [](const std::string& s, Command& c) { return prv_Ranged(s, 1, 100, &c.sBound); }},
    {"halfopen", kOptHalfOpen, "a number of half-open connections",
     [](const std::string& s, Command& c) { return prv_Number(s, 0xFFFFFFFFu, &c.ulHalfOpen); }},
    {"reset", kOptReset, "on or off",
     [](const std::string& s, Command& c) {
         if (s != "on" && s != "off") return false;
         c.ucReset = s == "on" ? 1 : 0;
         return true;
     }},
    {"weight", kOptWeight, "a weight from 0 to 100",
     [](const std::string& s, Command& c) { return prv_Ranged(s, 0, 100, &c.sWeight); }},
    {"mapport", kOptMapPort, "a port from 1 to 65535",
     [](const std::string& s, Command& c) { return prv_Ranged(s, 1, 65535, &c.usMapPort); }},
    {"return", kOptReturn, "a dotted address",
     [](const std::string& s, Command& c) { return EXC_CtlParseAddress(s, &c.ulReturn); }},
    {"router", kOptRouter, "a dotted address",
     [](const std::string& s, Command& c) { return EXC_CtlParseAddress(s, &c.ulRouter); }},
    {"mac", kOptMac, "six hex pairs like 02:00:00:00:00:01",
     [](const std::string& s, Command& c) { return prv_Mac(s, &c.mac); }},
    {"type", kOptType, "local or remote",
     [](const std::string& s, Command& c) {
         if (s != "local" && s != "remote") return false;
         c.ucType = s == "local" ? 0 : 1;  // the server's type codes
         return true;
     }},
    {"quiesce", kOptQuiesce, "off, soft or hard",
     [](const std::string& s, Command& c) {
         // 3 is no quiesce mode here; it only marks a word that matched none of the three.
         c.ulQuiesce = s == "off" ? 0 : s == "soft" ? 1 : s == "hard" ? 2 : 3;
         return c.ulQuiesce != 3;
     }},
    {"name", kOptName, "a name of 1 to 64 characters",
     [](const std::string& s, Command& c) {
         if (s.empty() || s.size() > kNameMax) return false;
         c.strName = s;
         return true;
     }},
};

// ---- Replies ------------------------------------------------------------------------

std::string prv_Describe(const EXC_CodeName& n) {
    return std::to_string(n.iCode) + " " + n.pszName + " (" + n.pszText + ")";
}

Outcome Session::Send(EXC_Record& r) {
    // The checks run from the outside in: first whether the exchange took place, then the
    // command's own result, then the device's. A failed command is tested before iDevice so that
    // its code is looked up among those of the command, not those of the device.
    int iDevice = 0;
    const int rc = transport(r.Record(), &iDevice);
    if (rc != 0) {
        // The transport returns a negative errno, which strerror needs as a positive number.
        strWhy = std::string("cannot reach the engine: ") + std::strerror(-rc);
        return Outcome::Unreachable;
    }
    // The request goes out with iResult 0: a command that ran and failed
    // sets -1, a refusal before any command leaves it.
    if (r.Result() == -1) {
        strWhy = prv_Describe(EXC_CommandCodeName(r.Command(), r.ReturnCode()));
        return Outcome::Refused;
    }
    if (iDevice != 0) {
        strWhy = "by the device: " + prv_Describe(EXC_DeviceCodeName(iDevice));
        return Outcome::Refused;
    }
    return Outcome::Done;
}

// A batch refused: each refused entry is named after the command's code.
void prv_EntryRefusals(Session& s, const EXC_Record& r, const Command& c, std::size_t ulFirst, std::size_t ulStride,
                       std::size_t ulResult) {
    // Relies on the reply keeping the entries in the order of the request, so that entry i belongs
    // to vServers[i]. The text is appended to what Send wrote: with three servers of which the
    // second has a nonzero code, only that one is added.
    for (std::size_t i = 0; i < c.vServers.size(); ++i) {
        const i32 iCode = r.RI32(ulFirst + ulStride * i + ulResult);
        if (iCode == 0) continue;
        s.strWhy += "; " + EXC_CtlAddressText(c.vServers[i]) + ": " +
                    prv_Describe(EXC_CommandCodeName(r.Command(), iCode));
    }
}

// ---- Records of the commands -----------------------------------------------------

// Clusters and servers are keyed by their addresses.
u32 prv_Key(u32 ulAddress) { return ulAddress; }

// Shared by port add and port set, which differ in the command code alone. Each option given
// writes its value and raises the flag byte beside it; an option left out leaves its flag at zero,
// which keeps "not given" apart from a given 0.
EXC_Record prv_PortRecord(i32 iCode, const Command& c) {
    EXC_Record r(iCode);
    r.U32(PortRec::kClusterKey, prv_Key(c.ulCluster)).Port(PortRec::kPort, c.usPort);
    if (c.Has(kOptMethod)) r.U16(PortRec::kMethod, c.usMethod).U8(PortRec::kFlagMethod, 1);
    if (c.Has(kOptProto)) r.U8(PortRec::kType, c.ucProto).U8(PortRec::kFlagType, 1);
    if (c.Has(kOptSticky)) r.U64(PortRec::kStickyTime, c.ulSticky).U8(PortRec::kFlagStickyTime, 1);
    if (c.Has(kOptStale)) r.U64(PortRec::kStaleTimeout, c.ulStale).U8(PortRec::kFlagStaleTimeout, 1);
    if (c.Has(kOptBound)) r.I16(PortRec::kWeightBound, c.sBound).U8(PortRec::kFlagWeightBound, 1);
    if (c.Has(kOptHalfOpen)) r.U32(PortRec::kMaxHalfOpen, c.ulHalfOpen).U8(PortRec::kFlagMaxHalfOpen, 1);
    if (c.Has(kOptReset)) r.U8(PortRec::kResetOnServerDown, c.ucReset).U8(PortRec::kFlagResetOnServerDown, 1);
    return r;
}

EXC_Record prv_ServerRecord(i32 iCode, const Command& c) {
    // The parser puts at least one server into vServers for each verb that gets here, so front()
    // is valid.
    const u32 ulServer = c.vServers.front();
    EXC_Record r(iCode);
    r.U32(ServerRec::kServerIdKey, prv_Key(ulServer)).U32(ServerRec::kClusterKey, prv_Key(c.ulCluster));
    r.Port(ServerRec::kPort, c.usPort);
    if (c.Has(kOptWeight)) r.I16(ServerRec::kWeight, c.sWeight).U8(ServerRec::kFlagWeight, 1);
    if (c.Has(kOptReturn)) r.Addr(ServerRec::kReturnAddress, c.ulReturn).U8(ServerRec::kFlagReturnAddress, 1);
    // The router and the hardware address are one setting.
    if (c.Has(kOptRouter)) r.Addr(ServerRec::kRouterAddress, c.ulRouter).U8(ServerRec::kFlagRouterAndMac, 1);
    // Raises no flag of its own, because the one set with the router covers this field as well.
    if (c.Has(kOptMac)) r.Bytes(ServerRec::kPhysicalAddress, c.mac);
    if (c.Has(kOptType)) r.U8(ServerRec::kType, c.ucType).U8(ServerRec::kFlagType, 1);
    if (c.Has(kOptQuiesce)) r.U32(ServerRec::kQuiesced, c.ulQuiesce).U8(ServerRec::kFlagQuiesced, 1);
    return r;
}

Outcome prv_ClusterAdd(const Command& c, Session& s) {
    EXC_Record r(rec::cmd::kAddCluster);
    r.Addr(ClusterRec::kAddress, c.ulCluster).U32(ClusterRec::kKey, prv_Key(c.ulCluster));
    // The name is the address in text form. prv_List recognises clusters made here by parsing that
    // name, so another text would make them appear as foreign and hide their ports.
    r.Text(ClusterRec::kName, EXC_CtlAddressText(c.ulCluster));
    return s.Send(r);
}

Outcome prv_ClusterRemove(const Command& c, Session& s) {
    EXC_Record r(rec::cmd::kRemoveCluster);
    r.U32(ClusterRec::kKey, prv_Key(c.ulCluster));
    return s.Send(r);
}

Outcome prv_PortAdd(const Command& c, Session& s) {
    EXC_Record r = prv_PortRecord(rec::cmd::kAddPort, c);
    return s.Send(r);
}

Outcome prv_PortSet(const Command& c, Session& s) {
    EXC_Record r = prv_PortRecord(rec::cmd::kSetPort, c);
    return s.Send(r);
}

Outcome prv_PortRemove(const Command& c, Session& s) {
    EXC_Record r(rec::cmd::kRemovePort);
    r.U32(rec::kSelClusterKey, prv_Key(c.ulCluster)).Port(rec::kSelPort, c.usPort);
    return s.Send(r);
}

Outcome prv_ServerAdd(const Command& c, Session& s) {
    const u32 ulServer = c.vServers.front();
    EXC_Record r = prv_ServerRecord(rec::cmd::kAddServer, c);
    // Without a name option the server is named by its address; prv_ListServers leaves out a name
    // equal to the address and so shows just names that say more.
    r.Text(ServerRec::kName, c.Has(kOptName) ? c.strName : EXC_CtlAddressText(ulServer));
    // The listener's port is the cluster's port unless mapport was given: for port 80 with
    // "mapport 8080" the record carries 8080, without it 80.
    r.Addr(kListenerAddress, ulServer).Port(kListenerMapPort, c.Has(kOptMapPort) ? c.usMapPort : c.usPort);
    return s.Send(r);
}

Outcome prv_ServerSet(const Command& c, Session& s) {
    EXC_Record r = prv_ServerRecord(rec::cmd::kSetServer, c);
    return s.Send(r);
}

Outcome prv_ServerRemove(const Command& c, Session& s) {
    // server remove accepts no options, so this record holds the keys and the port and no raised
    // flag.
    EXC_Record r = prv_ServerRecord(rec::cmd::kRemoveServer, c);
    return s.Send(r);
}

Outcome prv_ServerWeight(const Command& c, Session& s) {
    using L = rec::ServerWeightList;
    EXC_Record r(rec::cmd::kSetServerWeights);
    // The command takes a list; this sends a list of one, so the count is 1 and only Entry(0) is
    // filled.
    r.U32(rec::kSelClusterKey, prv_Key(c.ulCluster)).Port(rec::kSelPort, c.usPort).U32(L::kCount, 1);
    r.U32(L::Entry(0) + L::kServerIdKey, prv_Key(c.vServers.front()));
    // The verb's ulValueMax of 100 was checked while parsing, so the cast loses nothing.
    r.I16(L::Entry(0) + L::kWeight, static_cast<i16>(c.ulValue));
    const Outcome o = s.Send(r);
    // The entries' result words mean something only if the command ran, which a Result of -1
    // shows. After a refusal by the device the record is as it was sent.
    if (o == Outcome::Refused && r.Result() == -1) prv_EntryRefusals(s, r, c, L::kFirst, L::kEntrySize, L::kResult);
    return o;
}

// One request for all servers given, for both directions; iCode alone decides between down and up.
// The parser has limited vServers to kMaxEntries, without which Entry(i) could pass the end of the
// record.
Outcome prv_Mark(i32 iCode, const Command& c, Session& s) {
    using L = rec::ServerList;
    EXC_Record r(iCode);
    r.U32(rec::kSelClusterKey, prv_Key(c.ulCluster)).Port(rec::kSelPort, c.usPort);
    r.U32(L::kCount, static_cast<u32>(c.vServers.size()));
    for (std::size_t i = 0; i < c.vServers.size(); ++i) r.U32(L::Entry(i) + L::kServerIdKey, prv_Key(c.vServers[i]));
    const Outcome o = s.Send(r);
    if (o == Outcome::Refused && r.Result() == -1) prv_EntryRefusals(s, r, c, L::kFirst, L::kEntrySize, L::kResult);
    return o;
}

Outcome prv_ServerDown(const Command& c, Session& s) { return prv_Mark(rec::cmd::kMarkServersDown, c, s); }
Outcome prv_ServerUp(const Command& c, Session& s) { return prv_Mark(rec::cmd::kMarkServersUp, c, s); }

Outcome prv_Nfa(const Command& c, Session& s) {
    EXC_Record r(rec::cmd::kSetExecutor);
    r.Addr(ExecRec::kNFA, c.ulValue).U8(ExecRec::kFlagNFA, 1);
    return s.Send(r);
}

Outcome prv_Router(const Command& c, Session& s) {
    EXC_Record r(rec::cmd::kSetExecutor);
    // Without the mac option c.mac is still all zeros, and it goes out under the same flag as the
    // address.
    r.Addr(ExecRec::kClientRouterAddr, c.ulValue).Bytes(ExecRec::kClientRouterMac, c.mac);
    r.U8(ExecRec::kFlagClientRouter, 1);
    return s.Send(r);
}

Outcome prv_Debug(const Command& c, Session& s) {
    EXC_Record r(rec::cmd::kSetExecutor);
    r.I32(ExecRec::kDebugLevel, static_cast<i32>(c.ulValue)).U8(ExecRec::kFlagDebugLevel, 1);
    return s.Send(r);
}

Outcome prv_LogClear(const Command&, Session& s) {
    EXC_Record r(rec::cmd::kClearLog);
    return s.Send(r);
}

Outcome prv_Log(const Command& c, Session& s) {
    using LR = rec::LogRead;
    // Always the longest tail; a shorter one is its end. The count's bytes
    // are no text (F0 F9 00 00), which the reading below relies on.
    EXC_Record r(rec::cmd::kReadLogTail);
    r.U32(LR::kWanted, LR::kMaxCopy);
    if (const Outcome o = s.Send(r); o != Outcome::Done) return o;
    // The reply does not say how many bytes it holds. The ring's text holds
    // no zero, and behind a tail shorter than the area lie the request's own
    // bytes: zeros, but for the count word, which a tail of 8 to 11 bytes
    // leaves partly in view.
    const std::vector<u8> data = r.RBytes(LR::kData, LR::kMaxCopy);
    // z becomes the length of the text: first the distance to the first zero, then corrected if
    // the end of the request's count word was taken for text.
    std::size_t z = 0;
    while (z < data.size() && data[z] != 0) ++z;
    constexpr std::size_t kWord = LR::kWanted - LR::kData;
    u8 aucWord[4];
    EXC_St32(aucWord, 0, LR::kMaxCopy);
    // Only an end inside the count word is in doubt. A shorter tail meets a zero before the word,
    // and a longer one has overwritten all of it.
    if (z > kWord && z <= kWord + sizeof aucWord) {
        for (std::size_t k = kWord; k < z; ++k) {
            // Finds the first place from which the rest equals what is left of the count word.
            // After a tail of 9 bytes the word's second byte, F9, still stands at 9 and the zero
            // at 10, so z is 10; at k = 8 the bytes differ, at k = 9 F9 matches, and z becomes 9.
            if (std::equal(data.begin() + static_cast<std::ptrdiff_t>(k), data.begin() + static_cast<std::ptrdiff_t>(z),
                           aucWord + (k - kWord))) {
                z = k;
                break;
            }
        }
    }
    std::size_t from = 0;
    // Keeps the last ulValue bytes: with 500 bytes of text and "log 100" the output starts at 400.
    // A number not below z prints everything, and 0 prints nothing. The cut may fall within a
    // line.
    if (c.bValue && c.ulValue < z) from = z - c.ulValue;
    const std::string text(data.begin() + static_cast<std::ptrdiff_t>(from),
                           data.begin() + static_cast<std::ptrdiff_t>(z));
    s.out << text;
    // Ends the output with a line break if the log's last line has none, so that a shell prompt
    // starts on a line of its own.
    if (!text.empty() && text.back() != '\n') s.out << '\n';
    return Outcome::Done;
}

// ---- Listings ---------------------------------------------------------------------------

std::string prv_Format(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
std::string prv_Format(const char* pszFormat, ...) {
    char ac[512];
    va_list ap;
    va_start(ap, pszFormat);
    // vsnprintf cuts longer text to 511 characters and still terminates it, so a long name
    // shortens the line and does not overrun the buffer.
    std::vsnprintf(ac, sizeof ac, pszFormat, ap);
    va_end(ap);
    return ac;
}

const char* prv_ProtoText(u8 ucType) {
    // Looks at the two low bits only, in the same coding the proto option writes.
    switch (ucType & 3) {
        case 1: return "TCP";
        case 2: return "UDP";
        case 3: return "T+U";
        default: return "-";
    }
}

// Knows one code more than the method option can set, since a port listed here need not have been
// configured through this program.
const char* prv_MethodText(u16 usCode) {
    switch (usCode) {
        case 0: return "mac";
        case 1: return "nat";
        case 2: return "cbr";
        default: return "?";
    }
}

std::string prv_Endpoint(u32 ulAddress, u16 usPort) {
    return EXC_CtlAddressText(ulAddress) + ":" + std::to_string(usPort);
}

// The heading formats in prv_List use the same column widths; change them together or the columns
// no longer line up.
constexpr const char* kPortLine = "%-4s %-23s %-6s %7u %10u %8u\n";
constexpr const char* kServerLine = "  -> %-23s %6d %-8s %10u %9u  %s\n";

// Returns nothing because a failure is printed in place: one port whose servers cannot be read
// does not end the listing of the others.
void prv_ListServers(Session& s, u32 ulCluster, u16 usPort, bool bNat) {
    using L = rec::ServerWeightList;
    EXC_Record r(rec::cmd::kListServers);
    r.U32(rec::kSelClusterKey, prv_Key(ulCluster)).Port(rec::kSelPort, usPort).U32(L::kCount, L::kMaxEntries);
    if (s.Send(r) != Outcome::Done) {
        s.out << "  (servers not listed: " << s.strWhy << ")\n";
        return;
    }
    // By address, as a person looks for them; the engine keeps them newest first.
    std::vector<std::size_t> entries;
    for (u32 i = 0; i < std::min<u32>(r.R32(L::kCount), L::kMaxEntries); ++i) entries.push_back(L::Entry(i));
    std::sort(entries.begin(), entries.end(), [&r](std::size_t a, std::size_t b) {
        return EXC_ntohl(r.R32(a + L::kAddress)) < EXC_ntohl(r.R32(b + L::kAddress));
    });
    for (const std::size_t e : entries) {
        const u32 ulAddress = r.R32(e + L::kAddress);
        const std::string name = r.RText(e + L::kName, kServerNameField);
        i16 sWeight = r.RI16(e + L::kWeight);
        std::string state = "up";
        // The defaults hold if the request below fails: the server is then still listed, with the
        // cluster's port and the state "up".
        u16 usMapPort = usPort;
        std::string extra = name == EXC_CtlAddressText(ulAddress) ? "" : name;

        // The server's own settings and figures, found by the key ostvxctl gave it.
        EXC_Record g(rec::cmd::kGetServer);
        g.U32(ServerRec::kServerIdKey, prv_Key(ulAddress)).U32(ServerRec::kClusterKey, prv_Key(ulCluster));
        g.Port(ServerRec::kPort, usPort);
        if (s.Send(g) == Outcome::Done) {
            usMapPort = g.RPort(kListenerMapPort);
            if (g.R32(ServerRec::kQuiesced) != 0) state = "quiesced";
            // The return address is shown for ports with the nat method only. Two blanks part it
            // from a name, if there is one.
            if (bNat) extra += (extra.empty() ? "" : "  ") + std::string("return ") +
                               EXC_CtlAddressText(g.R32(ServerRec::kReturnAddress));
        }
        // A weight of -1 marks a server as down, and this state replaces "quiesced" if that was
        // set above. If no saved weight can be read, the -1 itself is printed.
        if (sWeight == -1) {
            state = "down";
            EXC_Record st(rec::cmd::kGetServerStatus);
            st.U32(rec::ServerStatus::kClusterKey, prv_Key(ulCluster)).Port(rec::ServerStatus::kPort, usPort);
            st.U32(rec::ServerStatus::kServerIdKey, prv_Key(ulAddress));
            // A marked-down server shows the weight it comes back with.
            if (s.Send(st) == Outcome::Done && st.RI16(rec::ServerStatus::kSavedWeight) >= 0)
                sWeight = st.RI16(rec::ServerStatus::kSavedWeight);
        }
        s.out << prv_Format(kServerLine, prv_Endpoint(ulAddress, usMapPort).c_str(), sWeight, state.c_str(),
                            r.R32(e + L::kActiveConnections), r.R32(e + L::kTotalConnections), extra.c_str());
    }
}

void prv_ListPort(Session& s, u32 ulCluster, u16 usPort) {
    EXC_Record g(rec::cmd::kGetPort);
    g.U32(PortRec::kClusterKey, prv_Key(ulCluster)).Port(PortRec::kPort, usPort);
    EXC_Record st(rec::cmd::kGetPortStatus);
    st.U32(rec::PortStatus::kClusterKey, prv_Key(ulCluster)).Port(rec::PortStatus::kPort, usPort);
    // The port was just listed, so a get refused with -1 only found its
    // sticky mask without a prefix, and filled the rest all the same.
    const Outcome og = s.Send(g);
    const bool bGot = og == Outcome::Done || (og == Outcome::Refused && g.Result() == -1 && g.ReturnCode() == -1);
    // The || skips the second request when the first failed, so strWhy still names the reason of
    // the request that matters.
    if (!bGot || s.Send(st) != Outcome::Done) {
        s.out << "     " << prv_Endpoint(ulCluster, usPort) << "  (not read: " << s.strWhy << ")\n";
        return;
    }
    const u16 usMethod = g.R16(PortRec::kMethod);
    s.out << prv_Format(kPortLine, prv_ProtoText(g.R8(PortRec::kType)), prv_Endpoint(ulCluster, usPort).c_str(),
                        prv_MethodText(usMethod), st.R32(rec::PortStatus::kNumServers),
                        st.R32(rec::PortStatus::kActiveConnections), st.R32(rec::PortStatus::kNumHalfOpen));
    prv_ListServers(s, ulCluster, usPort, usMethod == 1);
}

Outcome prv_List(const Command& c, Session& s) {
    using CL = rec::ClusterList;
    EXC_Record r(rec::cmd::kListClusters);
    r.U32(CL::kCount, CL::kMaxEntries);
    if (const Outcome o = s.Send(r); o != Outcome::Done) return o;
    // The count comes from the reply, so it is limited to the entries the record can hold before
    // it serves as an index.
    const u32 n = std::min<u32>(r.R32(CL::kCount), CL::kMaxEntries);
    if (n == 0) {
        s.out << "No clusters.\n";
        return Outcome::Done;
    }
    s.out << prv_Format("%-4s %-23s %-6s %7s %10s %8s\n", "Prot", "LocalAddress:Port", "Method", "Servers",
                        "ActiveConn", "HalfOpen");
    s.out << prv_Format("  -> %-23s %6s %-8s %10s %9s  %s\n", "RemoteAddress:Port", "Weight", "State", "ActiveConn",
                        "TotalConn", "Name");
    // Clusters by address, those of other controllers first.
    struct Named {
        // The key is no part of a list entry; it has to be derived from the name, and bOurs says
        // whether that worked. Where it did not, ulCluster stays 0.
        std::string name;
        bool bOurs;
        u32 ulCluster;
    };
    std::vector<Named> clusters;
    for (u32 i = 0; i < n; ++i) {
        Named e{r.RText(CL::Entry(i), kClusterNameField), false, 0};
        e.bOurs = EXC_CtlParseAddress(e.name, &e.ulCluster);
        clusters.push_back(e);
    }
    std::stable_sort(clusters.begin(), clusters.end(), [](const Named& a, const Named& b) {
        // When just one of the two has a known key, the other goes first. Unknown ones all carry 0
        // and compare as equal, so the stable sort leaves them in the order of the reply.
        return a.bOurs != b.bOurs ? b.bOurs : EXC_ntohl(a.ulCluster) < EXC_ntohl(b.ulCluster);
    });
    bool bAny = false;
    for (const Named& named : clusters) {
        const std::string& name = named.name;
        const u32 ulCluster = named.ulCluster;
        if (!named.bOurs) {
            s.out << "Cluster \"" << name << "\" (not made by ostvxctl: its key is unknown)\n";
            continue;
        }
        if (c.bScopeCluster && ulCluster != c.ulCluster) continue;
        // A get by a key no cluster has answers with the default cluster.
        EXC_Record g(rec::cmd::kGetCluster);
        g.U32(ClusterRec::kKey, prv_Key(ulCluster));
        // A successful reply is not enough: its key must be the one asked for, or the settings
        // belong to another cluster. A foreign cluster whose name merely looks like an address
        // ends here too.
        if (s.Send(g) != Outcome::Done || g.R32(ClusterRec::kKey) != prv_Key(ulCluster)) {
            s.out << "Cluster " << name << " (not made by ostvxctl: its key is unknown)\n";
            continue;
        }
        // Set only once the key is confirmed, so a cluster that was asked for but not found still
        // gets the "No cluster" line at the end.
        bAny = true;
        EXC_Record p(rec::cmd::kListPorts);
        p.U32(rec::kSelClusterKey, prv_Key(ulCluster)).U32(rec::PortList::kCount, kPortListMax);
        // From here on a failure costs one cluster's ports and not the whole listing; the command
        // itself fails only if the list of clusters cannot be read.
        if (s.Send(p) != Outcome::Done) {
            s.out << "Cluster " << name << " (ports not listed: " << s.strWhy << ")\n";
            continue;
        }
        const u32 nPorts = std::min<u32>(p.R32(rec::PortList::kCount), kPortListMax);
        s.out << "Cluster " << name << " (" << nPorts << (nPorts == 1 ? " port)\n" : " ports)\n");
        std::vector<u16> ports;
        for (u32 k = 0; k < nPorts; ++k) ports.push_back(p.RPort(rec::PortList::Entry(k)));
        std::sort(ports.begin(), ports.end());
        for (const u16 usPort : ports)
            if (!c.bScopePort || usPort == c.usPort) prv_ListPort(s, ulCluster, usPort);
    }
    if (c.bScopeCluster && !bAny) s.out << "No cluster " << EXC_CtlAddressText(c.ulCluster) << ".\n";
    return Outcome::Done;
}

Outcome prv_Status(const Command&, Session& s) {
    using X = rec::ExecutorStatus;
    EXC_Record r(rec::cmd::kGetExecutorStatus);
    if (const Outcome o = s.Send(r); o != Outcome::Done) return o;
    const time_t tStart = static_cast<time_t>(static_cast<i32>(r.RI64(X::kStartTime)));
    char acStart[32] = "?";
    // If the time cannot be converted, acStart keeps its "?" and the status is printed all the
    // same.
    if (tm t{}; gmtime_r(&tStart, &t) != nullptr) std::strftime(acStart, sizeof acStart, "%Y-%m-%d %H:%M:%S UTC", &t);
    s.out << "Executor " << r.RText(X::kVersion, X::kVersionSize) << ", own address "
          << EXC_CtlAddressText(r.R32(X::kNFA)) << ", " << r.R32(X::kNumClusters) << " clusters, started "
          << acStart << "\n";
    // Pairs a label with the index of its counter, so that another counter of the same kind needs
    // just a row in kRows.
    struct Row {
        const char* pszName;
        std::size_t ulIndex;
    };
    constexpr Row kRows[] = {
        {"packets", X::kPackets},         {"forwarded on the LAN", X::kForwardedLan},
        {"collocated", X::kColocated},    {"to the local stack", X::kLocalDelivered},
        {"for no cluster", X::kNoCluster}, {"without a server", X::kNoServer},
        {"not forwarded", X::kNotForwarded}, {"short, dropped", X::kShortDropped},
        {"record insert failed", X::kInsertFailed}, {"send failed", X::kSendFailed},
    };
    for (const Row& row : kRows)
        s.out << prv_Format("  %-22s %20llu\n", row.pszName,
                            static_cast<unsigned long long>(r.R64(X::Counter(row.ulIndex))));
    s.out << prv_Format("  %-22s %20u\n", "thousands of bytes", r.R32(X::kBytesTransferred));
    s.out << prv_Format("  %-22s %20u\n", "thousands of bytes/s", r.R32(X::kBytesPerSecond));
    return Outcome::Done;
}

// ---- The table of commands ----------------------------------------------------------------

constexpr u32 kLogMax = rec::LogRead::kMaxCopy;

// Two-word verbs come before the one-word verb they start with.
constexpr Verb kVerbs[] = {
    {"cluster add", Operands::Cluster, 0, false, 0, "cluster add CLUSTER", prv_ClusterAdd},
    {"cluster remove", Operands::Cluster, 0, false, 0, "cluster remove CLUSTER", prv_ClusterRemove},
    {"port add", Operands::ClusterPort, kPortOptions, false, 0,
     "port add CLUSTER PORT [method mac|nat] [proto tcp|udp|tcp+udp] [sticky SECONDS] [stale SECONDS] "
     "[bound N] [halfopen N] [reset on|off]",
     prv_PortAdd},
    {"port set", Operands::ClusterPort, kPortOptions, true, 0, "port set CLUSTER PORT OPTION... (those of port add)",
     prv_PortSet},
    {"port remove", Operands::ClusterPort, 0, false, 0, "port remove CLUSTER PORT", prv_PortRemove},
    {"server add", Operands::ClusterPortServer,
     kOptWeight | kOptMapPort | kOptReturn | kOptRouter | kOptMac | kOptName | kOptType, false, 0,
     "server add CLUSTER PORT SERVER [weight N] [mapport PORT] [return ADDRESS] [router ADDRESS] [mac MAC] "
     "[name NAME] [type local|remote]",
     prv_ServerAdd},
    {"server set", Operands::ClusterPortServer, kOptWeight | kOptReturn | kOptRouter | kOptMac | kOptQuiesce, true, 0,
     "server set CLUSTER PORT SERVER [weight N] [return ADDRESS] [router ADDRESS mac MAC] [quiesce off|soft|hard]",
     prv_ServerSet},
    {"server remove", Operands::ClusterPortServer, 0, false, 0, "server remove CLUSTER PORT SERVER", prv_ServerRemove},
    {"server weight", Operands::ClusterPortServerValue, 0, false, 100, "server weight CLUSTER PORT SERVER N",
     prv_ServerWeight},
    {"server down", Operands::ClusterPortServers, 0, false, 0, "server down CLUSTER PORT SERVER...", prv_ServerDown},
    {"server up", Operands::ClusterPortServers, 0, false, 0, "server up CLUSTER PORT SERVER...", prv_ServerUp},
    {"log clear", Operands::None, 0, false, 0, "log clear", prv_LogClear},
    {"log", Operands::OptionalValue, 0, false, kLogMax, "log [BYTES]", prv_Log},
    {"list", Operands::Scope, 0, false, 0, "list [CLUSTER [PORT]]", prv_List},
    {"status", Operands::None, 0, false, 0, "status", prv_Status},
    {"nfa", Operands::Address, 0, false, 0, "nfa ADDRESS", prv_Nfa},
    {"router", Operands::Address, kOptMac, false, 0, "router ADDRESS [mac MAC]", prv_Router},
    {"debug", Operands::Value, 0, false, 9, "debug LEVEL", prv_Debug},
    {"apply", Operands::File, 0, false, 0, "apply FILE", nullptr},
};

// ---- Parsing --------------------------------------------------------------------------------------

std::vector<std::string> prv_Words(std::string_view line) {
    // Splits at blanks, tabs and carriage returns, so files with CRLF line ends parse like others.
    // There is no quoting: a word from a file cannot contain a blank.
    std::vector<std::string> v;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t j = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        // After trailing blanks i equals j, and no empty word is added.
        if (i > j) v.emplace_back(line.substr(j, i - j));
    }
    return v;
}

std::string prv_Join(std::span<const std::string> words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// The first match wins, and the words must be equal in full. If "log" were tried before "log
// clear", the word "clear" would be taken for its BYTES operand and refused.
const Verb* prv_FindVerb(std::span<const std::string> words, std::size_t* pulUsed) {
    for (const Verb& v : kVerbs) {
        const std::vector<std::string> vw = prv_Words(v.words);
        if (vw.size() > words.size()) continue;
        bool bMatch = true;
        for (std::size_t i = 0; i < vw.size(); ++i) bMatch = bMatch && vw[i] == words[i];
        if (bMatch) {
            *pulUsed = vw.size();
            return &v;
        }
    }
    return nullptr;
}

// Parses the words of one command; an empty result is success.
std::string prv_Parse(std::span<const std::string> words, Command* pc) {
    Command& c = *pc;
    // Kept for messages, since the words themselves are gone when prv_Apply reports a failed line.
    c.strLine = prv_Join(words);
    // The position of the next unread word. prv_FindVerb sets it past the verb, and the readers
    // below move it on, so they must be called in the order of the operands.
    std::size_t i = 0;
    c.pverb = prv_FindVerb(words, &i);
    if (c.pverb == nullptr)
        return "unknown command '" + prv_Join(words.first(std::min<std::size_t>(2, words.size()))) + "'";
    const Verb& v = *c.pverb;
    const std::string usage = std::string("usage: ") + v.pszUsage;
    // The readers return an error text, and an empty string means success, which lets the callers
    // chain them and stop at the first failure.
    const auto next = [&](const char* pszWhat, std::string* ps) -> std::string {
        if (i >= words.size()) return std::string("missing ") + pszWhat + "; " + usage;
        *ps = words[i++];
        return "";
    };
    const auto address = [&](const char* pszWhat, u32* pul) -> std::string {
        std::string w;
        if (std::string e = next(pszWhat, &w); !e.empty()) return e;
        if (!EXC_CtlParseAddress(w, pul)) return std::string(pszWhat) + " must be a dotted address, not '" + w + "'";
        return "";
    };
    const auto port = [&](u16* pus) -> std::string {
        std::string w;
        if (std::string e = next("PORT", &w); !e.empty()) return e;
        // Port 0 is accepted here, unlike in the mapport option, which starts at 1.
        if (!prv_Ranged(w, 0, 65535, pus)) return "PORT must be a number from 0 to 65535, not '" + w + "'";
        return "";
    };
    const auto value = [&](const char* pszWhat) -> std::string {
        std::string w;
        if (std::string e = next(pszWhat, &w); !e.empty()) return e;
        // The upper limit comes from the verb's row: 100 for server weight, 9 for debug.
        if (!prv_Number(w, v.ulValueMax, &c.ulValue))
            return std::string(pszWhat) + " must be a number from 0 to " + std::to_string(v.ulValueMax) + ", not '" +
                   w + "'";
        c.bValue = true;
        return "";
    };

    std::string e;
    // Reads the operands a command must have. Forms whose operands are optional, and the file name
    // of apply, are handled after the switch.
    switch (v.eOperands) {
        case Operands::None:
        case Operands::Scope:
        case Operands::OptionalValue:
        case Operands::File:
            break;
        case Operands::Cluster:
            e = address("CLUSTER", &c.ulCluster);
            break;
        case Operands::ClusterPort:
            if ((e = address("CLUSTER", &c.ulCluster)).empty()) e = port(&c.usPort);
            break;
        case Operands::ClusterPortServer:
        case Operands::ClusterPortServers:
        case Operands::ClusterPortServerValue: {
            if ((e = address("CLUSTER", &c.ulCluster)).empty() && (e = port(&c.usPort)).empty()) {
                u32 ulServer = 0;
                // The first server is compulsory for all three forms, so a missing one is reported
                // and vServers is never left empty on success.
                if ((e = address("SERVER", &ulServer)).empty()) c.vServers.push_back(ulServer);
            }
            if (e.empty() && v.eOperands == Operands::ClusterPortServers) {
                // Takes all the words that are left, so verbs of this form cannot have options:
                // any word that is no address is an error here.
                while (e.empty() && i < words.size()) {
                    u32 ulServer = 0;
                    e = address("SERVER", &ulServer);
                    c.vServers.push_back(ulServer);
                }
                // Protects prv_Mark, which writes one entry for each server into a record of fixed
                // size.
                if (c.vServers.size() > rec::ServerList::kMaxEntries) e = "too many servers in one command";
            }
            if (e.empty() && v.eOperands == Operands::ClusterPortServerValue) e = value("N");
            break;
        }
        case Operands::Address:
            e = address("ADDRESS", &c.ulValue);
            break;
        case Operands::Value:
            e = value("LEVEL");
            break;
    }
    if (!e.empty()) return e;

    // Operands that may be left out.
    if (v.eOperands == Operands::Scope && i < words.size()) {
        if (!(e = address("CLUSTER", &c.ulCluster)).empty()) return e;
        c.bScopeCluster = true;
        // A port is looked for only behind a cluster, so bScopePort implies bScopeCluster.
        if (i < words.size()) {
            if (!(e = port(&c.usPort)).empty()) return e;
            c.bScopePort = true;
        }
    }
    if (v.eOperands == Operands::OptionalValue && i < words.size())
        if (!(e = value("BYTES")).empty()) return e;
    if (v.eOperands == Operands::File)
        if (!(e = next("FILE", &c.strFile)).empty()) return e;

    // Options: NAME VALUE pairs, each at most once.
    while (i < words.size()) {
        const std::string& w = words[i++];
        const Option* po = nullptr;
        for (const Option& o : kOptions)
            if (o.name == w && (v.ulOptions & o.eOpt) != 0) po = &o;
        if (po == nullptr) return "unexpected '" + w + "'; " + usage;
        if (c.Has(po->eOpt)) return std::string(po->name) + " given twice";
        if (i >= words.size()) return std::string(po->name) + " needs a value: " + po->pszWhat;
        // Taken as it stands, even if it is itself the name of an option: "name weight" gives the
        // name "weight".
        const std::string& val = words[i++];
        if (!po->pfn(val, c)) return std::string(po->name) + " must be " + po->pszWhat + ", not '" + val + "'";
        // Set only after the value was accepted, so a set bit means that its field holds a checked
        // value.
        c.ulOptions |= po->eOpt;
    }
    if (v.bNeedsOption && c.ulOptions == 0) return "nothing to set; " + usage;
    // server set has one flag for both fields. A router alone would send zeros as the hardware
    // address under that flag, and a mac alone would raise no flag at all. The run function serves
    // to recognise the verb.
    if (v.pfnRun == prv_ServerSet && c.Has(kOptRouter) != c.Has(kOptMac))
        return "router and mac are set together; " + usage;
    return "";
}

int prv_Exit(Outcome o) {
    return o == Outcome::Done ? EXC_CTL_OK : o == Outcome::Refused ? EXC_CTL_REFUSED : EXC_CTL_UNREACHABLE;
}

int prv_Apply(const std::string& path, Session& s, std::ostream& err) {
    std::ifstream in(path);
    if (!in) {
        // errno is read straight after the failed open, before other work can change it.
        err << "ostvxctl: cannot read " << path << ": " << std::strerror(errno) << "\n";
        return EXC_CTL_USAGE;
    }
    // The whole file parses before anything is sent.
    struct Line {
        int iNumber;
        Command c;
    };
    std::vector<Line> lines;
    std::string text;
    // Counts each line of the file, blank and comment lines included, so the number in a message
    // is the one an editor shows.
    for (int iNumber = 1; std::getline(in, text); ++iNumber) {
        // A '#' starts a comment anywhere in the line, also inside a word, so a name given in a
        // file cannot contain one.
        if (const std::size_t hash = text.find('#'); hash != std::string::npos) text.erase(hash);
        const std::vector<std::string> words = prv_Words(text);
        if (words.empty()) continue;
        Command c;
        if (const std::string e = prv_Parse(words, &c); !e.empty()) {
            err << path << ":" << iNumber << ": " << e << "\n";
            return EXC_CTL_USAGE;
        }
        // The second loop calls pfnRun without a test, so a line without a run function must be
        // turned away here.
        if (c.pverb->pfnRun == nullptr) {
            err << path << ":" << iNumber << ": apply cannot be nested\n";
            return EXC_CTL_USAGE;
        }
        lines.push_back({iNumber, std::move(c)});
    }
    // Runs the lines in file order and stops at the first that is not Done. Lines before it stay
    // in effect, as nothing here takes them back; running the file again sends them again.
    for (const Line& l : lines) {
        const Outcome o = l.c.pverb->pfnRun(l.c, s);
        if (o == Outcome::Done) continue;
        err << path << ":" << l.iNumber << ": " << l.c.strLine << ": "
            << (o == Outcome::Refused ? "refused: " : "") << s.strWhy << "\n";
        return prv_Exit(o);
    }
    // A file with no commands in it ends here as well and counts as success.
    return EXC_CTL_OK;
}

}  // namespace

bool EXC_CtlParseAddress(const std::string& text, u32* pulNet) {
    u32 aul[4] = {};
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        // The scan goes up to four digits so that a part that is too long can be noticed: "0010"
        // has the value 10 and would pass the range test, but its length of 4 is refused. An empty
        // part, as in "10..0.1", fails in prv_Number.
        std::size_t j = i;
        while (j < text.size() && j - i < 4 && text[j] >= '0' && text[j] <= '9') ++j;
        if (!prv_Number(text.substr(i, j - i), 255, &aul[part]) || j - i > 3) return false;
        i = j;
    }
    // Anything behind the fourth part makes the text invalid. prv_List counts on this strictness,
    // since a name that parses is taken for a key.
    if (i != text.size()) return false;
    *pulNet = aul[0] | (aul[1] << 8) | (aul[2] << 16) | (aul[3] << 24);
    return true;
}

std::string EXC_CtlAddressText(u32 ulNet) {
    return std::to_string(ulNet & 0xFF) + "." + std::to_string((ulNet >> 8) & 0xFF) + "." +
           std::to_string((ulNet >> 16) & 0xFF) + "." + std::to_string(ulNet >> 24);
}

const char* EXC_CtlUsage() {
    // Written by hand beside the usage lines in kVerbs, which the parser quotes in its errors, so
    // a change to a command's form has to be made in both.
    return "usage: ostvxctl [--socket PATH] COMMAND\n"
           "  ostvxd's socket: --socket, else $OSTVX_CONTROL_SOCKET, else /run/ostvx/control.sock\n"
           "\n"
           "  cluster add|remove CLUSTER\n"
           "  port add CLUSTER PORT [method mac|nat] [proto tcp|udp|tcp+udp] [sticky SECONDS]\n"
           "           [stale SECONDS] [bound N] [halfopen N] [reset on|off]\n"
           "  port set CLUSTER PORT OPTION...\n"
           "  port remove CLUSTER PORT\n"
           "  server add CLUSTER PORT SERVER [weight N] [mapport PORT] [return ADDRESS]\n"
           "           [router ADDRESS] [mac MAC] [name NAME] [type local|remote]\n"
           "  server set CLUSTER PORT SERVER [weight N] [return ADDRESS] [router ADDRESS mac MAC]\n"
           "           [quiesce off|soft|hard]\n"
           "  server remove CLUSTER PORT SERVER\n"
           "  server weight CLUSTER PORT SERVER N\n"
           "  server down|up CLUSTER PORT SERVER...\n"
           "  list [CLUSTER [PORT]]\n"
           "  status\n"
           "  log [BYTES] | log clear\n"
           "  nfa ADDRESS | router ADDRESS [mac MAC] | debug LEVEL\n"
           "  apply FILE        one command per line, # comments; stops at the first refusal\n"
           "\n"
           "Addresses are dotted, ports and numbers decimal. Clusters and servers are named\n"
           "by their addresses. Exit codes: 0 done, 1 refused by the engine, 2 usage,\n"
           "3 the engine could not be reached.\n";
}

int EXC_CtlRun(std::span<const std::string> words, const EXC_CtlTransport& transport, std::ostream& out,
               std::ostream& err) {
    Session s{transport, out, {}};
    Command c;
    if (const std::string e = prv_Parse(words, &c); !e.empty()) {
        err << "ostvxctl: " << e << "\n";
        return EXC_CTL_USAGE;
    }
    // Tested before the call below, because apply has a null pfnRun. prv_Apply prints its own
    // messages with file and line, so nothing is added to them here.
    if (c.pverb->pfnRun == nullptr) return prv_Apply(c.strFile, s, err);
    const Outcome o = c.pverb->pfnRun(c, s);
    if (o != Outcome::Done)
        err << "ostvxctl: " << c.strLine << ": " << (o == Outcome::Refused ? "refused: " : "") << s.strWhy << "\n";
    // Turns the outcome into the exit code, so a caller can tell a refusal by the engine from an
    // engine that was not reached without reading the message.
    return prv_Exit(o);
}
