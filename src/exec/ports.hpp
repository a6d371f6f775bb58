#pragma once
// Listening ports: the lister of listening TCP sockets and the platform request ports.list,
// which reports the ports that an application folder's live jobs listen on, with every host
// port of a declared service translated back to the port the platform declared.
//
// Everything here may run on any thread, any number at once; nothing holds a lock while listing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace korvo::jobs {
class Jobs;
}

namespace korvo::ports {

// One TCP socket in the LISTEN state and one process that holds it. A socket shared by several
// processes (inherited across fork) is reported once per process.
struct Listener {
    int pid = 0;
    std::uint16_t port = 0;
};

// Every listening TCP socket (IPv4 and IPv6) of every process this program can see. Processes
// that end while they are being read are skipped. The error names what could not be read.
Result<std::vector<Listener>> listeners();

// The local ports of every listening TCP socket on this computer, without looking up owners, so
// sockets of processes this program cannot see count too.
Result<std::set<std::uint16_t>> listening_ports();

// ports.list {"workspace"} -> {"ports": [...]}, ascending and without duplicates.
Reply list(const nlohmann::json& params, const jobs::Jobs& jobs);

// The core of ports.list for one application folder: `owned` says whether a process id belongs
// to a live job of the folder.
Reply list_in(const std::filesystem::path& app, const std::function<bool(int pid)>& owned);

namespace platform {
Result<std::vector<Listener>> listeners();
Result<std::set<std::uint16_t>> listening_ports();
}  // namespace platform

}  // namespace korvo::ports
