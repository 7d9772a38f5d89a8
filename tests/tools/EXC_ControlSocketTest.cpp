// The control socket: records framed by their own length words both ways,
// refusals that run nothing, the peer's credentials, the socket file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../tools/lib/EXC_ControlSocket.h"
#include "../../tools/lib/EXC_Record.h"

namespace {

// The bytes before the payload. A refusal's reply is a 4-byte result and a header of this size, 20
// bytes in all.
constexpr std::size_t kHeader = 16;

// The value depends on the position and repeats only after 256 bytes, so a payload that arrives
// shifted does not match. Pattern(16) is 0xC0 ^ 0x70 = 0xB0.
u8 Pattern(std::size_t i) { return static_cast<u8>(0xC0 ^ (i * 7)); }

sockaddr_un Address(const std::string& path) {
    // Zeroed, and the copy stops one byte short of the array, so the path is terminated even when
    // it is cut.
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
    return sa;
}

// Gives each test its own directory, socket path and call counter. A test sets iResult_ and
// ulReplyLength_ before it sends a request, and reads seen_ after the reply has come.
class ControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place.
        char acDir[] = "/tmp/ostvx-ctlsock-XXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        dir_ = acDir;
        path_ = dir_ + "/control.sock";
    }
    void TearDown() override {
        // The server goes before its directory does, and while the members its callback uses still
        // exist.
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The fake device: fills the payload with a pattern, sets the result
    // words when it fails, and the reply length when asked to.
    void StartServer() {
        server_ = std::make_unique<EXC_ControlServer>([this](std::span<u8> r) {
            ++calls_;
            seen_ = r.size();
            // Fills the whole request even when a shorter reply is asked for, so a test can tell
            // which bytes really came back.
            for (std::size_t i = kHeader; i < r.size(); ++i) r[i] = Pattern(i);
            if (iResult_ != 0) {
                EXC_St32(r.data(), rec::kResult, static_cast<u32>(-1));
                EXC_St32(r.data(), rec::kReturnCode, static_cast<u32>(iResult_));
            }
            if (ulReplyLength_ != 0) EXC_St32(r.data(), rec::kLength, ulReplyLength_);
            return iResult_;
        });
        ASSERT_EQ(server_->Start(path_), 0);
    }

    // A connection that sends what a test writes, framing or not.
    int Raw() {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un sa = Address(path_);
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        // A server that neither answers nor hangs up makes the read fail after 10 seconds instead
        // of blocking the test for good.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }
    // Collects the pieces a stream may deliver. A count below n means that the peer closed, the
    // read failed or the timeout ran out.
    static std::size_t ReadUpTo(int fd, u8* p, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t k = read(fd, p + got, n - got);
            if (k <= 0) break;
            got += static_cast<std::size_t>(k);
        }
        return got;
    }

    std::string dir_, path_;
    std::unique_ptr<EXC_ControlServer> server_;
    std::atomic<int> calls_{0};
    std::size_t seen_ = 0;
    int iResult_ = 0;
    u32 ulReplyLength_ = 0;
};

TEST_F(ControlSocketTest, RecordsGoThereAndBackFramedByTheirLengthWords) {
    StartServer();
    struct Row {
        const char* pszWhat;
        u32 ulRequest;
        u32 ulReplyLength;  // what the device leaves in the length word; 0 keeps it
        int iResult;
        // The device's length held between the header and the request: 5000 becomes 200, 4 becomes
        // 16, and 64 stays 64.
        u32 ulWant;
    };
    const Row rows[] = {
        {"a reply as long as the request", 200, 0, 0, 200},
        {"a shorter reply: the rest stays as it was sent", 200, 64, 0, 64},
        {"a length word above the request is cut to it", 200, 5000, 0, 200},
        {"a length word below a header still brings the header", 200, 4, 0, kHeader},
        {"a refused command: its code is the result word", 100, 0, -5, 100},
        {"the whole record", static_cast<u32>(rec::kRecordSize), 0, 0, static_cast<u32>(rec::kRecordSize)},
        {"only a header", kHeader, 0, 0, kHeader},
    };
    // All on one connection.
    EXC_ControlClient client;
    ASSERT_EQ(client.Connect(path_), 0);
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszWhat);
        iResult_ = r.iResult;
        ulReplyLength_ = r.ulReplyLength;
        EXC_Record req(3, r.ulRequest);
        // The filler reaches to the end of the record, past the request, so a reply that writes
        // too far shows as well.
        req.Fill(kHeader, rec::kRecordSize - kHeader, 0x5A);
        std::vector<u8> v = req.Record();
        // Starts at a value no row expects, so a result that Transact fails to write is noticed.
        int iDevice = 1;
        // Transact itself succeeds for the refused command too; the device's -5 arrives through
        // iDevice.
        ASSERT_EQ(client.Transact(v, &iDevice), 0);
        EXPECT_EQ(calls_, ++n);
        EXPECT_EQ(seen_, r.ulRequest);
        EXPECT_EQ(iDevice, r.iResult);
        EXPECT_EQ(EXC_Ld32(v.data(), rec::kLength), r.ulWant);
        EXPECT_EQ(static_cast<i32>(EXC_Ld32(v.data(), rec::kResult)), r.iResult == 0 ? 0 : -1);
        std::size_t bad = 0;
        // Bytes below the wanted length must hold the device's pattern and the rest the filler.
        // With a reply of 64, bytes 16 to 63 change and 64 onwards stay 0x5A. Counting the
        // mismatches gives one failure instead of one for each byte.
        for (std::size_t i = kHeader; i < v.size(); ++i) bad += v[i] != (i < r.ulWant ? Pattern(i) : 0x5A);
        EXPECT_EQ(bad, 0u);
    }
    // The refused command counts as served, since it reached the device; Refused() counts requests
    // that did not.
    EXPECT_EQ(server_->Served(), std::size(rows));
    EXPECT_EQ(server_->Refused(), 0u);
}

TEST_F(ControlSocketTest, AMalformedRequestRunsNothingAndEndsTheConnection) {
    StartServer();
    struct Row {
        const char* pszWhat;
        u32 ulLengthWord;
        std::size_t ulSent;  // bytes sent before the write side closes
    };
    const Row rows[] = {
        {"length 0", 0, kHeader},
        {"a length shorter than the header", 15, kHeader},
        {"a length above the record", static_cast<u32>(rec::kRecordSize) + 1, kHeader},
        {"a record cut short", 1000, 500},
        {"a header cut short", 1000, 10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszWhat);
        std::vector<u8> v(2000, 0x33);
        EXC_St32(v.data(), rec::kCommand, 3);
        EXC_St32(v.data(), rec::kResult, 0);
        EXC_St32(v.data(), rec::kLength, r.ulLengthWord);
        const int fd = Raw();
        ASSERT_EQ(write(fd, v.data(), r.ulSent), static_cast<ssize_t>(r.ulSent));
        // Ends the input, so the server sees that a record is cut short instead of waiting for
        // more, while the reply can still be read.
        shutdown(fd, SHUT_WR);
        // One byte more than the expected reply, so anything sent after it would be counted.
        u8 reply[4 + kHeader + 1];
        EXPECT_EQ(ReadUpTo(fd, reply, sizeof reply), 4 + kHeader) << "then the connection ends";
        EXPECT_EQ(static_cast<i32>(EXC_Ld32(reply, 0)), EXC_CONTROL_BAD_LENGTH);
        EXPECT_EQ(EXC_Ld32(reply, 4 + rec::kLength), kHeader);
        // The command word is echoed even when only 10 bytes of the header were sent.
        EXPECT_EQ(EXC_Ld32(reply, 4 + rec::kCommand), r.ulSent >= 4 ? 3u : 0u);
        close(fd);
    }
    EXPECT_EQ(calls_, 0);
    EXPECT_EQ(server_->Refused(), std::size(rows));
    // The server goes on serving.
    EXC_ControlClient client;
    ASSERT_EQ(client.Connect(path_), 0);
    EXC_Record req(3, 64);
    int iDevice = 1;
    ASSERT_EQ(client.Transact(req.Record(), &iDevice), 0);
    EXPECT_EQ(calls_, 1);
}

TEST_F(ControlSocketTest, TheClientRefusesARecordThatCannotBeFramed) {
    StartServer();
    EXC_ControlClient client;
    // Connected first, so that the -EINVAL below comes from the record and not from a missing
    // connection.
    ASSERT_EQ(client.Connect(path_), 0);
    int iDevice = 0;
    for (u32 ulLength : {0u, 15u, static_cast<u32>(rec::kRecordSize) + 1}) {
        EXC_Record req(3, ulLength);
        EXPECT_EQ(client.Transact(req.Record(), &iDevice), -EINVAL) << ulLength;
    }
    // The length word claims 200 bytes in a buffer of 100; sending by that word alone would read
    // past the buffer's end.
    std::vector<u8> shortBuffer(100, 0);
    EXC_St32(shortBuffer.data(), rec::kLength, 200);
    EXPECT_EQ(client.Transact(shortBuffer, &iDevice), -EINVAL);
    EXPECT_EQ(calls_, 0);
}

TEST_F(ControlSocketTest, OnlyRootGetsThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the test connects as uid 65534 and as root";
    StartServer();
    // Only root can set the peer up: the socket is its own, 0600. Handing it
    // to the other user is the only way such a peer can connect at all.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports by exit code, because a failed assertion would be recorded only in its own
    // copy of the test. _exit also keeps it from running exit handlers inherited from the parent.
    if (pid == 0) {
        // The group is changed first: once the user id is given up, the process may no longer
        // change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un sa = Address(path_);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) _exit(11);
        // Twice: a refusal for want of rights keeps the connection.
        for (int i = 0; i < 2; ++i) {
            u8 req[64] = {};
            EXC_St32(req, rec::kCommand, 4);
            EXC_St32(req, rec::kLength, sizeof req);
            if (write(fd, req, sizeof req) != static_cast<ssize_t>(sizeof req)) _exit(12);
            u8 reply[4 + kHeader];
            if (ReadUpTo(fd, reply, sizeof reply) != sizeof reply) _exit(13);
            // The result comes ahead of the header, so the header's words are read at their
            // offsets plus 4.
            if (static_cast<i32>(EXC_Ld32(reply, 0)) != -EPERM) _exit(14);
            if (EXC_Ld32(reply, 4 + rec::kLength) != kHeader || EXC_Ld32(reply, 4 + rec::kCommand) != 4) _exit(15);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10+: the step of the peer that failed";
    EXPECT_EQ(calls_, 0) << "no command ran for the other user";
    // Both requests came over one connection, so refusals are counted by request and not by
    // connection.
    EXPECT_EQ(server_->Refused(), 2u);

    // Root still gets through.
    EXC_ControlClient client;
    ASSERT_EQ(client.Connect(path_), 0);
    EXC_Record req(3, 64);
    int iDevice = 1;
    ASSERT_EQ(client.Transact(req.Record(), &iDevice), 0);
    EXPECT_EQ(calls_, 1);
}

TEST_F(ControlSocketTest, TheSocketIsRootsAloneAndGoesAtStop) {
    StartServer();
    struct stat st{};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    server_->Stop();
    EXPECT_NE(lstat(path_.c_str(), &st), 0);
    EXC_ControlClient client;
    // Connect passes on the error for a path that no longer exists, so the file is gone and not
    // merely unanswered.
    EXPECT_EQ(client.Connect(path_), -ENOENT);
}

TEST_F(ControlSocketTest, WhatLiesAtThePathDecidesTheStart) {
    struct Row {
        const char* pszWhat;
        // A plain function pointer, so the lambdas capture nothing and get the path as an
        // argument.
        void (*prepare)(const std::string& path);
        int iWant;
    };
    const Row rows[] = {
        {"nothing", [](const std::string&) {}, 0},
        {"the socket of a server that is gone",
         [](const std::string& path) {
             // A killed server leaves its bound file behind.
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             const sockaddr_un sa = Address(path);
             ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
             // Closing a bound socket does not remove its file, so connecting to it is now
             // refused; a start must be able to replace such a file.
             close(fd);
         },
         0},
        {"a plain file",
         [](const std::string& path) {
             const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
             close(fd);
         },
         -EEXIST},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszWhat);
        // Clears what the row before left, such as its socket file; removing a path that does not
        // exist is no error.
        std::filesystem::remove(path_);
        r.prepare(path_);
        EXC_ControlServer server([](std::span<u8>) { return 0; });
        EXPECT_EQ(server.Start(path_), r.iWant);
        if (r.iWant == 0) {
            EXC_ControlClient client;
            EXPECT_EQ(client.Connect(path_), 0);
        } else {
            // A failed start must not delete a file that is no socket.
            EXPECT_TRUE(std::filesystem::is_regular_file(path_)) << "left alone";
        }
    }

    // A live server keeps its socket.
    std::filesystem::remove(path_);
    StartServer();
    EXC_ControlServer second([](std::span<u8>) { return 0; });
    // The socket file looks the same as the leftover one above; the difference is that a server
    // still answers on it.
    EXPECT_EQ(second.Start(path_), -EADDRINUSE);
    EXC_ControlClient client;
    ASSERT_EQ(client.Connect(path_), 0);
    EXC_Record req(3, 64);
    int iDevice = 1;
    // The answer comes from the first server, as its call counter shows, so the failed start took
    // neither the path nor the connection.
    ASSERT_EQ(client.Transact(req.Record(), &iDevice), 0);
    EXPECT_EQ(calls_, 1);
}

}  // namespace
