#pragma once
// Machine facts: the computer's name, the five texts the windows show, and the answer to the
// platform request sys.info with the versions of the developer tools the platform cares about.
// Nothing is cached; every call measures anew. Blocking; any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "exec/userenv.hpp"
#include "link/hub.hpp"

namespace korvo::machine {

// The running build's platform, reported by info, sys.info and the device registration.
inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "i686";
#elif defined(__arm__)
    "armv7l";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64le";
#else
#error "name this machine architecture as uname -m does"
#endif

// The name shown for this computer: the desktop's pretty host name when one is set (even an empty
// one), else the host name; never empty ("我的电脑").
std::string device_name();
// The same rule over given inputs.
std::string name_from(std::optional<std::string_view> pretty, std::string_view host);

// {"name", "os", "chip", "memory", "disk_free"}.
state::DeviceFacts facts(const std::filesystem::path& root);

// The answer to sys.info: {"arch", "memory_mb": {"available", "total"}, "os", "shell",
// "versions": {"chromium", "node", "pnpm", "python", "uv"}}. The five tools are probed at once,
// one thread each. Never fails (a thread that cannot be made throws).
nlohmann::json info(std::chrono::milliseconds probe_timeout = std::chrono::seconds(15));

// The first non-empty line that "{candidate} --version" prints to standard output with exit code
// 0, for the first candidate found on env's PATH that gives one; "" when none does.
std::string version_of(const userenv::Env& env, const std::vector<std::string>& candidates,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The longest mount point that is a whole-component prefix of root (a later one wins a tie).
std::optional<std::string> mount_for(const std::filesystem::path& root,
                                     const std::vector<std::string>& mount_points);

// The free space shown for a workspace root, as state::human_bytes gives it: that of the longest
// mount point above root, or of the file system holding root itself when no mount point lies
// above it; "" when neither can be measured.
std::string disk_free(const std::filesystem::path& root, const std::vector<std::string>& mount_points);

namespace platform {

struct Memory {
    std::uint64_t total = 0;      // bytes
    std::uint64_t available = 0;  // bytes
};

std::optional<std::string> pretty_hostname();  // PRETTY_HOSTNAME of /etc/machine-info
std::string hostname();
Memory memory();                                // /proc/meminfo
std::string chip();                             // /proc/cpuinfo, "" when unknown
std::string os_version();                       // /etc/os-release, "" when unknown
std::vector<std::string> mount_points();        // /proc/self/mounts, in listing order
std::optional<std::uint64_t> free_bytes(const std::string& mount_point);  // statvfs

// The value of KEY in an os-release or machine-info text (shell-style quoting removed).
std::optional<std::string> env_file_value(std::string_view text, std::string_view key);
// The first "model name" (or "Processor", "cpu model", "Hardware") of a cpuinfo text.
std::string chip_from(std::string_view cpuinfo);
// MemTotal and MemAvailable of a meminfo text.
Memory memory_from(std::string_view meminfo);
// The mount points of a mounts text, with the kernel's octal escapes decoded.
std::vector<std::string> mounts_from(std::string_view mounts);

}  // namespace platform

}  // namespace korvo::machine
