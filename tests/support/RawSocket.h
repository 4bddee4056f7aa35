// RawSocket.h - a Unix stream socket as a hostile or careless local peer
// has it: connect, listen, send and wait for the other side to close,
// without the message-queue library in between; and a free loopback port
// for a server a test or benchmark starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "ChildProcess.h"

namespace test_support {

// A connected socket (close-on-exec), or -1 when the path is too long for a
// socket address or nothing listens there.
int ConnectUnix(const std::string& path);
// A socket listening at `path` with this backlog, or -1.
int ListenUnix(const std::string& path, int backlog);
// Sends all `length` bytes (no SIGPIPE); false when the peer stops taking them.
bool SendAll(int fd, const void* data, std::size_t length);
// True when the other side closes the stream within `patience`; what it
// sends meanwhile is read and dropped.
bool WaitForClose(int fd, std::chrono::milliseconds patience = kPatience);

// A TCP port on 127.0.0.1 that the kernel had free just now (bound to port
// 0, read back, released: the caller hands it to its server at once), or 0
// when no socket could be bound.
int FreePort();

}  // namespace test_support
