// NatsServer.h - a real nats-server on 127.0.0.1 for the tests of the fleet
// transport.
//
// NatsServer starts /usr/sbin/nats-server (or /usr/bin/nats-server) on a
// free loopback port with an optional configuration text, waits until its
// log says it is ready, and kills it on Kill or destruction. A server that
// does not come up fails the running test (ADD_FAILURE) and leaves Url()
// empty. Every wait is bounded. Not thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RawSocket.h"

namespace test_support {

class NatsServer {
public:
    // `config` is written to <scratch>/<name>.conf and passed with -c when
    // not empty; `extra` arguments follow; port 0 takes a free one. The
    // server logs to <scratch>/<name>.log.
    NatsServer(const std::string& scratch, const std::string& name, const std::string& config = "",
               const std::vector<std::string>& extra = {}, int port = 0);
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    // "nats://127.0.0.1:<port>".
    const std::string& Url() const { return url_; }
    int Port() const { return port_; }
    bool Running() const { return server_ != nullptr; }
    // SIGKILL and reap.
    void Kill();

private:
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
    std::string url_;
};

// The nats-server program, or "" when it is not installed.
std::string NatsServerProgram();

}  // namespace test_support
