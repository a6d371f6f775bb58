#pragma once
// The test platform's tunnel endpoint as the real platform plays it: a loopback WebSocket server
// for /api/v1/local-runtime/tunnel that dials the TCP target named by the query parameter
// "target" ("host:port") and relays bytes both ways in binary messages. The end of one side is
// passed on as the end of the other (a close message for the target's end of stream, a write
// shutdown toward the target for a close message), so both directions finish cleanly.
//
// It records every handshake and, per tunnel socket, the size of the largest binary message it
// received. The server runs on threads of its own; every method may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/platform.hpp"

namespace korvo::testing {

class TunnelRelay {
public:
    explicit TunnelRelay(std::size_t threads = 2);
    ~TunnelRelay();
    TunnelRelay(const TunnelRelay&) = delete;
    TunnelRelay& operator=(const TunnelRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // "ws://127.0.0.1:{port}/api/v1"
    std::string ws_base() const;

    // How later upgrades are answered (Accept until set; Silent and Deaf count as Refuse 500
    // here).
    void answer(Answer a);

    std::vector<Handshake> handshakes() const;
    // Waits until n tunnel sockets have ended (both directions finished).
    bool wait_ended(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(30)) const;
    std::size_t ended() const;
    // The largest binary message received from the companion over all sockets so far, and the
    // number of binary messages.
    std::size_t largest_message() const;
    std::size_t messages() const;
    // How many sockets ended with a close message from the companion.
    std::size_t closes_received() const;
    // The CPU time its threads have used so far, in seconds.
    double cpu_seconds() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace korvo::testing
