#pragma once
// The simulator's websocket server: serves a WireHandler over JSON-RPC 2.0 on a loopback port,
// speaking the hub protocol of docs/hub-protocol.md (framing, handshake, authentication, errors).
//
// One thread runs all I/O and every call into the handler, so the handler is called one call at a
// time (the household model is single-threaded). A stalled answer waits on a timer, not on that thread.
//
// While the handler's refuse_connections() is true (polled every 50 ms) the listening socket is
// closed, so connection attempts get "connection refused"; it is reopened on the same port afterwards.
// Connections already open stay open. While its hang_upgrades() is true, a new connection is accepted and held
// without an answer to its websocket upgrade, until the peer closes it.
#include "sim/wire.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quellis::sim {

struct WireCredentials {
    std::string user;
    std::string password;
};

class WsServer {
public:
    static constexpr double REFUSE_POLL_S = 0.05;

    // Binds 127.0.0.1:port at once (0 picks a free port; port() tells which). The handler must outlive
    // the server. With credentials, every method but "handshake" is refused until the connection's
    // handshake carried exactly this user and password.
    WsServer(WireHandler &handler, int port = 0, std::optional<WireCredentials> credentials = std::nullopt);
    ~WsServer(); // stops and joins
    WsServer(const WsServer &) = delete;
    WsServer &operator=(const WsServer &) = delete;

    int port() const;

    // Serves on a background thread (in-process tests); returns at once.
    void start();
    // Serves on the calling thread until stop() (the quellis-hubsim executable).
    void run();
    // Closes the listening socket and every connection, and ends run() / the background thread.
    // Safe from any thread; idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace quellis::sim
