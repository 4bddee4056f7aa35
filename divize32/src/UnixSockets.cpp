#include "UnixSockets.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "divize32/MessageFormat.h"

namespace divize {
namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int NewStreamSocket() {
    return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

}  // namespace

UniqueFd::~UniqueFd() { Reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

int UniqueFd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

UniqueFd ListenAt(const std::string& path, mode_t mode, gid_t group) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    UniqueFd fd(NewStreamSocket());
    if (!fd.Valid()) return UniqueFd();
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return UniqueFd();
    }
    // bind created the file with the umask's idea of its mode; connecting
    // needs write access to it, and nobody can connect before listen, so
    // the mode set here is the only one a peer ever meets.
    const bool accessSet =
        (group == static_cast<gid_t>(-1) || chown(path.c_str(), static_cast<uid_t>(-1), group) == 0) &&
        chmod(path.c_str(), mode) == 0;
    if (!accessSet || listen(fd.Get(), SOMAXCONN) != 0) {
        const int error = errno;
        unlink(path.c_str());
        errno = error;
        return UniqueFd();
    }
    return fd;
}

UniqueFd ConnectTo(const std::string& path) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) return UniqueFd();
    // A Unix-domain connect either completes at once or fails with EAGAIN
    // while the listener's backlog is full; retry that for about a second
    // (relative waits only), since the receiver exists and is accepting.
    int delayMs = 1;
    for (int waitedMs = 0;;) {
        UniqueFd fd(NewStreamSocket());
        if (!fd.Valid()) return UniqueFd();
        if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return fd;
        }
        if (errno != EAGAIN || waitedMs >= 1000) return UniqueFd();
        poll(nullptr, 0, delayMs);
        waitedMs += delayMs;
        delayMs = delayMs < 64 ? delayMs * 2 : delayMs;
    }
}

ssize_t SendFramePart(int fd, const void* message, std::uint32_t length, std::uint64_t sent) {
    std::uint8_t prefix[kFramePrefixLength];
    wire::PutU32(prefix, 0, length);
    iovec parts[2];
    int count = 0;
    if (sent < kFramePrefixLength) {
        parts[count++] = iovec{prefix + sent, kFramePrefixLength - sent};
        parts[count++] = iovec{const_cast<void*>(message), length};
    } else {
        parts[count++] = iovec{static_cast<std::uint8_t*>(const_cast<void*>(message)) + (sent - kFramePrefixLength),
                               kFramePrefixLength + length - sent};
    }
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = static_cast<std::size_t>(count);
    for (;;) {
        const ssize_t n = sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool PeerHasClosed(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 0) <= 0) return false;
    if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    if ((entry.revents & POLLIN) != 0) {
        char byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
    return false;
}

UniqueFd MakeWakeFd() { return UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void SignalWakeFd(int fd) {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof(one));
}

void DrainWakeFd(int fd) {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof(count));
}

}  // namespace divize
