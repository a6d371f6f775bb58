#pragma once
// Listening TCP sockets for tests, always on loopback addresses: in this process, or held by a
// child process so that tests can see sockets of other processes.

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "base/handle.hpp"

namespace korvo::testing {

// A socket listening on 127.0.0.1 (or ::1 when v6) at `port` (0: the system picks one).
// Throws when the port cannot be taken.
struct Listening {
    Fd fd;
    std::uint16_t port = 0;
};
Listening listen_loopback(std::uint16_t port = 0, bool v6 = false);

// Whether 127.0.0.1:port can be listened on right now.
bool loopback_free(std::uint16_t port);

// `count` consecutive ports starting at a port from `from` on that are all free on 127.0.0.1
// and 0.0.0.0 now; returns the first. Throws when none is found below 65000.
std::uint16_t free_run(std::uint16_t from, unsigned count);

// A child process that listens on the given ports of 127.0.0.1 (0 entries: one port the system
// picks each) until it is destroyed, which kills and reaps it.
class ListeningChild {
public:
    explicit ListeningChild(const std::vector<std::uint16_t>& ports, bool new_group = false);
    ~ListeningChild();
    ListeningChild(const ListeningChild&) = delete;
    ListeningChild& operator=(const ListeningChild&) = delete;

    pid_t pid() const { return pid_; }
    const std::vector<std::uint16_t>& ports() const { return ports_; }

private:
    pid_t pid_ = -1;
    std::vector<std::uint16_t> ports_;
};

}  // namespace korvo::testing
