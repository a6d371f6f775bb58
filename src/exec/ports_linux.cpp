// The lister of listening sockets on Linux: the socket tables /proc/net/tcp and /proc/net/tcp6
// give the listening sockets with their inodes; the descriptors under /proc/<pid>/fd map those
// inodes to processes.

#include "exec/ports.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/handle.hpp"
#include "base/oserror.hpp"

namespace korvo::ports::platform {
namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN in the kernel's socket tables

struct Socket {
    std::uint64_t inode = 0;
    std::uint16_t port = 0;
};

// The whole content of a /proc file; such files report no size, so read until the end.
Result<std::string> slurp(const char* path, bool missing_is_empty) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (missing_is_empty && errno == ENOENT) return std::string();
        return fail(fmt::format("cannot read {}: {}", path, os_error(errno)));
    }
    std::string out;
    std::size_t used = 0;
    out.resize(1 << 16);
    for (;;) {
        if (out.size() - used < (1 << 15)) out.resize(out.size() * 2);
        ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("cannot read {}: {}", path, os_error(errno)));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
}

std::string_view next_field(std::string_view& line) {
    std::size_t b = line.find_first_not_of(' ');
    if (b == std::string_view::npos) {
        line = {};
        return {};
    }
    std::size_t e = line.find(' ', b);
    if (e == std::string_view::npos) e = line.size();
    std::string_view field = line.substr(b, e - b);
    line.remove_prefix(e);
    return field;
}

// Appends the listening sockets of one table. Lines look like
//   "  0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  0 4242 ..."
// (slot, local address:port, remote address:port, state, queues, timer, retransmits, uid,
// timeout, inode); addresses and ports are hexadecimal.
void parse_table(std::string_view text, std::vector<Socket>& out) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);  // the header line
    while (!text.empty()) {
        nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

        next_field(line);  // slot
        std::string_view local = next_field(line);
        next_field(line);  // remote
        if (next_field(line) != kListen) continue;
        for (int i = 0; i < 5; ++i) next_field(line);  // queues, timer, retransmits, uid, timeout
        std::string_view inode_text = next_field(line);

        std::size_t colon = local.rfind(':');
        if (colon == std::string_view::npos) continue;
        Socket s;
        std::string_view port_text = local.substr(colon + 1);
        if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), s.port, 16).ec !=
            std::errc())
            continue;
        if (std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), s.inode)
                .ec != std::errc())
            continue;
        out.push_back(s);
    }
}

Result<std::vector<Socket>> listening_sockets() {
    std::vector<Socket> sockets;
    auto v4 = slurp("/proc/net/tcp", false);
    if (!v4) return fail(std::move(v4).error());
    parse_table(*v4, sockets);
    // A kernel without IPv6 has no tcp6 table; that is not an error.
    auto v6 = slurp("/proc/net/tcp6", true);
    if (!v6) return fail(std::move(v6).error());
    parse_table(*v6, sockets);
    return sockets;
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

Result<std::set<std::uint16_t>> listening_ports() {
    auto sockets = listening_sockets();
    if (!sockets) return fail(std::move(sockets).error());
    std::set<std::uint16_t> ports;
    for (const auto& s : *sockets) ports.insert(s.port);
    return ports;
}

Result<std::vector<Listener>> listeners() {
    auto sockets = listening_sockets();
    if (!sockets) return fail(std::move(sockets).error());
    std::vector<Listener> out;
    if (sockets->empty()) return out;

    std::unordered_map<std::uint64_t, std::uint16_t> by_inode;
    by_inode.reserve(sockets->size() * 2);
    for (const auto& s : *sockets)
        if (s.inode != 0) by_inode.emplace(s.inode, s.port);

    std::unique_ptr<DIR, Free<::closedir>> proc(::opendir("/proc"));
    if (!proc) return fail(fmt::format("cannot read /proc: {}", os_error(errno)));
    constexpr std::string_view kPrefix = "socket:[";
    char target[64];
    char fd_dir[sizeof(dirent::d_name) + 16];
    while (dirent* pe = ::readdir(proc.get())) {
        if (!all_digits(pe->d_name)) continue;
        int pid = 0;
        std::from_chars(pe->d_name, pe->d_name + std::strlen(pe->d_name), pid);
        std::snprintf(fd_dir, sizeof fd_dir, "/proc/%s/fd", pe->d_name);
        // A process that has ended, or whose descriptors this user may not see, is skipped.
        int dfd = ::open(fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) continue;
        std::unique_ptr<DIR, Free<::closedir>> fds(::fdopendir(dfd));
        if (!fds) {
            ::close(dfd);
            continue;
        }
        while (dirent* fe = ::readdir(fds.get())) {
            if (fe->d_name[0] == '.') continue;
            ssize_t n = ::readlinkat(dfd, fe->d_name, target, sizeof target);
            if (n <= static_cast<ssize_t>(kPrefix.size()) + 1) continue;
            std::string_view link(target, static_cast<std::size_t>(n));
            if (!link.starts_with(kPrefix) || link.back() != ']') continue;
            std::uint64_t inode = 0;
            if (std::from_chars(link.data() + kPrefix.size(), link.data() + link.size() - 1, inode)
                    .ec != std::errc())
                continue;
            if (auto it = by_inode.find(inode); it != by_inode.end())
                out.push_back({.pid = pid, .port = it->second});
        }
    }
    return out;
}

}  // namespace korvo::ports::platform
