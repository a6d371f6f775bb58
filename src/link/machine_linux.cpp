// Machine facts from the Linux system files.

#include <fstream>
#include <sstream>

#include <sys/statvfs.h>
#include <unistd.h>

#include "base/text.hpp"
#include "link/machine.hpp"

namespace korvo::machine::platform {

namespace {

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The kB figure of one meminfo line, in bytes.
std::optional<std::uint64_t> kb_field(std::string_view line, std::string_view key) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':')
        return std::nullopt;
    std::string rest(line.substr(key.size() + 1));
    try {
        return std::stoull(rest) * 1024;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> env_file_value(std::string_view text, std::string_view key) {
    for (auto line : lines_of(text)) {
        line = text::trim(line);
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        std::string_view raw = line.substr(key.size() + 1);
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char quote = raw.front();
            for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value = std::string(raw);
        }
        return value;
    }
    return std::nullopt;
}

std::string chip_from(std::string_view cpuinfo) {
    for (std::string_view key : {"model name", "Processor", "cpu model", "Hardware"}) {
        for (auto line : lines_of(cpuinfo)) {
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            if (text::trim(line.substr(0, colon)) != key) continue;
            return std::string(text::trim(text::lossy(line.substr(colon + 1))));
        }
    }
    return "";
}

Memory memory_from(std::string_view meminfo) {
    Memory m;
    for (auto line : lines_of(meminfo)) {
        if (auto v = kb_field(line, "MemTotal")) m.total = *v;
        if (auto v = kb_field(line, "MemAvailable")) m.available = *v;
    }
    return m;
}

std::vector<std::string> mounts_from(std::string_view mounts) {
    std::vector<std::string> out;
    for (auto line : lines_of(mounts)) {
        auto first = line.find(' ');
        if (first == std::string_view::npos) continue;
        auto rest = line.substr(first + 1);
        std::string_view field = rest.substr(0, rest.find(' '));
        std::string mp;
        for (std::size_t i = 0; i < field.size(); ++i) {
            // The kernel writes space, tab, newline and backslash as three octal digits.
            if (field[i] == '\\' && i + 3 < field.size() + 1) {
                auto oct = field.substr(i + 1, 3);
                if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string_view::npos) {
                    mp += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
                    i += 3;
                    continue;
                }
            }
            mp += field[i];
        }
        if (!mp.empty()) out.push_back(std::move(mp));
    }
    return out;
}

std::optional<std::string> pretty_hostname() {
    std::ifstream probe("/etc/machine-info");
    if (!probe) return std::nullopt;
    return env_file_value(slurp("/etc/machine-info"), "PRETTY_HOSTNAME");
}

std::string hostname() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

Memory memory() { return memory_from(slurp("/proc/meminfo")); }

std::string chip() { return chip_from(slurp("/proc/cpuinfo")); }

std::string os_version() {
    std::string text = slurp("/etc/os-release");
    if (text.empty()) text = slurp("/usr/lib/os-release");
    if (auto pretty = env_file_value(text, "PRETTY_NAME"); pretty && !pretty->empty())
        return text::lossy(*pretty);
    auto name = env_file_value(text, "NAME");
    if (!name) return "";
    auto version = env_file_value(text, "VERSION");
    return text::lossy(version ? *name + " " + *version : *name);
}

std::vector<std::string> mount_points() { return mounts_from(slurp("/proc/self/mounts")); }

std::optional<std::uint64_t> free_bytes(const std::string& mount_point) {
    struct statvfs s {};
    if (::statvfs(mount_point.c_str(), &s) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

}  // namespace korvo::machine::platform
