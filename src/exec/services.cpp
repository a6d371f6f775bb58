#include "exec/services.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/handle.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"

namespace korvo::jobs {
namespace fs = std::filesystem;
using Value = nlohmann::json;

namespace {

std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe(v), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// A member that may be absent or null; the reader treats both alike.
const Value* member(const Value& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

Result<std::string> required_string(const Value& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(missing_field(key));
    if (!it->is_string()) return fail(invalid_type(*it, "a string"));
    return it->get<std::string>();
}

Result<std::optional<std::uint16_t>> optional_port(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_number_integer()) return fail(invalid_type(*v, "u16"));
    if (v->is_number_unsigned() ? v->get<std::uint64_t>() > 65535
                                : (v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > 65535))
        return fail(fmt::format("invalid value: {}, expected u16", json::describe(*v)));
    return static_cast<std::uint16_t>(v->get<std::int64_t>());
}

Result<Callback> parse_callback(const Value& v) {
    if (!v.is_object()) return fail(invalid_type(v, "struct Callback"));
    Callback cb;
    cb.base_url = TRY(required_string(v, "base_url"));
    cb.token = TRY(required_string(v, "token"));
    return cb;
}

Result<Service> parse_service(const Value& v) {
    if (!v.is_object()) return fail(invalid_type(v, "struct Service"));
    Service s;
    s.name = TRY(required_string(v, "name"));
    s.command = TRY(required_string(v, "command"));
    s.cwd = TRY(required_string(v, "cwd"));
    if (const Value* env = member(v, "env")) {
        if (!env->is_object()) return fail(invalid_type(*env, "a map"));
        s.env = *env;
    }
    if (const Value* cb = member(v, "callback")) s.callback = TRY(parse_callback(*cb));
    if (const Value* cur = member(v, "current")) {
        if (!cur->is_string()) return fail(invalid_type(*cur, "a string"));
        s.current = cur->get<std::string>();
    }
    s.port = TRY(optional_port(v, "port"));
    s.host_port = TRY(optional_port(v, "host_port"));
    return s;
}

json::Record to_record(const Service& s) {
    json::Record r = json::Record::object();
    r["name"] = s.name;
    r["command"] = s.command;
    r["cwd"] = s.cwd;
    // env is a sorted object already; nested objects keep their sorted order in the record too.
    r["env"] = json::Record(s.env.is_object() ? s.env : Value::object());
    if (s.callback) {
        json::Record cb = json::Record::object();
        cb["base_url"] = s.callback->base_url;
        cb["token"] = s.callback->token;
        r["callback"] = std::move(cb);
    }
    if (s.current) r["current"] = *s.current;
    if (s.port) r["port"] = *s.port;
    if (s.host_port) r["host_port"] = *s.host_port;
    return r;
}

// Writes all of `text` to fd, retrying short writes and interruptions.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

fs::path services_path(const fs::path& app) { return app / ".korvo" / "services.json"; }

Result<Services> parse_services(const Value& value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    Services list;
    list.reserve(value.size());
    for (const auto& entry : value) list.push_back(TRY(parse_service(entry)));
    return list;
}

std::string format_services(const Services& list) {
    json::Record array = json::Record::array();
    for (const auto& s : list) array.push_back(to_record(s));
    return json::dump_pretty(array);
}

Services read_services(const fs::path& app) {
    // Read under the job table's lock by launches: the bounded, non-blocking read keeps a FIFO or
    // an endless file in a cloned folder from stopping every job start.
    auto text = read_text(services_path(app));
    if (!text) return {};
    auto value = json::parse_unique(*text);
    if (!value) return {};
    auto list = parse_services(*value);
    if (!list) return {};
    return std::move(*list);
}

Result<void> write_services(const fs::path& app, const Services& list) {
    fs::path dir = app / ".korvo";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error(ec));

    const std::string text = format_services(list);
    const fs::path tmp = dir / "services.json.tmp";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return fail(os_error(errno));
    // A temporary file left by an earlier run may carry other permission bits; O_CREAT keeps them.
    if (::fchmod(fd.get(), 0600) != 0) return fail(os_error(errno));
    if (!write_all(fd.get(), text)) return fail(os_error(errno));
    // The data must be on disk before the rename publishes it, or a power loss could leave an
    // empty services.json behind the new name.
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    if (::close(fd.release()) != 0) return fail(os_error(errno));
    if (::rename(tmp.c_str(), services_path(app).c_str()) != 0) return fail(os_error(errno));
    return {};
}

std::map<std::uint16_t, std::uint16_t> declared_ports(const fs::path& app) {
    std::map<std::uint16_t, std::uint16_t> map;
    for (const auto& s : read_services(app))
        if (s.port && s.host_port) map[*s.host_port] = *s.port;
    return map;
}

Value service_ports(const fs::path& app) {
    Value out = Value::array();
    for (const auto& s : read_services(app))
        if (s.port && s.host_port)
            out.push_back({{"name", s.name}, {"port", *s.port}, {"host_port", *s.host_port}});
    return {{"services", std::move(out)}};
}

}  // namespace korvo::jobs
