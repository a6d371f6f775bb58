#pragma once
// Service ports: choosing the port a service job listens on here, and the environment variable
// that carries it.
//
// allocate() runs inside a service launch while the live-job lock is held, so two launches of
// this program never choose at the same time; other programs may still take a port between the
// test and the job's own bind.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvo::svcports {

using Ports = std::set<std::uint16_t>;

// Local ports of every TCP socket in the LISTEN state on this computer (IPv4 and IPv6).
Result<Ports> listening_now();

// Whether p is free: not 0, not taken, not listening, and a listening socket (address reuse on,
// backlog 128) opens on 127.0.0.1:p and then on 0.0.0.0:p.
bool is_free(std::uint16_t p, const Ports& taken, const Ports& listening);

// The host port for a service declared on `declared`: the hint when free, else the declared
// port, else the first free port of declared+1 .. declared+200 (never past 65535), else a port
// the system assigns; 0 when even that fails. Never fails.
std::uint16_t allocate(std::uint16_t declared, std::optional<std::uint16_t> hint,
                       const Ports& taken);

// "WEB_PORT" for "web": ASCII letters upper-cased, ASCII digits kept, every other character
// (per Unicode scalar value) "_", then "_PORT". None for an empty name or a leading digit.
std::optional<std::string> env_name(std::string_view service);

}  // namespace korvo::svcports
