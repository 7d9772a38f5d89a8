// ostvxctl's command language: one command per line, turned into command
// records, sent through a transport, and the replies printed as a person
// reads them.
//
//   cluster add|remove CLUSTER
//   port add CLUSTER PORT [method mac|nat] [proto tcp|udp|tcp+udp]
//            [sticky SECONDS] [stale SECONDS] [bound N] [halfopen N] [reset on|off]
//   port set CLUSTER PORT OPTION...          (the options of port add)
//   port remove CLUSTER PORT
//   server add CLUSTER PORT SERVER [weight N] [mapport PORT] [return ADDRESS]
//            [router ADDRESS] [mac MAC] [name NAME] [type local|remote]
//   server set CLUSTER PORT SERVER [weight N] [return ADDRESS] [router ADDRESS mac MAC]
//            [quiesce off|soft|hard]
//   server remove CLUSTER PORT SERVER
//   server weight CLUSTER PORT SERVER N
//   server down|up CLUSTER PORT SERVER...
//   list [CLUSTER [PORT]]
//   status
//   log [BYTES]  |  log clear
//   nfa ADDRESS  |  router ADDRESS [mac MAC]  |  debug LEVEL
//   apply FILE   (one command per line; # comments, blank lines)
//
// Addresses are dotted, ports and numbers decimal. Clusters and servers are
// named by their addresses: ostvxctl keys each by its address (and names a
// cluster by it), so that it can find them again without state of its own.
// A remote server is another site's engine, reached in GRE through its
// router; a server quiesced hard takes no new connection while the ones it
// has go on (marked down, it loses them).
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "../../include/EXC_Types.h"

// Carries one record to the engine and its reply back into it: 0 with the
// device's result in *piDevice, or -errno when the engine is out of reach.
using EXC_CtlTransport = std::function<int(std::vector<u8>& record, int* piDevice)>;

// Exit codes.
constexpr int EXC_CTL_OK = 0;
constexpr int EXC_CTL_REFUSED = 1;      // the engine refused a command
constexpr int EXC_CTL_USAGE = 2;        // a command that does not parse
constexpr int EXC_CTL_UNREACHABLE = 3;  // the engine could not be reached

// Runs one command given as words (the arguments after the options), or
// "apply FILE". Returns the exit code.
int EXC_CtlRun(std::span<const std::string> words, const EXC_CtlTransport& transport, std::ostream& out,
               std::ostream& err);

// The language's summary, as --help prints it.
const char* EXC_CtlUsage();

// Address and number readers of the language; false when the text is not
// one (nothing written then).
bool EXC_CtlParseAddress(const std::string& text, u32* pulNet);
std::string EXC_CtlAddressText(u32 ulNet);
