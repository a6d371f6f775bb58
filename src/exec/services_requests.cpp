// The platform requests on declared services (services.sync, services.ports, services.boot),
// the service book that job launches and ends write through, and ports.list.

#include <mutex>

#include "exec/paths.hpp"
#include "exec/ports.hpp"
#include "exec/services.hpp"
#include "exec/svcports.hpp"

namespace korvo::jobs {

Result<void> ServiceFile::declare(const Spec& spec) {
    return jobs::declare(spec.app, Declaration{.name = spec.service.value_or(""),
                                               .command = spec.command,
                                               .cwd = spec.cwd,
                                               .env = spec.env,
                                               .callback = spec.callback,
                                               .job_id = spec.id,
                                               .port = spec.port});
}

std::vector<std::pair<std::string, std::string>> ServiceFile::port_vars(
    const fs::path& app, const std::optional<std::string>& own) {
    std::vector<std::pair<std::string, std::string>> vars;
    for (const auto& s : read_services(app)) {
        if (!s.host_port) continue;
        const std::string port = std::to_string(*s.host_port);
        if (own && s.name == *own) vars.emplace_back("PORT", port);
        if (auto name = svcports::env_name(s.name)) vars.emplace_back(std::move(*name), port);
    }
    return vars;
}

void ServiceFile::undeclare(const fs::path& app, const std::string& name, const std::string& id) {
    jobs::undeclare(app, name, id);
}

Reply Jobs::sync_services(const nlohmann::json& params) {
    const auto app = TRY(app_dir(params));
    auto it = params.find("services");
    auto fresh = TRY(parse_services(it == params.end() ? nlohmann::json() : *it));
    std::lock_guard lock(mutex_);
    auto merged = merge_sync(app, read_services(app), std::move(fresh));
    TRY(write_services(app, merged));
    return nlohmann::json::object();
}

Reply Jobs::service_ports(const nlohmann::json& params) {
    return jobs::service_ports(TRY(app_dir(params)));
}

Reply Jobs::boot(const nlohmann::json& params) {
    const auto app = TRY(app_dir(params));
    Services list;
    {
        std::lock_guard lock(mutex_);
        list = read_services(app);
    }
    nlohmann::json started = nlohmann::json::array();
    for (auto& s : list) {
        // A service whose job is still in the table, in any state, is running or on its way out.
        if (s.current && is_live(job_dir(app, *s.current))) continue;
        Spec spec{.app = app,
                  .id = TRY(new_job_id()),
                  .command = std::move(s.command),
                  .cwd = paths::under(app, s.cwd),
                  .service = s.name,
                  .callback = std::move(s.callback),
                  .env = std::move(s.env),
                  .port = s.port};
        const std::string id = spec.id;
        TRY(start_spec(std::move(spec)));
        started.push_back({{"service", s.name}, {"job_id", id}});
    }
    return nlohmann::json{{"started", std::move(started)}};
}

}  // namespace korvo::jobs

namespace korvo::ports {

Reply list(const nlohmann::json& params, const jobs::Jobs& jobs) {
    const auto app = TRY(jobs::app_dir(params));
    return list_in(app, [&](int pid) { return jobs.owns(app, pid); });
}

}  // namespace korvo::ports
