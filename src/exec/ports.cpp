#include "exec/ports.hpp"

#include <algorithm>
#include <unordered_map>

#include "exec/services.hpp"

namespace korvo::ports {

Result<std::vector<Listener>> listeners() { return platform::listeners(); }

Result<std::set<std::uint16_t>> listening_ports() { return platform::listening_ports(); }

Reply list_in(const std::filesystem::path& app, const std::function<bool(int pid)>& owned) {
    const auto declared = jobs::declared_ports(app);
    auto sockets = listeners();
    if (!sockets) return fail(std::move(sockets).error());
    std::vector<std::uint16_t> ports;
    // A process usually holds several sockets; its ownership is asked once per listing.
    std::unordered_map<int, bool> owners;
    for (const auto& l : *sockets) {
        auto [it_owner, fresh] = owners.try_emplace(l.pid, false);
        if (fresh) it_owner->second = owned(l.pid);
        if (!it_owner->second) continue;
        auto it = declared.find(l.port);
        ports.push_back(it == declared.end() ? l.port : it->second);
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return nlohmann::json{{"ports", ports}};
}

}  // namespace korvo::ports
