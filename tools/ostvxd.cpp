// ostvxd: the live host. One machine of the stand-in kernel on real TAP
// interfaces: its devices bound to them, its addresses set, the module
// loaded, its control device served on a Unix socket; until SIGINT, SIGTERM
// or SIGHUP, when the socket stops, the module unloads and the machine's
// buffer and memory totals are printed.
//
// The host's network headers are kept out of this unit: the stand-in's
// own use the same names (platform/kernel/taphost.cpp holds the host side).
#include <pthread.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../platform/kernel/kernel.h"
#include "../platform/kernel/live.h"
#include "../platform/kernel/netsim.h"
#include "../platform/linux/EXC_Linux.h"
#include "lib/EXC_ControlSocket.h"
#include "lib/EXC_Ctl.h"
#include "lib/EXC_DeviceEntry.h"

namespace {

constexpr int kExitClean = 0;
constexpr int kExitFailed = 1;  // the module or the socket would not start, or it left something behind
constexpr int kExitUsage = 2;   // bad arguments, or an interface that cannot be opened

const char kUsage[] =
    "usage: ostvxd [--name NAME] --dev DEV=TAP,ADDR/LEN[,ADDR/LEN...][,mac=MAC][,mtu=N]...\n"
    "              [--route default via ADDR] [--socket PATH]\n"
    "  --dev     a device of the machine bound to the TAP interface TAP (attached when it\n"
    "            exists, made for the run otherwise); its addresses in order: the first is\n"
    "            primary, one on a subnet the device holds already is secondary (an alias,\n"
    "            such as a cluster address the machine answers ARP for)\n"
    "  --route   the machine's default gateway, on an attached subnet\n"
    "  --socket  the control socket, mode 0600, for ostvxctl (/run/ostvx/control.sock)\n"
    "  --name    the machine's name (\"lb\"); device addresses without mac= derive from it\n"
    "Stops on SIGINT, SIGTERM or SIGHUP: exit 0 when the module left nothing behind.\n";

struct DeviceArg {
    std::string strDev;
    std::string strTap;
    kern::DeviceConfig cfg;
    struct Address {
        std::uint32_t ulIp;  // network order
        int iPrefix;
    };
    std::vector<Address> vAddrs;
};

struct Args {
    std::string strName = "lb";
    std::string strSocket = EXC_CONTROL_SOCKET_PATH;
    std::vector<DeviceArg> vDevs;
    std::uint32_t ulGateway = 0;
};

[[noreturn]] void prv_Usage(const std::string& what) {
    std::fprintf(stderr, "ostvxd: %s\n", what.c_str());
    std::exit(kExitUsage);
}

bool prv_Number(std::string_view s, unsigned long ulMax, unsigned long* pul) {
    if (s.empty() || s.size() > 9) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > ulMax) return false;
    *pul = v;
    return true;
}

bool prv_Mac(std::string_view s, std::array<std::uint8_t, 6>* pmac) {
    if (s.size() != 17) return false;
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0 && s[3 * i - 1] != ':') return false;
        unsigned v = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = s[3 * i + k];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        (*pmac)[i] = static_cast<std::uint8_t>(v);
    }
    // A station's own address: neither multicast nor all zeros.
    return ((*pmac)[0] & 1u) == 0 && *pmac != std::array<std::uint8_t, 6>{};
}

std::vector<std::string_view> prv_Split(std::string_view s, char sep) {
    std::vector<std::string_view> v;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = s.find(sep, from);
        v.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return v;
        from = at + 1;
    }
}

bool prv_DeviceName(std::string_view s) {
    if (s.empty() || s.size() >= static_cast<std::size_t>(IFNAMSIZ) || s == "lo") return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == ':'))
            return false;
    return true;
}

DeviceArg prv_ParseDevice(std::string_view spec) {
    const std::string quoted = "--dev " + std::string(spec);
    const std::size_t eq = spec.find('=');
    if (eq == std::string_view::npos) prv_Usage(quoted + ": want DEV=TAP,ADDR/LEN...");
    DeviceArg d;
    d.strDev = std::string(spec.substr(0, eq));
    const std::vector<std::string_view> items = prv_Split(spec.substr(eq + 1), ',');
    d.strTap = std::string(items[0]);
    if (!prv_DeviceName(d.strDev)) prv_Usage(quoted + ": \"" + d.strDev + "\" is no device name");
    if (!prv_DeviceName(d.strTap)) prv_Usage(quoted + ": \"" + d.strTap + "\" is no interface name");
    d.cfg.strName = d.strDev;
    for (std::size_t i = 1; i < items.size(); ++i) {
        const std::string_view it = items[i];
        unsigned long v = 0;
        if (it.starts_with("mac=")) {
            if (!prv_Mac(it.substr(4), &d.cfg.abMac)) prv_Usage(quoted + ": \"" + std::string(it) + "\" is no station's MAC");
            d.cfg.bMac = true;
        } else if (it.starts_with("mtu=")) {
            if (!prv_Number(it.substr(4), 9000, &v) || v < 576)
                prv_Usage(quoted + ": the MTU must be a number from 576 to 9000");
            d.cfg.uMtu = static_cast<unsigned>(v);
        } else {
            const std::size_t slash = it.find('/');
            DeviceArg::Address a{};
            if (slash == std::string_view::npos || !EXC_CtlParseAddress(std::string(it.substr(0, slash)), &a.ulIp) ||
                !prv_Number(it.substr(slash + 1), 32, &v) || v == 0 || a.ulIp == 0)
                prv_Usage(quoted + ": \"" + std::string(it) + "\" is no address a.b.c.d/LEN");
            a.iPrefix = static_cast<int>(v);
            d.vAddrs.push_back(a);
        }
    }
    if (d.vAddrs.empty()) prv_Usage(quoted + ": a device needs an address");
    return d;
}

Args prv_ParseArgs(int argc, char** argv) {
    Args a;
    const auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) prv_Usage(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(kExitClean);
        } else if (arg == "--dev") {
            a.vDevs.push_back(prv_ParseDevice(value(i)));
        } else if (arg == "--socket") {
            a.strSocket = value(i);
            if (a.strSocket.empty() || a.strSocket.size() > 100) prv_Usage("--socket needs a path of 1 to 100 bytes");
        } else if (arg == "--name") {
            a.strName = value(i);
            if (!prv_DeviceName(a.strName)) prv_Usage("--name needs a short name of letters and digits");
        } else if (arg == "--route") {
            if (i + 3 >= argc || std::string_view(argv[i + 1]) != "default" || std::string_view(argv[i + 2]) != "via")
                prv_Usage("want --route default via ADDR");
            if (!EXC_CtlParseAddress(argv[i + 3], &a.ulGateway) || a.ulGateway == 0)
                prv_Usage(std::string("--route: \"") + argv[i + 3] + "\" is no address");
            i += 3;
        } else {
            prv_Usage("unknown argument \"" + arg + "\"; see --help");
        }
    }
    if (a.vDevs.empty()) prv_Usage("no --dev given; see --help");
    for (std::size_t i = 0; i < a.vDevs.size(); ++i)
        for (std::size_t k = 0; k < i; ++k) {
            if (a.vDevs[i].strDev == a.vDevs[k].strDev) prv_Usage("device " + a.vDevs[i].strDev + " given twice");
            if (a.vDevs[i].strTap == a.vDevs[k].strTap) prv_Usage("interface " + a.vDevs[i].strTap + " given twice");
        }
    return a;
}

bool prv_OnAttachedSubnet(const Args& a, std::uint32_t ulIp) {
    for (const DeviceArg& d : a.vDevs)
        for (const DeviceArg::Address& ad : d.vAddrs) {
            const std::uint32_t mask = EXC_htonl(ad.iPrefix == 32 ? ~0u : ~(~0u >> ad.iPrefix));
            if ((ad.ulIp & mask) == (ulIp & mask)) return true;
        }
    return false;
}

// What the machine still holds at the end; also printed when clean.
bool prv_Totals(kern::Machine& m) {
    std::uint64_t ullAlloc = 0, ullFreed = 0, ullLive = 0;
    {
        std::lock_guard<std::mutex> g(m.buffers.mtx);
        ullAlloc = m.buffers.ullAllocated;
        ullFreed = m.buffers.ullFreed;
        ullLive = m.buffers.setLive.size();
    }
    std::size_t ulBlocks = 0;
    std::uint64_t ullBytes = 0;
    {
        kern::MachineScope scope(m);
        ulBlocks = kern::LiveKmallocBlocks();
        ullBytes = kern::LiveKmallocBytes();
    }
    std::fprintf(stderr, "ostvxd: buffers: %llu allocated, %llu freed, %llu live\n",
                 static_cast<unsigned long long>(ullAlloc), static_cast<unsigned long long>(ullFreed),
                 static_cast<unsigned long long>(ullLive));
    std::fprintf(stderr, "ostvxd: kernel memory: %zu blocks, %llu bytes live\n", ulBlocks,
                 static_cast<unsigned long long>(ullBytes));
    const std::string leaks = m.LeakReport();
    if (!leaks.empty()) std::fputs(leaks.c_str(), stderr);
    return ullLive == 0 && ulBlocks == 0 && leaks.empty();
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = prv_ParseArgs(argc, argv);
    if (args.ulGateway != 0 && !prv_OnAttachedSubnet(args, args.ulGateway))
        prv_Usage("--route: " + EXC_CtlAddressText(args.ulGateway) + " lies on no subnet of the devices");

    // Every thread made from here on inherits the mask; the signals are
    // taken by sigwait alone.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::optional<kern::LiveMachine> live(std::in_place, args.strName, kern::LiveOptions{.bEcho = true});
    kern::Machine& m = live->M();
    for (const DeviceArg& d : args.vDevs) {
        net_device* dev = kern::CreateDevice(m, d.cfg);
        for (const DeviceArg::Address& a : d.vAddrs) kern::AddAddress(dev, a.ulIp, a.iPrefix);
    }
    if (args.ulGateway != 0) kern::SetDefaultGateway(m, args.ulGateway);
    for (const DeviceArg& d : args.vDevs) {
        std::string why;
        if (live->BindTap(d.strDev, d.strTap, &why) != 0) {
            std::fprintf(stderr, "ostvxd: %s: %s\n", d.strTap.c_str(), why.c_str());
            return kExitUsage;
        }
    }
    live->Start();

    if (const int rc = kern::LoadModule(m, EXC_MODULE_NAME, &init_module, &cleanup_module); rc != 0) {
        std::fprintf(stderr, "ostvxd: the module did not load: %d\n", rc);
        live->Stop();
        return kExitFailed;
    }
    EXC_ControlServer control([&m](std::span<u8> record) { return EXC_MachineDeviceIoctl(m, record); });
    if (const int rc = control.Start(args.strSocket); rc != 0) {
        std::fprintf(stderr, "ostvxd: cannot serve %s: %s\n", args.strSocket.c_str(), std::strerror(-rc));
        (void)kern::UnloadModule(m, EXC_MODULE_NAME);
        live->Stop();
        return kExitFailed;
    }
    std::fprintf(stderr, "ostvxd: %s serving %s\n", args.strName.c_str(), args.strSocket.c_str());

    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    std::fprintf(stderr, "ostvxd: %s, stopping\n", strsignal(sig));

    // No command behind the unload; the module goes while the devices still
    // carry frames (to the kernel's handlers once its own are gone), then
    // the interfaces and threads.
    control.Stop();
    int rc = kern::UnloadModule(m, EXC_MODULE_NAME);
    if (rc != 0) std::fprintf(stderr, "ostvxd: the module did not unload: %d\n", rc);
    live->Stop();
    const bool bClean = prv_Totals(m);
    live.reset();
    return rc == 0 && bClean ? kExitClean : kExitFailed;
}
