// ostvxctl's language: the records each command writes, the usage errors
// that send nothing, and the commands run through the module, directly and
// over the control socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../model/EXC_ClusterSet.h"
#include "../../platform/kernel/machine.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_RuntimeState.h"
#include "../../tools/lib/EXC_ControlSocket.h"
#include "../../tools/lib/EXC_Ctl.h"
#include "../../tools/lib/EXC_DeviceEntry.h"
#include "../../tools/lib/EXC_RecordOffsets.h"
#include "../support/EXC_LoadedMachineTest.h"
#include "../support/lib/EXC_CommandBuilder.h"
#include "../support/lib/EXC_ModelBuilder.h"

namespace {

using ClusterRec = rec::ClusterSettings<rec::kPayload>;
using PortRec = rec::PortSettings<rec::kPayload>;
using ServerRec = rec::ServerSettings<rec::kPayload>;
using ExecRec = rec::ExecutorSettings;

// The command lines below spell these addresses out as text, so each constant must stay equal to
// its text form: kVip is the cluster, kS1 and kS2 are servers and kReturn is the return address.
// Both networks are ranges reserved for documentation.
constexpr u32 kVip = EXC_IpAddr(192, 0, 2, 100);
constexpr u32 kS1 = EXC_IpAddr(198, 51, 100, 11);
constexpr u32 kS2 = EXC_IpAddr(198, 51, 100, 12);
constexpr u32 kReturn = EXC_IpAddr(198, 51, 100, 2);

// Stands in for the shell's splitting: runs of blanks count as one and an empty line yields no
// words, which is how the empty row of the usage test reaches the parser. Quotes mean nothing
// here, so no argument in these tests can contain a space.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> v;
    for (std::string w; in >> w;) v.push_back(w);
    return v;
}

// Output and errors are kept apart so that a test can compare a listing exactly and still look for
// a message in the error text.
struct CtlRun {
    int iExit;
    std::string strOut, strErr;
};

// Runs one command line in this process. The transport is the only thing that differs between
// callers: a recorder, a failing stub, the machine's device or a socket client, so the same parser
// and printer are tested over all of them.
CtlRun Ctl(const std::string& line, const EXC_CtlTransport& t) {
    std::ostringstream out, err;
    const std::vector<std::string> w = Words(line);
    const int iExit = EXC_CtlRun(w, t, out, err);
    return {iExit, out.str(), err.str()};
}

// ---- The records, byte by byte ----------------------------------------------------------

struct Field {
    // Counted in bytes from the start of the record. For fields inside a list or a listener, the
    // rows add the entry's own offset to the field's.
    std::size_t off;
    int iWidth;  // 1, 2, 4, 8; -N: N bytes of text
    // Compared with the number as loaded from the record, so a field kept in network order needs
    // its expected value swapped beforehand.
    u64 value;
    // Used only when iWidth is negative. The count includes the terminating zero, so "s1" is given
    // as -3.
    const char* pszText = nullptr;
};

// Records are answered as a device would that ran them all.
struct Capture {
    // One copy for each call of the transport, in sending order; empty means that the command
    // never tried to send.
    std::vector<std::vector<u8>> vSent;
    // A transport reports on two levels: its return value says whether the device was reached, and
    // *piDevice holds what the device itself returned. The command's own code is a third result,
    // inside the record. The lambda keeps a pointer to this Capture, which must therefore outlive
    // it.
    EXC_CtlTransport Transport() {
        return [this](std::vector<u8>& r, int* piDevice) {
            vSent.push_back(r);
            *piDevice = 0;
            // The record goes back as it was sent, so its result word stays at the zero the
            // command wrote and the command counts as done.
            return 0;
        };
    }
};

// Takes only the positive widths; text fields are compared by the caller. Width 8 is the default
// branch.
u64 Read(const std::vector<u8>& r, const Field& f) {
    switch (f.iWidth) {
        case 1: return EXC_Ld8(r.data(), f.off);
        case 2: return EXC_Ld16(r.data(), f.off);
        case 4: return EXC_Ld32(r.data(), f.off);
        default: return EXC_Ld64(r.data(), f.off);
    }
}

// Ports lie in the record in network order. On a little-endian host 8080, which is 0x1F90, is
// therefore expected to load as 0x901F.
constexpr u16 Net16(u16 v) { return EXC_htons(v); }

// Each row names the fields that matter for its command; bytes it does not name are not compared.
// A flag listed with value 0 checks that an option left out is not marked as given.
TEST(CtlRecords, EachCommandWritesItsFieldsAtTheirOffsets) {
    using WL = rec::ServerWeightList;
    using SL = rec::ServerList;
    // Listener fields are relative to their entry, so the rows add this offset of the first
    // listener to reach its address and mapped port.
    const std::size_t kL0 = ServerRec::ListenerAt(0);
    struct Row {
        const char* pszLine;
        i32 iCode;
        std::vector<Field> fields;
    };
    // Method mac is encoded as 0, the same as an untouched field, so only the flag tells "method
    // mac" from no method at all. Some defaults show up too: a server without mapport gets the
    // cluster's port, and one without a name gets its address as text. The MAC address is checked
    // in two loads: bytes 02 00 read as 0x0002, then 5e 00 00 0b as 0x0B00005E. A log request asks
    // for kMaxCopy whatever count was typed, since the cut to size is made after the reply.
    const Row rows[] = {
        {"cluster add 192.0.2.100",
         rec::cmd::kAddCluster,
         {{ClusterRec::kAddress, 4, kVip}, {ClusterRec::kKey, 4, kVip}, {ClusterRec::kName, -12, 0, "192.0.2.100"}}},
        {"cluster remove 192.0.2.100", rec::cmd::kRemoveCluster, {{ClusterRec::kKey, 4, kVip}}},
        {"port add 192.0.2.100 8080 method nat proto tcp sticky 60 stale 900 bound 50 halfopen 100 reset on",
         rec::cmd::kAddPort,
         {{PortRec::kClusterKey, 4, kVip},
          {PortRec::kPort, 2, Net16(8080)},
          {PortRec::kMethod, 2, 1},
          {PortRec::kFlagMethod, 1, 1},
          {PortRec::kType, 1, 1},
          {PortRec::kFlagType, 1, 1},
          {PortRec::kStickyTime, 8, 60},
          {PortRec::kFlagStickyTime, 1, 1},
          {PortRec::kStaleTimeout, 8, 900},
          {PortRec::kFlagStaleTimeout, 1, 1},
          {PortRec::kWeightBound, 2, 50},
          {PortRec::kFlagWeightBound, 1, 1},
          {PortRec::kMaxHalfOpen, 4, 100},
          {PortRec::kFlagMaxHalfOpen, 1, 1},
          {PortRec::kResetOnServerDown, 1, 1},
          {PortRec::kFlagResetOnServerDown, 1, 1},
          {PortRec::kFlagStickyPrefix, 1, 0},
          {PortRec::kFlagCpaMaster, 1, 0}}},
        {"port add 192.0.2.100 80",
         rec::cmd::kAddPort,
         {{PortRec::kPort, 2, Net16(80)}, {PortRec::kFlagMethod, 1, 0}, {PortRec::kFlagType, 1, 0}}},
        {"port set 192.0.2.100 80 method mac proto tcp+udp",
         rec::cmd::kSetPort,
         {{PortRec::kMethod, 2, 0}, {PortRec::kFlagMethod, 1, 1}, {PortRec::kType, 1, 3}}},
        {"port remove 192.0.2.100 80",
         rec::cmd::kRemovePort,
         {{rec::kSelClusterKey, 4, kVip}, {rec::kSelPort, 2, Net16(80)}}},
        {"server add 192.0.2.100 8080 198.51.100.11 weight 3 mapport 80 return 198.51.100.2 mac 02:00:5e:00:00:0b "
         "name s1",
         rec::cmd::kAddServer,
         {{ServerRec::kName, -3, 0, "s1"},
          {ServerRec::kServerIdKey, 4, kS1},
          {ServerRec::kClusterKey, 4, kVip},
          {ServerRec::kPort, 2, Net16(8080)},
          {kL0 + rec::Listener::kAddress, 4, kS1},
          {kL0 + rec::Listener::kMapPort, 2, Net16(80)},
          {ServerRec::kWeight, 2, 3},
          {ServerRec::kFlagWeight, 1, 1},
          {ServerRec::kReturnAddress, 4, kReturn},
          {ServerRec::kFlagReturnAddress, 1, 1},
          {ServerRec::kPhysicalAddress, 2, 0x0002},
          {ServerRec::kPhysicalAddress + 2, 4, 0x0B00005Eu},
          {ServerRec::kFlagRouterAndMac, 1, 0},
          {ServerRec::kFlagListeners, 1, 0}}},
        {"server add 192.0.2.100 80 198.51.100.11",
         rec::cmd::kAddServer,
         {{ServerRec::kName, -14, 0, "198.51.100.11"},
          {kL0 + rec::Listener::kMapPort, 2, Net16(80)},
          {ServerRec::kFlagWeight, 1, 0}}},
        {"server set 192.0.2.100 80 198.51.100.11 router 198.51.100.1 mac 02:00:00:00:00:01",
         rec::cmd::kSetServer,
         {{ServerRec::kServerIdKey, 4, kS1},
          {ServerRec::kRouterAddress, 4, EXC_IpAddr(198, 51, 100, 1)},
          {ServerRec::kFlagRouterAndMac, 1, 1},
          {ServerRec::kPhysicalAddress + 5, 1, 1}}},
        {"server remove 192.0.2.100 80 198.51.100.11",
         rec::cmd::kRemoveServer,
         {{ServerRec::kServerIdKey, 4, kS1}, {ServerRec::kClusterKey, 4, kVip}, {ServerRec::kPort, 2, Net16(80)}}},
        {"server weight 192.0.2.100 80 198.51.100.11 7",
         rec::cmd::kSetServerWeights,
         {{rec::kSelClusterKey, 4, kVip},
          {rec::kSelPort, 2, Net16(80)},
          {WL::kCount, 4, 1},
          {WL::Entry(0) + WL::kServerIdKey, 4, kS1},
          {WL::Entry(0) + WL::kWeight, 2, 7},
          {WL::Entry(0) + WL::kFixedWeight, 1, 0}}},
        {"server down 192.0.2.100 80 198.51.100.11 198.51.100.12",
         rec::cmd::kMarkServersDown,
         {{SL::kCount, 4, 2}, {SL::Entry(0) + SL::kServerIdKey, 4, kS1}, {SL::Entry(1) + SL::kServerIdKey, 4, kS2}}},
        {"server up 192.0.2.100 80 198.51.100.12",
         rec::cmd::kMarkServersUp,
         {{SL::kCount, 4, 1}, {SL::Entry(0) + SL::kServerIdKey, 4, kS2}}},
        {"nfa 192.0.2.2",
         rec::cmd::kSetExecutor,
         {{ExecRec::kNFA, 4, EXC_IpAddr(192, 0, 2, 2)}, {ExecRec::kFlagNFA, 1, 1}, {ExecRec::kFlagClientRouter, 1, 0}}},
        {"router 192.0.2.1 mac 02:00:00:00:00:fe",
         rec::cmd::kSetExecutor,
         {{ExecRec::kClientRouterAddr, 4, EXC_IpAddr(192, 0, 2, 1)},
          {ExecRec::kClientRouterMac + 5, 1, 0xFE},
          {ExecRec::kFlagClientRouter, 1, 1},
          {ExecRec::kFlagNFA, 1, 0}}},
        {"debug 0", rec::cmd::kSetExecutor, {{ExecRec::kDebugLevel, 4, 0}, {ExecRec::kFlagDebugLevel, 1, 1}}},
        {"log clear", rec::cmd::kClearLog, {}},
        {"log 100", rec::cmd::kReadLogTail, {{rec::LogRead::kWanted, 4, rec::LogRead::kMaxCopy}}},
        {"log", rec::cmd::kReadLogTail, {{rec::LogRead::kWanted, 4, rec::LogRead::kMaxCopy}}},
        {"status", rec::cmd::kGetExecutorStatus, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszLine);
        Capture cap;
        const CtlRun run = Ctl(r.pszLine, cap.Transport());
        EXPECT_EQ(run.iExit, EXC_CTL_OK) << run.strErr;
        // Has to be an ASSERT, because the next line indexes the first record. It also shows that
        // one command is exactly one record.
        ASSERT_EQ(cap.vSent.size(), 1u);
        const std::vector<u8>& rec = cap.vSent[0];
        // Checked before any load, because the offsets below are only within bounds if the record
        // has its full size.
        ASSERT_EQ(rec.size(), rec::kRecordSize);
        // Command codes are signed while the loader returns an unsigned word, hence the cast
        // before comparing.
        EXPECT_EQ(static_cast<i32>(EXC_Ld32(rec.data(), rec::kCommand)), r.iCode);
        EXPECT_EQ(EXC_Ld32(rec.data(), rec::kResult), 0u) << "a refusal must be told from a failed command";
        EXPECT_EQ(EXC_Ld32(rec.data(), rec::kLength), rec::kRecordSize);
        for (const Field& f : r.fields) {
            SCOPED_TRACE(::testing::Message() << "at 0x" << std::hex << f.off);
            if (f.iWidth < 0) {
                // The length is passed explicitly, so the string takes in the literal's
                // terminator. For "s1" three bytes are compared, which proves that the name in the
                // record ends there and is not just a prefix of something longer.
                const std::string want(f.pszText, static_cast<std::size_t>(-f.iWidth));  // with its zero
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + f.off), want.size()), want);
            } else {
                EXPECT_EQ(Read(rec, f), f.value);
            }
        }
    }
}

// Every row must be turned down by the parser alone. Exit code, message and the empty capture are
// checked together, since a good message would be worth little if a record had already gone out.
TEST(CtlRecords, AUsageErrorSendsNothing) {
    struct Row {
        // A std::string and not a pointer, because the row with the 65-letter name is put together
        // at run time and its text has to live as long as the table.
        std::string strLine;
        const char* pszMessage;
    };
    // Many rows sit one step outside a range: port 65536, weight 101, bound 0, a name of 65
    // letters, log 63985. The "server down" row ending in "weight" shows that all words after the
    // port are taken as servers, so an option name there is a bad address. A file that cannot be
    // read is a usage error as well.
    const Row rows[] = {
        {"", "unknown command ''"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"cluster", "unknown command 'cluster'"},
        {"cluster add", "missing CLUSTER"},
        {"cluster add 192.0.2", "CLUSTER must be a dotted address, not '192.0.2'"},
        {"cluster add 192.0.2.256", "not '192.0.2.256'"},
        {"cluster add 192.0.2.1.", "not '192.0.2.1.'"},
        {"cluster add 192.0.2.1 extra", "unexpected 'extra'"},
        {"port add 192.0.2.100", "missing PORT"},
        {"port add 192.0.2.100 65536", "PORT must be a number from 0 to 65535, not '65536'"},
        {"port add 192.0.2.100 -1", "not '-1'"},
        {"port add 192.0.2.100 80 method gre", "method must be mac or nat, not 'gre'"},
        {"port add 192.0.2.100 80 method", "method needs a value: mac or nat"},
        {"port add 192.0.2.100 80 method mac method nat", "method given twice"},
        {"port add 192.0.2.100 80 bound 0", "bound must be a weight bound from 1 to 100, not '0'"},
        {"port add 192.0.2.100 80 weight 3", "unexpected 'weight'"},
        {"port set 192.0.2.100 80", "nothing to set"},
        {"server add 192.0.2.100 80 198.51.100.11 weight 101", "weight must be a weight from 0 to 100"},
        {"server add 192.0.2.100 80 198.51.100.11 name " + std::string(65, 'n'), "name must be a name of 1 to 64"},
        {"server add 192.0.2.100 80 198.51.100.11 mac 02:00:00:00:00", "mac must be six hex pairs"},
        {"server set 192.0.2.100 80 198.51.100.11 mac 02:00:00:00:00:01", "router and mac are set together"},
        {"server set 192.0.2.100 80 198.51.100.11", "nothing to set"},
        {"server weight 192.0.2.100 80 198.51.100.11", "missing N"},
        {"server down 192.0.2.100 80", "missing SERVER"},
        {"server down 192.0.2.100 80 198.51.100.11 weight", "SERVER must be a dotted address, not 'weight'"},
        {"list 192.0.2.100 80 9", "unexpected '9'"},
        {"log 63985", "BYTES must be a number from 0 to 63984"},
        {"debug 10", "LEVEL must be a number from 0 to 9"},
        {"apply", "missing FILE"},
        {"apply /nonexistent/ostvx.conf", "cannot read /nonexistent/ostvx.conf"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.strLine);
        Capture cap;
        const CtlRun run = Ctl(r.strLine, cap.Transport());
        EXPECT_EQ(run.iExit, EXC_CTL_USAGE);
        // The messages are fragments, searched for anywhere in the error text, so rows may leave
        // out wording that an earlier row has already covered.
        EXPECT_NE(run.strErr.find(r.pszMessage), std::string::npos) << run.strErr;
        EXPECT_TRUE(cap.vSent.empty());
    }
}

TEST(CtlRecords, AnEngineOutOfReachIsNoRefusal) {
    // Returns a negative errno and leaves the device result unset: nothing was reached, so there
    // is no device answer to read. The exit code must then be the unreachable one and not the
    // refused one.
    const EXC_CtlTransport gone = [](std::vector<u8>&, int*) { return -ECONNREFUSED; };
    const CtlRun run = Ctl("cluster add 192.0.2.100", gone);
    EXPECT_EQ(run.iExit, EXC_CTL_UNREACHABLE);
    EXPECT_NE(run.strErr.find("cannot reach the engine"), std::string::npos) << run.strErr;
}

// ---- Through the module -------------------------------------------------------------------

class CtlEngineTest : public EXC_LoadedMachineTest {
protected:
    // The base class goes first because the builder and the tests work on the machine with the
    // module loaded.
    void SetUp() override {
        EXC_LoadedMachineTest::SetUp();
        mb_.emplace(0);
        // A writable array is needed, since mkdtemp replaces the six X's in place. The finished
        // name is then copied to dir_, as the array ends with this function.
        char acDir[] = "/tmp/ostvx-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        dir_ = acDir;
    }
    void TearDown() override {
        // The builder has to go before the base class takes the machine down. Left to the
        // fixture's destructor, it would be destroyed only after TearDown had finished.
        mb_.reset();
        std::filesystem::remove_all(dir_);
        EXC_LoadedMachineTest::TearDown();
    }

    // The module's control device on this machine, as a controller reaches it.
    EXC_CtlTransport Device() {
        // The ioctl's result goes to *piDevice and the lambda itself returns 0, so an error from
        // the device is reported as a refusal by the device and not as an engine out of reach.
        return [this](std::vector<u8>& r, int* piDevice) {
            *piDevice = EXC_MachineDeviceIoctl(lm_->M(), r);
            return 0;
        };
    }
    CtlRun Do(const std::string& line) { return Ctl(line, Device()); }
    // The name is the same every time, so a second call in one test replaces the first file. The
    // temporary stream is closed at the end of its statement, so the text is on disk before the
    // path is handed out.
    std::string File(const std::string& text) {
        const std::string path = dir_ + "/test.conf";
        std::ofstream(path) << text;
        return path;
    }
    // Reads the module's own counter, so tests can check the effect of a command without relying
    // on the tool's listing.
    u32 Clusters() { return peTheVXExecutor->pcs->ulNumClusters; }

    // Optional so that SetUp and TearDown decide its lifetime, inside that of the loaded machine.
    std::optional<EXC_ModelBuilder> mb_;
    std::string dir_;
};

// A printf format with a single conversion: the state of s2 under port 80. Its padding to eight
// characters keeps the later columns in place for both "up" and "down". The entry for s2 under
// port 8080 is fixed text, because marking a server down applies to one port only. Any other
// percent sign added here would have to be doubled.
const char* kDemoListing =
    "Prot LocalAddress:Port       Method Servers ActiveConn HalfOpen\n"
    "  -> RemoteAddress:Port      Weight State    ActiveConn TotalConn  Name\n"
    "Cluster 192.0.2.100 (2 ports)\n"
    "TCP  192.0.2.100:80          mac          3          0        0\n"
    "  -> 198.51.100.11:80             3 up                0         0  s1\n"
    "  -> 198.51.100.12:80             2 %-8s          0         0  s2\n"
    "  -> 198.51.100.13:80             1 up                0         0  s3\n"
    "TCP  192.0.2.100:8080        nat          3          0        0\n"
    "  -> 198.51.100.11:80             3 up                0         0  s1  return 198.51.100.2\n"
    "  -> 198.51.100.12:80             2 up                0         0  s2  return 198.51.100.2\n"
    "  -> 198.51.100.13:80             1 up                0         0  s3  return 198.51.100.2\n";

std::string DemoListing(const char* pszS2State) {
    // Must hold the whole listing; snprintf would cut a longer one short and the comparison would
    // fail at its end.
    char ac[2048];
    std::snprintf(ac, sizeof ac, kDemoListing, pszS2State);
    return ac;
}

TEST_F(CtlEngineTest, TheDemoConfigurationAppliesAndLists) {
    // The source directory is compiled in, so the test does not depend on where it is started. The
    // file's contents decide the listing above and the codes in the refusal test, so they have to
    // change together.
    const CtlRun apply = Do(std::string("apply ") + EXC_SOURCE_DIR + "/scripts/live/demo.conf");
    ASSERT_EQ(apply.iExit, EXC_CTL_OK) << apply.strErr;
    EXPECT_EQ(peTheVXExecutor->ulNFA, EXC_IpAddr(192, 0, 2, 2));
    EXPECT_EQ(Do("list").strOut, DemoListing("up"));

    // Marked down, a server shows the weight it comes back with.
    EXPECT_EQ(Do("server down 192.0.2.100 80 198.51.100.12").iExit, EXC_CTL_OK);
    // Compares the whole text, so it also shows that nothing but this one state changed: s2 keeps
    // weight 2, and port 8080 still has it up.
    EXPECT_EQ(Do("list").strOut, DemoListing("down"));
    EXPECT_EQ(Do("server up 192.0.2.100 80 198.51.100.12").iExit, EXC_CTL_OK);
    EXPECT_EQ(Do("list").strOut, DemoListing("up"));
}

TEST_F(CtlEngineTest, AListNarrowsToAClusterAndAPort) {
    EXPECT_EQ(Do("list").strOut, "No clusters.\n");
    ASSERT_EQ(Do(std::string("apply ") + EXC_SOURCE_DIR + "/scripts/live/demo.conf").iExit, EXC_CTL_OK);
    // The space after ":80" in the next check matters, as ":80" alone would also match the start
    // of ":8080".
    const std::string port = Do("list 192.0.2.100 80").strOut;
    EXPECT_NE(port.find("192.0.2.100:80 "), std::string::npos);
    EXPECT_EQ(port.find("192.0.2.100:8080"), std::string::npos);
    EXPECT_NE(Do("list 192.0.2.101").strOut.find("No cluster 192.0.2.101."), std::string::npos);

    // Another controller's cluster: its key cannot be told from its name.
    EXC_Command other(EXC_COMMAND_AddCluster);
    // The key is deliberately not the cluster's address. This tool writes the address as the key,
    // as the record test shows, so a cluster keyed with 7 is one it cannot address by key and must
    // list by name only.
    other.Addr(ClusterRec::kAddress, EXC_IpAddr(192, 0, 2, 50)).U32(ClusterRec::kKey, 7);
    other.Text(ClusterRec::kName, "shop");
    ASSERT_EQ(other.Run(), 0);
    // The two lines are matched as one string, so the foreign cluster must come directly before
    // the other, with no port lines between them.
    EXPECT_NE(Do("list").strOut.find("Cluster \"shop\" (not made by ostvxctl: its key is unknown)\n"
                                     "Cluster 192.0.2.100 (2 ports)\n"),
              std::string::npos);
    EXPECT_EQ(Do("cluster remove 192.0.2.100").iExit, EXC_CTL_OK);
    EXPECT_EQ(Do("list").strOut.find("Cluster 192.0.2.100"), std::string::npos);
}

TEST_F(CtlEngineTest, ARefusalNamesItsCode) {
    // The rows depend on what the demo file sets up, such as the existing port 80, the server
    // already on it and the executor's own address, which the second row tries to use as a
    // cluster.
    ASSERT_EQ(Do(std::string("apply ") + EXC_SOURCE_DIR + "/scripts/live/demo.conf").iExit, EXC_CTL_OK);
    struct Row {
        const char* pszLine;
        const char* pszMessage;
    };
    // The same number can mean different things: -1 is EXC_C_NO_PORT for "port remove" but
    // EXC_ENTRY_REFUSED for "server weight", so the name must be looked up by command. Commands on
    // a list add a code for each failed entry after the overall one. The rows share one module,
    // and the "server down" row does mark its first server, which the check after the loop relies
    // on.
    const Row rows[] = {
        {"cluster remove 192.0.2.99", "refused: -5 EXC_CS_NO_CLUSTER (no such cluster)"},
        {"cluster add 192.0.2.2", "refused: -33 EXC_CS_OWN_ADDRESS"},
        {"port add 192.0.2.100 80", "refused: -3 EXC_C_PORT_EXISTS"},
        {"port remove 192.0.2.100 81", "refused: -1 EXC_C_NO_PORT (no such port)"},
        {"server add 192.0.2.100 80 198.51.100.11", "refused: -14 EXC_P_SERVER_EXISTS"},
        {"server add 192.0.2.100 80 192.0.2.100", "refused: -43 EXC_S_LISTENER_IS_CLUSTER"},
        {"server remove 192.0.2.100 80 198.51.100.99", "refused: -11 EXC_P_NO_SERVER"},
        {"server weight 192.0.2.100 80 198.51.100.11 30",
         "refused: -1 EXC_ENTRY_REFUSED (an entry was refused); 198.51.100.11: -36 EXC_S_WEIGHT_REFUSED"},
        {"server down 192.0.2.100 80 198.51.100.11 198.51.100.99",
         "; 198.51.100.99: -11 EXC_P_NO_SERVER (no such server)\n"},
        {"nfa 192.0.2.100", "refused: -35 EXC_E_NFA_IS_CLUSTER"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszLine);
        const CtlRun run = Do(r.pszLine);
        EXPECT_EQ(run.iExit, EXC_CTL_REFUSED);
        // A refusal starts by repeating the command, so that it can be understood when it comes
        // from the middle of a file.
        EXPECT_NE(run.strErr.find(std::string(r.pszLine) + ": "), std::string::npos) << run.strErr;
        EXPECT_NE(run.strErr.find(r.pszMessage), std::string::npos) << run.strErr;
    }
    // The batch's other entry was marked all the same.
    EXPECT_NE(Do("list 192.0.2.100 80").strOut.find("198.51.100.11:80             3 down"), std::string::npos);
}

TEST_F(CtlEngineTest, ApplyStopsAtTheFirstRefusedLine) {
    const std::string path = File(
        "# two clusters\n"
        "cluster add 192.0.2.100   # the first\n"
        "\n"
        "port add 192.0.2.101 80\n"
        "cluster add 192.0.2.101\n");
    const CtlRun run = Do("apply " + path);
    EXPECT_EQ(run.iExit, EXC_CTL_REFUSED);
    // The whole text is compared, so the refusal must be reported once and nothing may follow it.
    EXPECT_EQ(run.strErr, path + ":4: port add 192.0.2.101 80: refused: -5 EXC_CS_NO_CLUSTER (no such cluster)\n");
    // The count of 1 also shows that the cluster added before the refusal stays: apply does not
    // undo earlier lines.
    EXPECT_EQ(Clusters(), 1u) << "the line after the refusal did not run";
}

TEST_F(CtlEngineTest, ApplyParsesTheWholeFileBeforeSendingAnything) {
    // Both bad lines can be recognised without the engine: a malformed address, and an apply
    // inside an applied file. A refusal is different, since it is known only once the line has
    // been sent and earlier lines have taken effect.
    for (const char* pszBad : {"cluster add 192.0.2.300\n", "apply other.conf\n"}) {
        SCOPED_TRACE(pszBad);
        const std::string path = File(std::string("cluster add 192.0.2.100\ncluster add 192.0.2.101\n") + pszBad);
        const CtlRun run = Do("apply " + path);
        EXPECT_EQ(run.iExit, EXC_CTL_USAGE);
        EXPECT_EQ(run.strErr.rfind(path + ":3: ", 0), 0u) << run.strErr;
        EXPECT_EQ(Clusters(), 0u);
    }
}

TEST_F(CtlEngineTest, ADeviceRefusalIsToldFromACommandsCode) {
    // Without this capability the device turns the call down before any command runs. Its -1 is an
    // errno, and the words "by the device" keep it apart from a command code of -1. The capability
    // is put back right after the call, ahead of the checks.
    lm_->M().bCapNetAdmin = false;
    const CtlRun run = Do("cluster add 192.0.2.100");
    lm_->M().bCapNetAdmin = true;
    EXPECT_EQ(run.iExit, EXC_CTL_REFUSED);
    EXPECT_NE(run.strErr.find("refused: by the device: -1 EPERM"), std::string::npos) << run.strErr;
    EXPECT_EQ(Clusters(), 0u);
}

TEST_F(CtlEngineTest, StatusShowsTheExecutor) {
    // Gives the executor an address the status line can be checked against; no cluster is made,
    // hence the expected count of 0.
    ASSERT_EQ(Do("nfa 192.0.2.2").iExit, EXC_CTL_OK);
    const CtlRun status = Do("status");
    EXPECT_EQ(status.iExit, EXC_CTL_OK);
    EXPECT_NE(status.strOut.find("own address 192.0.2.2, 0 clusters"), std::string::npos) << status.strOut;
    EXPECT_NE(status.strOut.find("  packets "), std::string::npos) << status.strOut;
}

TEST_F(CtlEngineTest, TheLogShowsTheRingsTailAndNothingElse) {
    EXPECT_EQ(Do("log clear").iExit, EXC_CTL_OK);
    // An empty ring prints nothing at all, not even a newline.
    EXPECT_EQ(Do("log").strOut, "");
    EXC_LogPrint("ctl %d\n", 42);
    EXPECT_NE(Do("log").strOut.find("ctl 42\n"), std::string::npos);
    // The last three bytes of "ctl 42\n" are '4', '2' and the newline, so the count is in bytes
    // and not in lines.
    EXPECT_EQ(Do("log 3").strOut, "42\n") << "the newest bytes";

    // The reply does not say how long the tail is: a short one must not
    // show the request's own bytes behind it.
    for (const char* pszRing : {"", "abc", "abcdefgh", "abcdefghi", "abcdefghij", "abcdefghijk", "abcdefghijkl",
                                "0123456789012345678901234567890123456789"}) {
        SCOPED_TRACE(pszRing);
        EXPECT_EQ(Do("log clear").iExit, EXC_CTL_OK);
        const std::size_t n = std::strlen(pszRing);
        // Writes the ring directly, without a terminator or newline, to get a tail of exactly n
        // bytes. The offset set next is what marks its end, and it must match n.
        std::memcpy(plogTheVXLog->pucRing, pszRing, n);
        plogTheVXLog->ulOffset = static_cast<u32>(n);
        // Text that does not end in a newline gets one when printed, while an empty ring still
        // prints nothing.
        EXPECT_EQ(Do("log").strOut, n == 0 ? std::string() : std::string(pszRing) + "\n");
    }
}

TEST_F(CtlEngineTest, OverTheControlSocket) {
    kern::Machine& m = lm_->M();
    // The server passes each record to the same device entry the direct tests use, so any
    // difference in results comes from the socket. It is declared before the client and so
    // outlives it, and both are gone before TearDown removes the directory and the machine.
    EXC_ControlServer server([&m](std::span<u8> r) { return EXC_MachineDeviceIoctl(m, r); });
    const std::string path = dir_ + "/control.sock";
    ASSERT_EQ(server.Start(path), 0);
    EXC_ControlClient client;
    ASSERT_EQ(client.Connect(path), 0);
    // Transact's return value is passed on as the transport's result, while the device's own
    // result comes back through piDevice, the same split the direct transport makes.
    const EXC_CtlTransport socket = [&client](std::vector<u8>& r, int* piDevice) {
        return client.Transact(r, piDevice);
    };
    EXPECT_EQ(Ctl("apply " + std::string(EXC_SOURCE_DIR) + "/scripts/live/demo.conf", socket).iExit, EXC_CTL_OK);
    EXPECT_EQ(Ctl("list", socket).strOut, DemoListing("up"));
    // Shows that the command's code, which lies inside the record, makes the way back over the
    // socket and still ends in the refused exit code.
    const CtlRun refused = Ctl("cluster remove 192.0.2.99", socket);
    EXPECT_EQ(refused.iExit, EXC_CTL_REFUSED);
    EXPECT_NE(refused.strErr.find("-5 EXC_CS_NO_CLUSTER"), std::string::npos);
}

}  // namespace
