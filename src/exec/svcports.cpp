#include "exec/svcports.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/handle.hpp"
#include "base/text.hpp"
#include "exec/ports.hpp"

namespace korvo::svcports {
namespace {

// Opens a listening socket on addr:port with address reuse and backlog 128 and closes it again.
// port 0 asks the system for a port; the bound port is returned, 0 on any failure.
std::uint16_t try_listen(in_addr_t addr, std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return 0;
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return 0;
    if (::listen(fd.get(), 128) != 0) return 0;
    socklen_t len = sizeof sa;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

}  // namespace

Result<Ports> listening_now() { return ports::listening_ports(); }

bool is_free(std::uint16_t p, const Ports& taken, const Ports& listening) {
    return p != 0 && !taken.contains(p) && !listening.contains(p) &&
           try_listen(INADDR_LOOPBACK, p) != 0 && try_listen(INADDR_ANY, p) != 0;
}

std::uint16_t allocate(std::uint16_t declared, std::optional<std::uint16_t> hint,
                       const Ports& taken) {
    const Ports listening = listening_now().value_or(Ports{});
    if (hint && is_free(*hint, taken, listening)) return *hint;
    for (unsigned i = 0; i <= 200; ++i) {
        unsigned candidate = declared + i;
        if (candidate > 65535) break;  // candidates past the last port are skipped, not wrapped
        if (is_free(static_cast<std::uint16_t>(candidate), taken, listening))
            return static_cast<std::uint16_t>(candidate);
    }
    // Last resort: whatever port the system hands out, untested against taken and listening.
    return try_listen(INADDR_ANY, 0);
}

std::optional<std::string> env_name(std::string_view service) {
    const std::string name = text::lossy(service);
    std::string out;
    out.reserve(name.size() + 5);
    for (unsigned char c : name) {
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its scalar is already mapped
        if (c >= 'a' && c <= 'z')
            out.push_back(static_cast<char>(c - 'a' + 'A'));
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out.push_back(static_cast<char>(c));
        else
            out.push_back('_');
    }
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) return std::nullopt;
    return out + "_PORT";
}

}  // namespace korvo::svcports
