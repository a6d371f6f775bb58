#pragma once
// A process and its descendants as /proc shows them: CPU time and resident memory, for the
// benchmarks that compare whole programs (the companion and a WebKit browser window each run
// several processes).

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace korvo::bench {

struct Stat {
    pid_t ppid = 0;
    std::uint64_t cpu_ticks = 0;  // user + system
    std::uint64_t rss_bytes = 0;
};

inline bool read_stat(pid_t pid, Stat& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The command name may hold blanks; the fields after it are separated by single blanks.
    auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; rest >> s;) f.push_back(s);
    if (f.size() < 22) return false;
    out.ppid = std::atoi(f[1].c_str());
    out.cpu_ticks = std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
    out.rss_bytes = std::strtoull(f[21].c_str(), nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return true;
}

// The process and every descendant, with their figures summed.
inline Stat tree(pid_t root) {
    std::map<pid_t, Stat> all;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t pid = std::atoi(e->d_name);
            Stat s;
            if (pid > 0 && read_stat(pid, s)) all[pid] = s;
        }
        closedir(d);
    }
    Stat sum;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        auto it = all.find(p);
        if (it == all.end()) continue;
        sum.cpu_ticks += it->second.cpu_ticks;
        sum.rss_bytes += it->second.rss_bytes;
        for (const auto& [child, s] : all)
            if (s.ppid == p) todo.push_back(child);
    }
    return sum;
}

inline Stat one(pid_t pid) {
    Stat s;
    read_stat(pid, s);
    return s;
}

// Where spawn_minimal puts the program's standard output and error: "output.txt" in its home.
inline std::filesystem::path minimal_output(const std::filesystem::path& home) { return home / "output.txt"; }

// Starts the smallest WebKitGTK program `viewer` on `url` with a private home; its standard
// output and error go to minimal_output(home), to be shown when it fails.
inline pid_t spawn_minimal(const char* viewer, const std::string& url, const std::filesystem::path& home) {
    std::fflush(stdout);  // the child must not print what the parent has buffered
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        const int out = ::open(minimal_output(home).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execl(viewer, viewer, url.c_str(), nullptr);
        std::_Exit(127);
    }
    return pid;
}

// What the program started by spawn_minimal wrote so far.
inline std::string minimal_said(const std::filesystem::path& home) {
    std::ifstream in(minimal_output(home));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace korvo::bench
