// The Linux layer of process groups: children started with clone(CLONE_VM | CLONE_VFORK) into a
// new session, pidfd waits, /proc start times.

#include "exec/proctree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fdlimit.hpp"
#include "base/oserror.hpp"
#include "exec/paths.hpp"

extern char** environ;

namespace korvo::proctree {

Result<Fd> duplicate(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(os_error(errno));
    return Fd(copy);
}

namespace platform {
namespace {

// execvp's search list when the environment has no PATH at all.
constexpr std::string_view DEFAULT_PATH = "/bin:/usr/bin";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The environment the child gets: a name given twice keeps its first place and its last value,
// which is what filling an environment variable by variable gives.
std::vector<std::string> child_environment(const Vars& vars) {
    std::vector<std::string> out;
    std::vector<std::string_view> names;
    out.reserve(vars.size());
    names.reserve(vars.size());
    for (const auto& [name, value] : vars) {
        auto it = std::find(names.begin(), names.end(), std::string_view(name));
        std::string entry = name + "=" + value;
        if (it == names.end()) {
            names.emplace_back(name);
            out.push_back(std::move(entry));
        } else {
            out[static_cast<std::size_t>(it - names.begin())] = std::move(entry);
        }
    }
    return out;
}

// Whether the absolute path `candidate` names an executable regular file. Sets `denied` for a
// file that exists but may not be executed, so the caller can report EACCES as execvp does.
bool executable(const std::string& candidate, bool& denied) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) {
        denied = true;
        return false;
    }
    return true;
}

// The program to execute: a path with "/" as given, else the first executable in the absolute
// directories of the child's PATH (or the program's own PATH when the environment is
// inherited); empty and relative entries are skipped, as every lookup of the program does.
Result<std::string> resolve(const Command& cmd, const std::vector<std::string>* envp) {
    std::string program = cmd.program.string();
    if (program.find('/') != std::string::npos) return program;
    if (program.empty()) return fail(os_error(ENOENT));

    std::string_view search = DEFAULT_PATH;
    if (envp) {
        for (const auto& entry : *envp) {
            if (entry.starts_with("PATH=")) {
                search = std::string_view(entry).substr(5);
                break;
            }
        }
    } else if (const char* own = ::getenv("PATH")) {
        search = own;
    }

    bool denied = false;
    for (auto dir : paths::search_dirs(search)) {
        std::string candidate = std::string(dir) + "/" + program;
        if (executable(candidate, denied)) return candidate;
    }
    return fail(os_error(denied ? EACCES : ENOENT));
}

// Reads a small /proc file whole; nothing when it cannot be opened.
std::optional<std::string> read_proc(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Fd owned(fd);
    std::string out;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::uint64_t> boot_time() {
    const auto stat = read_proc("/proc/stat");
    if (!stat) return std::nullopt;
    const std::string_view text = *stat;
    std::size_t pos = text.starts_with("btime ") ? 0 : text.find("\nbtime ");
    if (pos == std::string_view::npos) return std::nullopt;
    pos = text.find(' ', pos + 1) + 1;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + pos) return std::nullopt;
    return value;
}

// ---- starting a child -----------------------------------------------------------------------
//
// A child is started the way glibc's posix_spawn starts one, without its two costs here: a child
// that shares this process's memory while the calling thread waits for its exec
// (CLONE_VM | CLONE_VFORK) sets everything up with plain system calls and executes. No copy of
// the address space, one exec.
// - posix_spawn maps a stack for its child and unmaps it again, each a write lock on the
//   process's address space. In a burst of commands those locks queue behind the children that
//   exec while they still share that address space, and every thread that allocates or faults
//   meanwhile (the runtime's too) waits with them, for up to a second with a thousand commands.
//   The child runs on a stack in the caller's frame instead.
// - posix_spawn cannot set a resource limit in the child, and a program that raised its own
//   descriptor limit (see base/fdlimit.hpp) must not hand it on: the child sets it.
//
// The child runs inside this process's memory with every signal blocked; it touches nothing but
// its own stack and the Launch record, and calls only syscall(2), which no sanitizer intercepts,
// so that no library state of the parent changes under it.

struct Launch {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* cwd;            // nullptr: stay
    int kinds[3];               // Stdio::Kind of stdin, stdout, stderr, as int
    int fds[3];                 // the descriptor of a Kind::Fd stream
    bool set_files;             // whether the child sets RLIMIT_NOFILE to `files`
    rlimit files;
    volatile int error = 0;     // set by the child when a step failed; it then exits
};

// The child's stack, in the frame of the thread that starts it (threads that start children have
// the usual stacks of megabytes): the child's own frames take a few hundred bytes.
constexpr std::size_t kChildStack = 32 * 1024;

// The child runs on the parent's memory until it executes: no sanitizer may touch its state
// (GCC and clang both take this spelling).
#define KORVO_UNSANITIZED __attribute__((no_sanitize("address", "thread", "undefined")))

// The kernel's struct sigaction for rt_sigaction (glibc's has another layout).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// The kernel's signal set, every signal of it.
constexpr std::uint64_t kAllSignals = ~std::uint64_t{0};

[[noreturn]] KORVO_UNSANITIZED void child_fails(
    Launch* launch, long err) {
    launch->error = static_cast<int>(err);
    for (;;) ::syscall(SYS_exit, 127);
}

// Whether a raw system call failed; its error number then.
KORVO_UNSANITIZED inline long failed(long r) {
    return r < 0 ? errno : 0;
}

KORVO_UNSANITIZED int child_main(void* arg) {
    auto* launch = static_cast<Launch*>(arg);
    // Default dispositions for every signal: a handler of this program must never run in the
    // child, which shares its memory until it executes, and a child must not start with what
    // this program ignores (a network program usually ignores SIGPIPE, which would break the
    // pipelines of the commands it runs).
    KernelSigaction deflt{};
    deflt.handler = SIG_DFL;
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::syscall(SYS_rt_sigaction, sig, &deflt, nullptr, sizeof deflt.mask);
    }
    // A new session also detaches the child from this program's controlling terminal.
    if (long e = failed(::syscall(SYS_setsid))) child_fails(launch, e);
    for (int target = 0; target < 3; ++target) {
        int from = -1;
        bool opened = false;
        if (launch->kinds[target] == static_cast<int>(Stdio::Kind::Null)) {
            const long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null",
                                      (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC, 0);
            if (fd < 0) child_fails(launch, errno);
            from = static_cast<int>(fd);
            opened = true;
        } else if (launch->kinds[target] == static_cast<int>(Stdio::Kind::Fd)) {
            from = launch->fds[target];
        } else {
            continue;
        }
        if (from == target) {
            // Already in place: only the close-on-exec flag goes, as posix_spawn's dup2 does.
            if (long e = failed(::syscall(SYS_fcntl, target, F_SETFD, 0))) child_fails(launch, e);
            continue;
        }
        if (long e = failed(::syscall(SYS_dup3, from, target, 0))) child_fails(launch, e);
        if (opened) ::syscall(SYS_close, from);
    }
    if (launch->cwd) {
        if (long e = failed(::syscall(SYS_chdir, launch->cwd))) child_fails(launch, e);
    }
    if (launch->set_files) {
        if (long e = failed(::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &launch->files, nullptr))) {
            child_fails(launch, e);
        }
    }
    const std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    ::syscall(SYS_execve, launch->path, launch->argv, launch->envp);
    child_fails(launch, errno);
}

// Children start one at a time. Hundreds of commands started at once each take a processor for
// a few milliseconds to exec and load (as long again under a hypervisor), and while they all
// queue for the processors and for this process's address-space lock (which a child shares until
// its exec), the program's own threads wait for a turn behind all of them. Taking turns spreads
// the starts at the pace one exec takes and costs the burst nothing in total. A turn held longer
// than kStuck (an exec waiting for a slow file system) no longer holds the others back.
class Turns {
public:
    // Waits for the turn; false when going ahead without it, as its holder is stuck.
    bool take() {
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (!held_) {
                held_ = true;
                since_ = now;
                return true;
            }
            if (now - since_ >= kStuck) return false;
            freed_.wait_until(lock, since_ + kStuck);
        }
    }

    void give() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        freed_.notify_one();
    }

private:
    static constexpr auto kStuck = std::chrono::milliseconds(50);
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;                            // guarded by mutex_
    std::chrono::steady_clock::time_point since_;  // guarded by mutex_: when the turn was taken
};

// Never destroyed: detached threads may still start children while static objects go away.
Turns& turns() {
    static Turns* instance = new Turns();
    return *instance;
}

// Starts the child as described above; the error number of the step that failed.
Result<pid_t> spawn_cloned(Launch& launch) {
    alignas(64) unsigned char stack[kChildStack];
    // No handler of this program runs in the child before its dispositions are reset: every
    // signal, the C library's own too, is blocked across the clone; the child inherits the mask.
    std::uint64_t old = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kAllSignals, &old, sizeof old);
    const bool turn = turns().take();
    const pid_t pid = ::clone(child_main, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
    const int clone_error = errno;
    if (turn) turns().give();
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
    if (pid < 0) return fail(os_error(clone_error));
    if (launch.error != 0) {
        // The child has ended without executing anything: it is reaped here.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error(launch.error));
    }
    return pid;
}

}  // namespace

Result<pid_t> spawn_grouped(Command& cmd) {
    const std::string program_text = cmd.program.string();
    bool invalid = has_nul(program_text) || (cmd.cwd && has_nul(cmd.cwd->string()));
    for (const auto& arg : cmd.args) invalid = invalid || has_nul(arg);
    if (cmd.env) {
        for (const auto& [name, value] : *cmd.env) invalid = invalid || has_nul(name) || has_nul(value);
    }
    if (invalid) return fail(os_error(EINVAL));

    std::optional<std::vector<std::string>> env_strings;
    if (cmd.env) env_strings = child_environment(*cmd.env);
    const std::string path = TRY(resolve(cmd, env_strings ? &*env_strings : nullptr));

    std::vector<char*> argv;
    argv.reserve(cmd.args.size() + 2);
    argv.push_back(const_cast<char*>(program_text.c_str()));
    for (auto& arg : cmd.args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (env_strings) {
        envp.reserve(env_strings->size() + 1);
        for (auto& entry : *env_strings) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    // The child holds its own copies once started; the parent's must go at once so that pipes
    // see end-of-file when the child's side is done.
    struct Release {
        Command& cmd;
        ~Release() {
            cmd.in = Stdio::inherit();
            cmd.out = Stdio::inherit();
            cmd.err = Stdio::inherit();
        }
    } release{cmd};

    const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();
    const auto files = fdlimit::for_children();
    Launch launch{.path = path.c_str(),
                  .argv = argv.data(),
                  .envp = env_strings ? envp.data() : environ,
                  .cwd = cmd.cwd ? cwd.c_str() : nullptr,
                  .kinds = {static_cast<int>(cmd.in.kind()), static_cast<int>(cmd.out.kind()),
                            static_cast<int>(cmd.err.kind())},
                  .fds = {cmd.in.fd(), cmd.out.fd(), cmd.err.fd()},
                  .set_files = files.has_value(),
                  .files = files.value_or(rlimit{})};
    return spawn_cloned(launch);
}

Result<std::optional<int>> try_wait(pid_t pid) {
    int status = 0;
    while (true) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return std::optional<int>(status);
        if (r == 0) return std::optional<int>();
        if (errno != EINTR) return fail(os_error(errno));
    }
}

namespace {

// The raw wait status that waitpid would give for the end that waitid describes.
int raw_status(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return W_EXITCODE(info.si_status & 0xff, 0);
        case CLD_KILLED:
            return info.si_status & 0x7f;
        case CLD_DUMPED:
            return (info.si_status & 0x7f) | 0x80;
        default:
            return W_STOPCODE(info.si_status & 0xff);
    }
}

}  // namespace

Result<std::optional<int>> peek(pid_t pid) {
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid != pid) return std::optional<int>();
            return std::optional<int>(raw_status(info));
        }
        if (errno != EINTR) return fail(os_error(errno));
    }
}

Result<int> wait_unreaped(pid_t pid) {
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0)
            return raw_status(info);
        if (errno != EINTR) return fail(os_error(errno));
    }
}

Result<bool> wait_exit(pid_t pid, Fd& pidfd, std::chrono::milliseconds timeout, Drain* drain) {
    using namespace std::chrono;
    // Past a century the deadline is unreachable; such a wait has no limit.
    const bool limited = timeout < hours(24 * 365 * 100);
    const auto deadline = steady_clock::now() + (limited ? std::max(timeout, milliseconds(0)) : milliseconds(0));
    auto remaining_ms = [&]() -> int {
        if (!limited) return -1;
        const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1'000'000'000));
    };

    if (!pidfd) {
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) {
            pidfd.reset(static_cast<int>(fd));
        } else if (errno != ENOSYS && errno != EPERM) {
            return fail(os_error(errno));
        }
    }
    if (!pidfd) {
        // Kernels without pidfds (or sandboxes refusing them): look at the child every few
        // milliseconds without reaping it.
        while (true) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno == EINTR) continue;
                return fail(os_error(errno));
            }
            if (info.si_pid == pid) return true;
            const int left = remaining_ms();
            if (left == 0) return false;
            const int pause = std::min(left < 0 ? 5 : left, 5);
            if (drain && !drain->ended) {
                pollfd p{.fd = drain->fd, .events = POLLIN, .revents = 0};
                if (::poll(&p, 1, pause) > 0) drain->read_some();
            } else {
                ::usleep(static_cast<useconds_t>(pause * 1000));
            }
        }
    }

    while (true) {
        // A negative descriptor is left out by poll.
        pollfd p[2] = {{.fd = pidfd.get(), .events = POLLIN, .revents = 0},
                       {.fd = drain && !drain->ended ? drain->fd : -1, .events = POLLIN, .revents = 0}};
        const int r = ::poll(p, 2, remaining_ms());
        if (r < 0) {
            if (errno != EINTR) return fail(os_error(errno));
            continue;
        }
        if (p[1].revents != 0) drain->read_some();
        if (p[0].revents != 0) return true;
        if (r == 0) return false;
    }
}

bool may_signal(Group group) noexcept {
    // kill(-0) addresses this program's own group, kill(-1) every process it may signal, and a
    // negative id a single process. Group 1 is init's and, in a pid namespace, every process's
    // of that namespace. The program's own group and session take it down with its children.
    if (group <= 1) return false;
    return group != ::getpgrp() && group != ::getsid(0);
}

bool kill_group(Group group, int sig) noexcept {
    if (!may_signal(group)) return false;
    ::kill(-group, sig);
    return true;
}

bool kill_group_led_by(const Stamp& stamp, int sig) noexcept {
    if (!may_signal(stamp.group)) return false;
    // The leader is held by a descriptor before its start time is checked: as long as that
    // process is not reaped its id, and with it the group id, cannot pass to another process.
    const long fd = ::syscall(SYS_pidfd_open, stamp.group, 0);
    if (fd < 0 && errno != ENOSYS && errno != EPERM) return false;  // no such process
    Fd leader(fd < 0 ? -1 : static_cast<int>(fd));
    if (started_at(stamp.group) != stamp.start) return false;
    if (leader) {
        // Stopped, the leader cannot end by itself before the group signal reaches it; the
        // stop goes to exactly the process checked above, or fails when it has been reaped.
        if (::syscall(SYS_pidfd_send_signal, leader.get(), SIGSTOP, nullptr, 0) != 0) return false;
    }
    ::kill(-stamp.group, sig);
    return true;
}

std::optional<std::uint64_t> started_at(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const auto stat = read_proc(path);
    if (!stat) return std::nullopt;
    // The command name (field 2) may contain blanks and parentheses; fields count from the last ")".
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // A process that has ended but is not reaped yet (a zombie) has ended all the same.
    if (rest.size() > 1 && (rest[1] == 'Z' || rest[1] == 'X')) return std::nullopt;
    // After ")" come field 3 (state) onwards; field 22 is the start time in clock ticks since boot.
    for (int field = 3; field < 22; ++field) {
        const std::size_t blank = rest.find(' ', 1);
        if (blank == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(blank);
    }
    rest.remove_prefix(1);
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    const long per_second = ::sysconf(_SC_CLK_TCK);
    const auto boot = boot_time();
    if (per_second <= 0 || !boot) return std::nullopt;
    return *boot + ticks / static_cast<std::uint64_t>(per_second);
}

Result<std::pair<Fd, Fd>> pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
    return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

}  // namespace platform
}  // namespace korvo::proctree
