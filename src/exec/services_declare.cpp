// The changes of services.json: declare (a service job's launch), undeclare (its end or kill) and
// the merge rules of services.sync. Callers hold the live-job lock around read and write.

#include <algorithm>

#include "exec/paths.hpp"
#include "exec/services.hpp"
#include "exec/svcports.hpp"

namespace korvo::jobs {
namespace fs = std::filesystem;

Result<void> declare(const fs::path& app, const Declaration& d) {
    Services list = read_services(app);

    // The old host port is only a useful hint while the platform declares the same port.
    std::optional<std::uint16_t> hint;
    auto same = std::find_if(list.begin(), list.end(), [&](const Service& s) {
        return s.name == d.name && s.port == d.port;
    });
    if (same != list.end()) hint = same->host_port;

    std::erase_if(list, [&](const Service& s) { return s.name == d.name; });

    svcports::Ports taken;
    for (const auto& s : list)
        if (s.host_port) taken.insert(*s.host_port);

    Service entry{
        .name = d.name,
        .command = d.command,
        .cwd = paths::relative_to(app, d.cwd),
        .env = d.env.is_object() ? d.env : nlohmann::json::object(),
        .callback = d.callback,
        .current = d.job_id,
        .port = d.port,
        .host_port = std::nullopt,
    };
    if (d.port) entry.host_port = svcports::allocate(*d.port, hint, taken);
    list.push_back(std::move(entry));
    return write_services(app, list);
}

void undeclare(const fs::path& app, std::string_view name, std::string_view job_id) {
    Services list = read_services(app);
    auto removed = std::erase_if(list, [&](const Service& s) {
        return s.name == name && s.current && *s.current == job_id;
    });
    // A failed write leaves the entry declared, which services.boot then starts again: harmless.
    if (removed > 0) (void)write_services(app, list);
}

Services merge_sync(const fs::path& app, const Services& old, Services fresh) {
    for (auto& s : fresh) {
        s.cwd = paths::relative_to(app, s.cwd);
        auto prev = std::find_if(old.begin(), old.end(),
                                 [&](const Service& o) { return o.name == s.name; });
        if (prev == old.end()) continue;
        if (!s.current) s.current = prev->current;
        if (s.port && prev->port && *s.port == *prev->port) s.host_port = prev->host_port;
    }
    return fresh;
}

}  // namespace korvo::jobs
