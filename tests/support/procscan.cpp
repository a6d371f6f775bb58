#include "support/procscan.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvo::testing {

namespace {

struct Stat {
    pid_t pid = 0;
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

template <class F>
void each_process(F f) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // The command name is in parentheses and may hold blanks: read after the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        Stat s;
        s.pid = std::stoi(name);
        rest >> s.state >> s.ppid >> s.pgrp;
        f(s);
    }
}

}  // namespace

std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> out;
    each_process([&](const Stat& s) {
        if (s.pgrp == group) out.push_back(s.pid);
    });
    return out;
}

std::vector<pid_t> zombie_children() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    each_process([&](const Stat& s) {
        if (s.ppid == self && s.state == 'Z') out.push_back(s.pid);
    });
    return out;
}

}  // namespace korvo::testing
