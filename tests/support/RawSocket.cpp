/*
 * Gives tests plain POSIX sockets without any messaging layer. Unix-domain connect and listen
 * share Address to fill the socket address. SendAll loops over partial sends, WaitForClose drains
 * a stream until end of file or a deadline, and FreePort asks the kernel for an unused loopback
 * port. Failures come back as -1, false or 0 rather than exceptions, and every socket is
 * close-on-exec so children started by tests do not inherit it.
 */
#include "RawSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {

namespace {

// The path must leave room for its terminating NUL, and memcpy copies that NUL: on Linux, with a
// 108-byte sun_path, paths of up to 107 bytes are accepted.
bool Address(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

int ConnectUnix(const std::string& path) {
    sockaddr_un address;
    if (!Address(path, address)) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The descriptor is closed on failure so that a refused connection leaks nothing.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ListenUnix(const std::string& path, int backlog) {
    sockaddr_un address;
    if (!Address(path, address)) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // bind fails when something already exists at the path, so a stale socket file must be removed
    // first.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const void* data, std::size_t length) {
    const auto* at = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. EINTR is
        // retried, and a send of 0 bytes counts as failure so the loop cannot spin.
        const ssize_t sent = send(fd, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        at += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool WaitForClose(int fd, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed on each pass, so interruptions and wakeups without data
        // never extend the total wait beyond patience.
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        // A poll timeout or error goes back to the deadline check, which ends the loop.
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char scratch[256];
        const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        // End of file, or a hard error such as a reset, counts as closed. Data is discarded and
        // the wait goes on.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

// Binding port 0 lets the kernel choose; the socket is closed before returning, so another process
// can take the port before the caller binds it.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace test_support
