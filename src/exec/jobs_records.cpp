// Job requests and the records a job leaves in its directory.

#include "exec/jobs.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/handle.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/storefile.hpp"
#include "base/text.hpp"
#include "exec/paths.hpp"

namespace korvo::jobs {

namespace {

// The parent of a request path, comparing as the path's components do: trailing separators
// do not make a component, and the root and the empty path have no parent.
std::optional<fs::path> parent_of(const fs::path& p) {
    std::string s = p.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    fs::path trimmed(s);
    if (s.empty() || !trimmed.has_relative_path()) return std::nullopt;
    return trimmed.parent_path();
}

Result<fs::path> app_of(const fs::path& workspace) {
    auto parent = parent_of(workspace);
    if (!parent) return fail(fmt::format("workspace {} has no parent", text::lossy(workspace.native())));
    return *parent;
}

bool id_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Decodes one scalar value of valid UTF-8 at s[i], advancing i.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

bool printable(char32_t c) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0x80 && c <= 0x9F) return false;  // C1 controls
    if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF)
        return false;  // invisible format characters that would hide in an error text
    return true;
}


}  // namespace

std::string quote(std::string_view id) {
    std::string out = "\"";
    if (!text::valid(id)) {
        // Ids come from JSON strings and are valid UTF-8; anything else is shown lossily.
        std::string fixed = text::lossy(id);
        return quote(fixed);
    }
    for (std::size_t i = 0; i < id.size();) {
        std::size_t start = i;
        char32_t c = next_scalar(id, i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (printable(c))
            out.append(id.substr(start, i - start));
        else
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
    out += '"';
    return out;
}

bool is_id(std::string_view id) {
    bool ok = !id.empty() && id.size() <= 64;
    for (std::size_t i = 0; ok && i < id.size(); ++i) ok = id_char(static_cast<unsigned char>(id[i]));
    return ok;
}

Result<void> check_id(std::string_view id) {
    if (!is_id(id)) return fail(fmt::format("invalid job_id {}", quote(id)));
    return {};
}

Result<fs::path> app_dir(const nlohmann::json& params) {
    auto workspace = TRY(paths::resolve(params, "workspace"));
    return app_of(workspace);
}

Result<std::string> job_id(const nlohmann::json& params) {
    if (!params.is_object()) return fail("missing job_id");
    auto it = params.find("job_id");
    if (it == params.end() || !it->is_string()) return fail("missing job_id");
    auto id = it->get<std::string>();
    TRY(check_id(id));
    return id;
}

fs::path jobs_root(const fs::path& app) { return app / ".korvo" / "jobs"; }

fs::path job_dir(const fs::path& app, std::string_view id) { return jobs_root(app) / id; }

Result<std::optional<Callback>> callback(const nlohmann::json& params) {
    if (!params.is_object()) return std::optional<Callback>{};
    auto it = params.find("callback");
    if (it == params.end() || it->is_null()) return std::optional<Callback>{};
    const auto& v = *it;
    if (!v.is_object())
        return fail(fmt::format("bad callback: invalid type: {}, expected struct Callback",
                                json::describe(v)));
    Callback cb;
    for (auto [key, field] : {std::pair{"base_url", &cb.base_url}, std::pair{"token", &cb.token}}) {
        auto f = v.find(key);
        if (f == v.end()) return fail(fmt::format("bad callback: missing field `{}`", key));
        if (!f->is_string())
            return fail(fmt::format("bad callback: invalid type: {}, expected a string",
                                    json::describe(*f)));
        *field = f->get<std::string>();
    }
    return std::optional<Callback>(std::move(cb));
}

Result<Spec> Spec::parse(const nlohmann::json& params) {
    Spec spec;
    auto workspace = TRY(paths::resolve(params, "workspace"));
    spec.app = TRY(app_of(workspace));
    spec.id = TRY(job_id(params));
    auto command = params.find("command");
    if (command == params.end() || !command->is_string()) return fail("missing command");
    spec.command = command->get<std::string>();
    // A "cwd" that is not a string falls back to the workspace; one the system cannot take as a
    // path (a NUL byte) is refused rather than silently replaced.
    if (auto cwd = params.find("cwd"); cwd != params.end() && cwd->is_string())
        spec.cwd = TRY(paths::resolve(params, "cwd"));
    else
        spec.cwd = workspace;
    if (auto env = params.find("env"); env != params.end()) spec.env = *env;
    if (auto service = params.find("service");
        service != params.end() && service->is_string() && !service->get_ref<const std::string&>().empty())
        spec.service = service->get<std::string>();
    spec.callback = TRY(jobs::callback(params));
    if (auto port = params.find("port"); port != params.end() && spec.service) {
        if (auto value = json::as_u64(*port)) {
            if (*value > 65535) return fail(fmt::format("invalid port {}", *value));
            spec.port = static_cast<std::uint16_t>(*value);
        }
    }
    return spec;
}

Result<std::string> new_job_id() {
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string id;
    for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
    return id;
}

void write_exit(const fs::path& dir, std::int32_t code) {
    auto tmp = dir / "exit.tmp";
    std::string content = std::to_string(code);
    {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) return;
        std::size_t done = 0;
        while (done < content.size()) {
            ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ::rename(tmp.c_str(), (dir / "exit").c_str());
}

std::optional<std::int32_t> read_exit(const fs::path& dir) {
    auto content = read_text(dir / "exit", NUMBER_LIMIT);
    if (!content) return std::nullopt;
    std::string_view s = text::trim(*content);
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // A sign must be followed by digits; "+-3" is no number.
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

void append(const fs::path& file, std::string_view bytes) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::vector<fs::path> group_markers(const fs::path& root, std::string_view kind) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator folders(root, ec);
    if (ec) return out;
    for (auto folder = folders; folder != fs::directory_iterator(); folder.increment(ec)) {
        if (ec) break;
        std::error_code inner;
        fs::directory_iterator names(folder->path() / ".korvo" / kind, inner);
        if (inner) continue;
        for (auto name = names; name != fs::directory_iterator(); name.increment(inner)) {
            if (inner) break;
            auto marker = name->path() / "group";
            std::error_code st;
            if (fs::is_regular_file(marker, st)) out.push_back(std::move(marker));
        }
    }
    return out;
}

bool spawn_detached(std::function<void()> fn) {
    try {
        std::thread(std::move(fn)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace korvo::jobs

namespace korvo::jobs {

std::optional<std::string> read_text(const fs::path& file, std::size_t limit) {
    auto bytes = storefile::read(file, limit);
    if (!bytes || !text::valid(*bytes)) return std::nullopt;
    return bytes;
}

}  // namespace korvo::jobs
