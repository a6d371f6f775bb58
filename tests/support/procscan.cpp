#include "support/procscan.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/tempdir.hpp"

namespace korvo::testing {

std::vector<Proc> processes() {
    std::vector<Proc> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The command name may hold blanks and parentheses; fields count from the last ")".
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        Proc p;
        p.pid = static_cast<pid_t>(std::stol(name));
        rest >> p.state >> p.ppid >> p.pgrp >> p.session;
        if (rest) out.push_back(p);
    }
    return out;
}

int live_in_group(pid_t group) {
    int n = 0;
    for (const auto& p : processes()) n += p.pgrp == group && p.state != 'Z' && p.state != 'X';
    return n;
}

std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> out;
    for (const auto& p : processes())
        if (p.pgrp == group) out.push_back(p.pid);
    return out;
}

int reap_adopted() {
    if (::getpid() != 1) return 0;
    const pid_t own = ::getsid(0);
    int n = 0;
    for (const auto& p : processes()) {
        if (p.ppid != 1 || p.state != 'Z' || p.session == p.pid || p.session == own) continue;
        n += ::waitpid(p.pid, nullptr, WNOHANG) == p.pid;
    }
    return n;
}

int zombie_children() {
    reap_adopted();
    int n = 0;
    for (const auto& p : processes()) n += p.ppid == ::getpid() && p.state == 'Z';
    return n;
}

}  // namespace korvo::testing
