#pragma once
// Declared services: the list of services an application folder ought to be running, kept in
// <app>/.korvo/services.json.
//
// Every read-modify-write of the file happens under the live-job lock of jobs::Jobs; the
// functions here take no lock themselves. Readers without the lock see either the old or the new
// file, never a partial one, because the file is only ever replaced by a rename.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "exec/jobs.hpp"

namespace korvo::jobs {

// One entry of services.json. The field order is the key order of the file.
struct Service {
    std::string name{};
    std::string command{};
    std::string cwd{};  // relative to the application folder, "." for the folder itself
    nlohmann::json env = nlohmann::json::object();
    std::optional<Callback> callback{};
    std::optional<std::string> current{};  // the job that declared the service last
    std::optional<std::uint16_t> port{};
    std::optional<std::uint16_t> host_port{};

    bool operator==(const Service&) const = default;
};

using Services = std::vector<Service>;

// <app>/.korvo/services.json
std::filesystem::path services_path(const std::filesystem::path& app);

// Reads a JSON value as a list of services. The error is the reader's message: "missing field
// `cwd`", "invalid type: string \"x\", expected a sequence", "... expected struct Service",
// "... expected struct Callback", "invalid value: integer `70000`, expected u16" and the like.
Result<Services> parse_services(const nlohmann::json& value);

// The file's text: two-space indentation, keys in declared order, env members by byte order,
// absent optionals left out, no line end at the end.
std::string format_services(const Services& list);

// The folder's declared services. A missing, unreadable or damaged file (not JSON, a key given
// twice in one object, any invalid entry) reads as the empty list.
Services read_services(const std::filesystem::path& app);

// Replaces the file: creates .korvo with its parents, writes services.json.tmp (mode 0600) and
// renames it over services.json. The error is the system's text of the failing step; a failed
// rename leaves the temporary file behind.
Result<void> write_services(const std::filesystem::path& app, const Services& list);

// Host port -> declared port, from the entries that carry both; a later entry wins.
std::map<std::uint16_t, std::uint16_t> declared_ports(const std::filesystem::path& app);

// What a launch declares: the service entry's fields taken from the job's request.
struct Declaration {
    std::string name{};
    std::string command{};
    std::filesystem::path cwd{};
    nlohmann::json env{};  // any JSON value; only an object is kept
    std::optional<Callback> callback{};
    std::string job_id{};
    std::optional<std::uint16_t> port{};
};

// Records a launched service job: drops the service's old entry, allocates a host port (the old
// host port as hint when the declared port is unchanged) and appends the new entry at the end.
// Caller holds the live-job lock.
Result<void> declare(const std::filesystem::path& app, const Declaration& d);

// Withdraws the service when its entry was declared by job_id; an entry of a newer job stays.
// Writes only when something was removed and ignores a write error. Caller holds the live-job lock.
void undeclare(const std::filesystem::path& app, std::string_view name, std::string_view job_id);

// The list that services.sync stores: `fresh` in request order, with cwd made relative to the
// folder, and current/host_port carried over from the first old entry of the same name as the
// sync rules say. Pure, so that the caller can run it under the lock between read and write.
Services merge_sync(const std::filesystem::path& app, const Services& old, Services fresh);

// services.ports for one folder: {"services": [{"host_port", "name", "port"}...]} in file order,
// entries without both ports left out. Reads without the lock.
nlohmann::json service_ports(const std::filesystem::path& app);

// The declared services as job launches and ends use them: services.json of the job's folder.
// Every call is made while the job table's lock is held.
class ServiceFile final : public ServiceBook {
public:
    Result<void> declare(const Spec& spec) override;
    std::vector<std::pair<std::string, std::string>> port_vars(
        const fs::path& app, const std::optional<std::string>& own) override;
    void undeclare(const fs::path& app, const std::string& name, const std::string& id) override;
};

}  // namespace korvo::jobs
