#include "support/sockets.hpp"

#include <atomic>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "link/ws_frames.hpp"

namespace korvo::testing {

std::uint16_t unused_port() {
    static std::atomic<unsigned> next{20000u + static_cast<unsigned>(::getpid()) % 10000u};
    for (int tries = 0; tries < 10000; ++tries) {
        auto port = static_cast<std::uint16_t>(20000u + next.fetch_add(1) % 12000u);
        try {
            TcpListener probe(port);
            return port;
        } catch (const std::runtime_error&) {
        }
    }
    throw std::runtime_error("no unused loopback port");
}

TcpListener::TcpListener(std::uint16_t port) {
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 512) != 0)
        throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

Fd TcpListener::accept() { return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

Fd connect_tcp(std::uint16_t port, const char* host) {
    if (std::string_view(host).find(':') != std::string_view::npos) {
        Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host, &a.sin6_addr);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
        return fd;
    }
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> read_to_end(int fd, std::size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool read_exact(int fd, char* out, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, out, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::string server_frame(unsigned op, std::string_view payload, bool fin, unsigned wide,
                         unsigned char first_extra, unsigned char second_extra) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | first_extra | op);
    const std::size_t n = payload.size();
    if (wide == 0 && n <= 125) {
        out += static_cast<char>(second_extra | n);
    } else if (wide <= 2 && n <= 0xffff) {
        out += static_cast<char>(second_extra | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n);
    } else {
        out += static_cast<char>(second_extra | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(std::uint64_t(n) >> shift);
    }
    return out.append(payload);
}

std::pair<int, std::string> read_client_frame(int fd) {
    return read_client_frame([fd](char* out, std::size_t n) { return read_exact(fd, out, n); });
}

std::pair<int, std::string> read_client_frame(const ReadExact& take) {
    unsigned char head[2];
    if (!take(reinterpret_cast<char*>(head), 2) || !(head[1] & 0x80)) return {-1, {}};
    std::uint64_t size = head[1] & 0x7f;
    if (size >= 126) {
        unsigned char wide[8];
        const std::size_t n = size == 126 ? 2 : 8;
        if (!take(reinterpret_cast<char*>(wide), n)) return {-1, {}};
        size = 0;
        for (std::size_t i = 0; i < n; ++i) size = (size << 8) | wide[i];
    }
    unsigned char key[4];
    std::string payload(size, '\0');
    if (!take(reinterpret_cast<char*>(key), 4) || !take(payload.data(), size))
        return {-1, {}};
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    return {head[0], payload};
}

std::optional<std::string> accept_upgrade(int fd, std::string_view frames) {
    return accept_upgrade([fd](char* out, std::size_t n) { return read_exact(fd, out, n); },
                          [fd](std::string_view bytes) { return write_all(fd, bytes); }, frames);
}

std::optional<std::string> accept_upgrade(const ReadExact& take, const WriteAll& give,
                                          std::string_view frames) {
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && take(&c, 1)) request += c;
    const std::string name = "Sec-WebSocket-Key: ";
    auto at = request.find(name);
    if (at == std::string::npos) return std::nullopt;
    const std::string key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + ws::frames::accept_key(key) + "\r\n\r\n";
    answer += frames;
    if (!give(answer)) return std::nullopt;
    return request;
}

int open_fds() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

int open_sockets() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(it->path(), link_ec).native().starts_with("socket:")) ++n;
    }
    return n;
}

std::vector<bool> nodelay_to(std::uint16_t port) {
    std::vector<bool> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         it != std::filesystem::directory_iterator(); it.increment(ec)) {
        int fd = 0;
        try {
            fd = std::stoi(it->path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
        int on = 0;
        socklen_t olen = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &olen) != 0) continue;
        out.push_back(on != 0);
    }
    return out;
}

Fd bind_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return Fd();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
    return fd;
}

}  // namespace korvo::testing
