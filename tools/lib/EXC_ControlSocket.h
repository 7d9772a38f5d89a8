// The control device of a live host: a Unix stream socket that carries one
// command record in and its reply out, to the machine's device entry.
//
// On a connection, any number of requests, one after the other:
//   request  the record: as many bytes as its header's length word says,
//            header included (16 to 64016);
//   reply    an i32 (host order), the device entry's result, then the
//            record as the device left it: as many bytes as the reply's
//            own length word says (16 to the request's length).
// A command that ran comes back with iResult 0 or -1 and the result word
// equal to its return code. When nothing ran, the result word is the
// refusal and the reply is the request's own header with length 16:
//   -EPERM  the peer is not root (its credentials are read from the socket);
//   -32     a length word outside 16..64016, or a record cut short. The
//           connection ends after it: the stream has no boundary left.
// A refusal of the device itself (its own -EPERM, -32, -14) comes back the
// same way, with the record as it was sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../../include/EXC_Types.h"

// Where ostvxd serves unless told otherwise; the controller's default.
inline constexpr const char* EXC_CONTROL_SOCKET_PATH = "/run/ostvx/control.sock";

// The device's refusal of a record whose length it cannot take.
inline constexpr int EXC_CONTROL_BAD_LENGTH = -32;

// Runs one record through the device: the span holds the request (as many
// bytes as its length word says); the entry leaves the reply in it and
// returns the ioctl's result.
using EXC_DeviceEntry = std::function<int(std::span<u8> record)>;

class EXC_ControlServer {
public:
    explicit EXC_ControlServer(EXC_DeviceEntry entry);
    ~EXC_ControlServer();
    EXC_ControlServer(const EXC_ControlServer&) = delete;
    EXC_ControlServer& operator=(const EXC_ControlServer&) = delete;

    // Creates the socket at path with mode 0600 (its directory, one level,
    // 0755 when missing) and serves it on a thread of its own. A socket file
    // left by a server that is gone is replaced; one with a live server
    // behind it gives -EADDRINUSE, any other file -EEXIST. 0 or -errno.
    [[nodiscard]] int Start(const std::string& path);
    // Stops serving and removes the socket file; also from the destructor.
    void Stop();

    // Records run through the entry, and requests refused without a run.
    std::uint64_t Served() const { return ullServed_.load(std::memory_order_relaxed); }
    std::uint64_t Refused() const { return ullRefused_.load(std::memory_order_relaxed); }

private:
    void Serve();
    void ServeConnection(int fd);

    EXC_DeviceEntry entry_;
    std::string strPath_;
    int fdListen_ = -1;
    int afdStop_[2] = {-1, -1};
    std::thread thread_;
    std::vector<u8> vRecord_;
    std::atomic<std::uint64_t> ullServed_{0};
    std::atomic<std::uint64_t> ullRefused_{0};
};

// The controller's side of the socket.
class EXC_ControlClient {
public:
    EXC_ControlClient() = default;
    ~EXC_ControlClient();
    EXC_ControlClient(const EXC_ControlClient&) = delete;
    EXC_ControlClient& operator=(const EXC_ControlClient&) = delete;

    // 0 or -errno.
    [[nodiscard]] int Connect(const std::string& path);
    // Sends the record (as many bytes as its length word says, 16 to the
    // record's size) and reads the reply into it; the bytes beyond the
    // reply keep what was sent. 0 with the device's result in *piDevice, or
    // -errno (-EPROTO: the reply broke the framing; -EINVAL: a record that
    // cannot be sent).
    [[nodiscard]] int Transact(std::vector<u8>& record, int* piDevice);
    void Close();

private:
    int fd_ = -1;
};
