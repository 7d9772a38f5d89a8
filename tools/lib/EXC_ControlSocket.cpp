/*
 * Passes length-framed records over a Unix stream socket between a client and a server that runs
 * them through one entry function. Start binds the socket and launches the Serve thread, which
 * takes one connection at a time and hands it to ServeConnection for as many requests as the peer
 * sends. The byte Stop writes into a pipe is not read by that thread, so it stays visible to each
 * poll here, between connections as well as within a record. On the other side Connect must
 * succeed before Transact, which sends one record and reads the reply into the same buffer.
 */
#include "EXC_ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../../include/EXC_Bytes.h"
#include "EXC_RecordOffsets.h"

namespace {

constexpr std::size_t kHeader = 16;
constexpr std::size_t kResultWord = 4;
// A peer gets this long between requests and within one; the server
// serves one connection at a time, so none may hold it for ever.
constexpr int kIdleMs = 10000;
constexpr int kWithinRecordMs = 5000;
constexpr int kClientSeconds = 30;

enum class Read { Done, Eof, Short, Stopped };

// Reads exactly n bytes. Eof: the peer closed (or stayed idle) before the
// first byte; Short: it stopped within them.
Read prv_ReadAll(int fd, int fdStop, u8* p, std::size_t n, int iFirstMs, int iRestMs) {
    std::size_t got = 0;
    while (got < n) {
        pollfd afd[2] = {{fd, POLLIN, 0}, {fdStop, POLLIN, 0}};
        const int rc = poll(afd, fdStop >= 0 ? 2 : 1, got == 0 ? iFirstMs : iRestMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return got == 0 ? Read::Eof : Read::Short;
        // Tested before the timeout and the data, so a stop wins even while the peer keeps
        // sending.
        if (fdStop >= 0 && (afd[1].revents & POLLIN) != 0) return Read::Stopped;
        if (rc == 0) return got == 0 ? Read::Eof : Read::Short;
        const ssize_t k = read(fd, p + got, n - got);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) return got == 0 ? Read::Eof : Read::Short;
        got += static_cast<std::size_t>(k);
    }
    return Read::Done;
}

bool prv_WriteAll(int fd, const u8* p, std::size_t n) {
    std::size_t put = 0;
    while (put < n) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by
        // default end the process.
        const ssize_t k = send(fd, p + put, n - put, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        put += static_cast<std::size_t>(k);
    }
    return true;
}

bool prv_Address(const std::string& path, sockaddr_un* psa) {
    std::memset(psa, 0, sizeof *psa);
    psa->sun_family = AF_UNIX;
    // The bound leaves at least one zero of the memset behind the path as its terminator. Both
    // callers turn false into -ENAMETOOLONG, for an empty path too.
    if (path.empty() || path.size() >= sizeof psa->sun_path) return false;
    std::memcpy(psa->sun_path, path.data(), path.size());
    return true;
}

void prv_Timeouts(int fd, int iSeconds) {
    const timeval tv{iSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// 0 when nothing is at the path or a dead server's socket was removed.
int prv_ClearStale(const std::string& path, const sockaddr_un& sa) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
    if (!S_ISSOCK(st.st_mode)) return -EEXIST;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // A trial connect tells a live server from a leftover file: success means somebody listens,
    // ECONNREFUSED that nobody does. After any other error the file stays.
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    const int err = errno;
    close(fd);
    if (rc == 0) return -EADDRINUSE;
    if (err != ECONNREFUSED) return -err;
    return unlink(path.c_str()) == 0 ? 0 : -errno;
}

int prv_MakeParent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // The current directory and the root need no mkdir. For "/run/ostvx/control.sock" dir is
    // "/run/ostvx"; if "/run" were missing as well, mkdir would fail with ENOENT.
    if (slash == std::string::npos || slash == 0) return 0;
    const std::string dir = path.substr(0, slash);
    struct stat st{};
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
    if (errno != ENOENT) return -errno;
    return mkdir(dir.c_str(), 0755) == 0 ? 0 : -errno;
}

}  // namespace

EXC_ControlServer::EXC_ControlServer(EXC_DeviceEntry entry) : entry_(std::move(entry)), vRecord_(rec::kRecordSize) {}

EXC_ControlServer::~EXC_ControlServer() { Stop(); }

int EXC_ControlServer::Start(const std::string& path) {
    if (thread_.joinable()) return -EBUSY;
    sockaddr_un sa{};
    if (!prv_Address(path, &sa)) return -ENAMETOOLONG;
    if (const int rc = prv_MakeParent(path); rc != 0) return rc;
    if (const int rc = prv_ClearStale(path, sa); rc != 0) return rc;

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // The mode is set before listen: until then a connect is refused, so
    // no peer gets in under the mode the umask gave the new file.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(fd, 16) != 0 || pipe2(afdStop_, O_CLOEXEC) != 0) {
        const int err = errno;
        close(fd);
        unlink(path.c_str());
        afdStop_[0] = afdStop_[1] = -1;
        return -err;
    }
    fdListen_ = fd;
    strPath_ = path;
    // Started last, because Serve reads fdListen_ and afdStop_ without a lock.
    thread_ = std::thread(&EXC_ControlServer::Serve, this);
    return 0;
}

void EXC_ControlServer::Stop() {
    if (!thread_.joinable()) return;
    const char c = 'x';
    while (write(afdStop_[1], &c, 1) < 0 && errno == EINTR) {
    }
    // The join comes before the closes: until it returns, the thread may still poll these
    // descriptors.
    thread_.join();
    close(fdListen_);
    close(afdStop_[0]);
    close(afdStop_[1]);
    fdListen_ = afdStop_[0] = afdStop_[1] = -1;
    unlink(strPath_.c_str());
    strPath_.clear();
}

void EXC_ControlServer::Serve() {
    for (;;) {
        pollfd afd[2] = {{fdListen_, POLLIN, 0}, {afdStop_[0], POLLIN, 0}};
        if (poll(afd, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((afd[1].revents & POLLIN) != 0) return;
        if ((afd[0].revents & POLLIN) == 0) continue;
        const int fd = accept4(fdListen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ServeConnection(fd);
        close(fd);
    }
}

void EXC_ControlServer::ServeConnection(int fd) {
    // The credentials are those the peer had when it connected.
    ucred cred{};
    socklen_t ulCred = sizeof cred;
    // A failed lookup counts as not root.
    const bool bRoot = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &ulCred) == 0 && ulCred == sizeof cred &&
                       cred.uid == 0;
    prv_Timeouts(fd, kWithinRecordMs / 1000);
    u8* puc = vRecord_.data();

    // Echoes the header now in puc with its length word set to 16, so the client expects no
    // payload behind these 20 bytes.
    const auto refuse = [&](int iCode) {
        ullRefused_.fetch_add(1, std::memory_order_relaxed);
        u8 auc[kResultWord + kHeader];
        EXC_St32(auc, 0, static_cast<u32>(iCode));
        std::memcpy(auc + kResultWord, puc, kHeader);
        EXC_St32(auc, kResultWord + rec::kLength, kHeader);
        return prv_WriteAll(fd, auc, sizeof auc);
    };

    for (;;) {
        // Cleared so that a header cut short is echoed with zeros and not with bytes of the
        // request before it.
        std::memset(puc, 0, kHeader);
        Read r = prv_ReadAll(fd, afdStop_[0], puc, kHeader, kIdleMs, kWithinRecordMs);
        if (r == Read::Short) refuse(EXC_CONTROL_BAD_LENGTH);
        if (r != Read::Done) return;
        const u32 ulLength = EXC_Ld32(puc, rec::kLength);
        if (ulLength < kHeader || ulLength > rec::kRecordSize) {
            refuse(EXC_CONTROL_BAD_LENGTH);
            return;
        }
        // Past the header the peer is within a record, so even the first byte gets the shorter
        // limit, and Eof is as much a cut as Short.
        r = prv_ReadAll(fd, afdStop_[0], puc + kHeader, ulLength - kHeader, kWithinRecordMs, kWithinRecordMs);
        if (r == Read::Eof || r == Read::Short) refuse(EXC_CONTROL_BAD_LENGTH);
        if (r != Read::Done) return;
        // Refused only after the whole record was read: the stream then stands at the next request
        // and the connection can go on.
        if (!bRoot) {
            if (!refuse(-EPERM)) return;
            continue;
        }

        const int iResult = entry_(std::span<u8>(puc, ulLength));
        ullServed_.fetch_add(1, std::memory_order_relaxed);
        // The reply's own length word frames it, so it must say what is sent.
        u32 ulReply = EXC_Ld32(puc, rec::kLength);
        // For a request of 100 bytes, a length word of 200 left by the entry becomes 100 and one
        // of 0 becomes 16.
        if (ulReply < kHeader) ulReply = kHeader;
        if (ulReply > ulLength) ulReply = ulLength;
        EXC_St32(puc, rec::kLength, ulReply);
        u8 aucResult[kResultWord];
        EXC_St32(aucResult, 0, static_cast<u32>(iResult));
        if (!prv_WriteAll(fd, aucResult, sizeof aucResult) || !prv_WriteAll(fd, puc, ulReply)) return;
    }
}

EXC_ControlClient::~EXC_ControlClient() { Close(); }

int EXC_ControlClient::Connect(const std::string& path) {
    Close();
    sockaddr_un sa{};
    if (!prv_Address(path, &sa)) return -ENAMETOOLONG;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    prv_Timeouts(fd, kClientSeconds);
    fd_ = fd;
    return 0;
}

int EXC_ControlClient::Transact(std::vector<u8>& record, int* piDevice) {
    if (fd_ < 0) return -ENOTCONN;
    if (record.size() < kHeader) return -EINVAL;
    const u32 ulLength = EXC_Ld32(record.data(), rec::kLength);
    // These refusals come before any byte is sent, so the connection stays usable. The later
    // failures close it, since the place in the stream is lost.
    if (ulLength < kHeader || ulLength > record.size() || ulLength > rec::kRecordSize) return -EINVAL;
    if (!prv_WriteAll(fd_, record.data(), ulLength)) {
        Close();
        return -EPIPE;
    }

    u8 auc[kResultWord + kHeader];
    if (prv_ReadAll(fd_, -1, auc, sizeof auc, kClientSeconds * 1000, kClientSeconds * 1000) != Read::Done) {
        Close();
        return -EPROTO;
    }
    const u32 ulReply = EXC_Ld32(auc, kResultWord + rec::kLength);
    // The upper bound also keeps the second read inside the caller's record, which holds at least
    // ulLength bytes.
    if (ulReply < kHeader || ulReply > ulLength) {
        Close();
        return -EPROTO;
    }
    std::memcpy(record.data(), auc + kResultWord, kHeader);
    if (prv_ReadAll(fd_, -1, record.data() + kHeader, ulReply - kHeader, kClientSeconds * 1000,
                    kClientSeconds * 1000) != Read::Done) {
        Close();
        return -EPROTO;
    }
    *piDevice = static_cast<int>(EXC_Ld32(auc, 0));
    return 0;
}

void EXC_ControlClient::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}
