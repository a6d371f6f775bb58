#pragma once
// Blocking loopback sockets for tests: a listener, a client connection and whole reads/writes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/handle.hpp"

namespace korvo::testing {

// A TCP listener on 127.0.0.1 (port 0: any free port).
class TcpListener {
public:
    explicit TcpListener(std::uint16_t port = 0);
    std::uint16_t port() const { return port_; }
    // The next connection; an invalid Fd when accepting fails.
    Fd accept();
    int fd() const { return fd_.get(); }

private:
    Fd fd_;
    std::uint16_t port_ = 0;
};

// A loopback port that nothing listens on right now, chosen below the kernel's ephemeral range
// so that neither a bind to port 0 nor an outgoing connection of a test running in parallel
// takes it before the caller does.
std::uint16_t unused_port();

// A connection to host:port ("127.0.0.1" or "::1"); an invalid Fd when it is refused.
Fd connect_tcp(std::uint16_t port, const char* host = "127.0.0.1");

bool write_all(int fd, std::string_view bytes);
// Reads until end of stream (or `limit` bytes); nullopt on a read error.
std::optional<std::string> read_to_end(int fd, std::size_t limit = SIZE_MAX);
// Reads exactly n bytes; false at an early end or error.
bool read_exact(int fd, char* out, std::size_t n);

// Reads exactly n bytes into out (false at an early end or error) / writes all bytes (false on
// an error), over whatever carries the platform's side of a socket: a plain descriptor, TLS.
using ReadExact = std::function<bool(char* out, std::size_t n)>;
using WriteAll = std::function<bool(std::string_view bytes)>;

// A WebSocket frame as the platform (a server) sends it, never masked, written out byte by byte
// from the protocol's layout: FIN and opcode, then the length in the shortest form unless `wide`
// (2 or 8) asks for a longer one, which a reader must refuse; the extras are OR-ed into the
// first and second byte (reserved bits, the mask bit).
std::string server_frame(unsigned op, std::string_view payload, bool fin = true, unsigned wide = 0,
                         unsigned char first_extra = 0, unsigned char second_extra = 0);

// One WebSocket frame as the companion sends it: its first byte (FIN and opcode) and its
// unmasked payload; -1 when the socket ended first or the frame is not masked.
std::pair<int, std::string> read_client_frame(const ReadExact& read);
std::pair<int, std::string> read_client_frame(int fd);

// The platform's side of a WebSocket upgrade on an accepted connection: reads the request up to
// its blank line and answers 101 with the right accept key, followed in the same write by
// `frames` (raw bytes). The request's text, or nullopt when it had no key or a write failed.
std::optional<std::string> accept_upgrade(const ReadExact& read, const WriteAll& write,
                                          std::string_view frames = {});
std::optional<std::string> accept_upgrade(int fd, std::string_view frames = {});

// The number of this process's open descriptors.
int open_fds();
// ... of them sockets (not counting the event and timer descriptors of threads that stay).
int open_sockets();

// For every TCP socket of this process connected to 127.0.0.1:port, whether TCP_NODELAY is set.
std::vector<bool> nodelay_to(std::uint16_t port);

// A Unix-domain socket bound at `path`, which leaves a socket file there (nothing listens on
// it); an invalid Fd when the path is too long or the bind fails.
Fd bind_unix(const std::string& path);

}  // namespace korvo::testing
