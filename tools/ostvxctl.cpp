// ostvxctl: the controller of a live host. Sends command records to ostvxd
// through its control socket and prints the replies; the language is in
// tools/lib/EXC_Ctl.h.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "lib/EXC_ControlSocket.h"
#include "lib/EXC_Ctl.h"

int main(int argc, char** argv) {
    std::string path = EXC_CONTROL_SOCKET_PATH;
    if (const char* psz = std::getenv("OSTVX_CONTROL_SOCKET"); psz != nullptr && *psz != 0) path = psz;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (!words.empty()) {
            words.push_back(a);
        } else if (a == "-h" || a == "--help") {
            std::cout << EXC_CtlUsage();
            return EXC_CTL_OK;
        } else if (a == "-s" || a == "--socket") {
            if (++i >= argc) {
                std::cerr << "ostvxctl: " << a << " needs a path\n" << EXC_CtlUsage();
                return EXC_CTL_USAGE;
            }
            path = argv[i];
        } else if (a.rfind("--socket=", 0) == 0) {
            path = a.substr(std::strlen("--socket="));
        } else if (a.size() > 1 && a[0] == '-') {
            std::cerr << "ostvxctl: unknown option " << a << "\n" << EXC_CtlUsage();
            return EXC_CTL_USAGE;
        } else {
            words.push_back(a);
        }
    }
    if (words.empty()) {
        std::cerr << EXC_CtlUsage();
        return EXC_CTL_USAGE;
    }

    // One connection for every record of the run, made when the first is sent.
    EXC_ControlClient client;
    bool bConnected = false;
    const EXC_CtlTransport transport = [&](std::vector<u8>& record, int* piDevice) {
        if (!bConnected) {
            if (const int rc = client.Connect(path); rc != 0) return rc;
            bConnected = true;
        }
        const int rc = client.Transact(record, piDevice);
        if (rc != 0) bConnected = false;
        return rc;
    };
    const int iExit = EXC_CtlRun(words, transport, std::cout, std::cerr);
    std::cout.flush();
    if (iExit == EXC_CTL_UNREACHABLE) std::cerr << "ostvxctl: no engine answered at " << path << "\n";
    return iExit;
}
