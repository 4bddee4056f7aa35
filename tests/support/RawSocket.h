// RawSocket.h - a Unix stream socket as a hostile or careless local peer
// has it: connect, listen, send and wait for the other side to close,
// without the message-queue library in between.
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

}  // namespace test_support
