#pragma once
// Process groups: every child the program starts leads a process group of its own, is remembered
// in a registry while it lives, and is killed as a whole group, so that nothing a command started
// in the background outlives it unnoticed. Also group marker files, which let a later run find and
// kill groups that an earlier run left behind, and captured runs of one command under a time-out.
//
// Threads: the registry and the free functions may be used from any thread; one Tree belongs to
// one owner at a time and its methods are not synchronised.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/handle.hpp"
#include "base/result.hpp"

namespace korvo::proctree {

// A process-group id. It equals the process id of the child that leads the group, so it is
// positive for every group this module creates.
using Group = std::int32_t;

// Environment variables in the order in which a child's environment is filled.
using Vars = std::vector<std::pair<std::string, std::string>>;

// What one standard stream of a child is connected to.
class Stdio {
public:
    enum class Kind { Inherit, Null, Fd };

    // The parent's own stream (the default).
    static Stdio inherit() { return Stdio(Kind::Inherit, Fd()); }
    // The null device, opened for reading (stdin) or writing (stdout, stderr).
    static Stdio null() { return Stdio(Kind::Null, Fd()); }
    // An open descriptor that the command takes over. The parent's copy is closed right after the
    // spawn (or when the command is dropped), so a pipe sees end-of-file once the child is done.
    static Stdio from(Fd fd) { return Stdio(Kind::Fd, std::move(fd)); }

    Kind kind() const { return kind_; }
    int fd() const { return fd_.get(); }

private:
    Stdio(Kind kind, Fd fd) : kind_(kind), fd_(std::move(fd)) {}
    Kind kind_;
    Fd fd_;
};

// A second descriptor for the same open file (close-on-exec in the parent), for example a job's
// log for standard error beside the log itself for standard output:
//   cmd.out = Stdio::from(std::move(log)); cmd.err = Stdio::from(TRY(duplicate(cmd.out.fd())));
// Fails with the operating system's error text.
Result<Fd> duplicate(int fd);

// A fully configured command, consumed by Registry::spawn.
struct Command {
    // The program: a path with a "/" is used as it is (relative to `cwd` when that is set); a bare
    // name is looked up in the PATH of `env` when `env` is set, else in the program's own PATH.
    std::filesystem::path program;
    // The arguments after the program name; the child's argv[0] is `program` as given.
    std::vector<std::string> args;
    // Unset: the child inherits the program's own environment. Set: the child's environment is
    // cleared and filled from these pairs in order (a name given twice keeps its first place and
    // takes its last value).
    std::optional<Vars> env;
    // Unset: the program's own working directory.
    std::optional<std::filesystem::path> cwd;
    Stdio in = Stdio::inherit();
    Stdio out = Stdio::inherit();
    Stdio err = Stdio::inherit();
};

// How a child ended, as waitpid reported it.
struct Status {
    int raw = 0;

    // The exit status (0 to 255) of a child that exited, 128 plus the signal number of one that a
    // signal ended (SIGKILL gives 137, SIGTERM 143), -1 for anything else.
    int code() const;
    bool operator==(const Status&) const = default;
};

// Sends `sig` to every process of the group. Never signals group 1, 0 or below (that would
// address init, the caller's own group or every process) nor the caller's own process group or
// session: returns false without sending. Errors (the group is gone) are ignored; returns whether
// the signal was sent.
bool signal(Group group, int sig) noexcept;

class Registry;

// A descriptor read into a string by a thread that is waiting for something else anyway, until
// end-of-file or a read error (`ended`). The string keeps at least the last `keep` bytes read and
// never much more than twice that: older bytes are dropped (and counted) as new ones arrive.
struct Drain {
    int fd = -1;
    std::string* out = nullptr;  // null: what is read is thrown away
    std::size_t keep = SIZE_MAX;
    std::uint64_t dropped = 0;   // bytes read but no longer kept
    bool ended = false;

    // One read of what the descriptor holds now; call when it is readable.
    void read_some();
    // Reads until end-of-file or until `timeout` has passed.
    void read_for(std::chrono::milliseconds timeout);
};

// The scope guard of one spawned child: releasing it (destruction, or release()) sends SIGKILL
// to the child's whole group, removes its registry entry and reaps the child without blocking
// (one shared thread reaps children that have not ended yet). The waits learn how the child
// ended without reaping it: until the release the group id cannot pass to another process, so
// the tree's signals never reach a stranger. Move-only.
class Tree {
public:
    Tree(Tree&& other) noexcept;
    Tree& operator=(Tree&& other) noexcept;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree();

    Group group() const { return group_; }
    pid_t pid() const { return group_; }
    // Whether the tree still guards a child (false once moved from or released).
    explicit operator bool() const { return registry_ != nullptr; }

    // The child's status once it ended, or nothing when `timeout` passed first, or the operating
    // system's error text. A time-out too large for the clock waits without limit. With a drain,
    // the waiting thread also reads the drain's descriptor meanwhile.
    Result<std::optional<Status>> wait_for(std::chrono::milliseconds timeout,
                                           Drain* drain = nullptr);
    // The child's status when it has already ended, else nothing.
    Result<std::optional<Status>> try_wait();
    // Waits for the child without limit.
    Result<Status> wait();

    // Kills the group and gives up the child now (what destruction does). Never fails, never waits.
    void release() noexcept;

private:
    friend class Registry;
    Tree(Registry& registry, std::uint64_t id, Group group);

    Registry* registry_ = nullptr;  // null once released or moved from
    std::uint64_t id_ = 0;
    Group group_ = 0;
    std::optional<Status> status_;  // set once the child has been reaped
    Fd pidfd_;                      // opened on the first timed wait
};

// The registry of live process groups.
class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Starts the command as the leader of a new process group (and session) and registers the
    // group. The command is consumed; its descriptors are closed in the parent. Fails with the
    // operating system's error text; nothing is registered then.
    Result<Tree> spawn(Command cmd);

    // Sends SIGKILL to every registered group, in registration order. Entries stay until their
    // trees are released.
    void kill_all();

    // The registered groups in registration order.
    std::vector<Group> groups() const;

private:
    friend class Tree;
    void remove(std::uint64_t id);

    std::atomic<std::uint64_t> next_{0};
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Group> groups_;  // guarded by mutex_
};

// The one registry of the process. It is never destroyed, so trees released by detached threads
// while the program exits stay safe. Not for use from static initialisers.
extern Registry& GLOBAL;

// The result of one captured run.
struct Captured {
    std::uint64_t duration_ms = 0;  // from the start of the run until the output was taken
    // Valid UTF-8; invalid input sequences became U+FFFD. Only the end of the output is kept:
    // as much as one reply carries (json::kReplyText once written as JSON).
    std::string output;
    std::int32_t exit_code = 0;     // Status::code()
    std::uint64_t cut = 0;          // bytes of output dropped from the start to keep that bound

    // {"exit_code", "stdout", "duration_ms"}, with "truncated": true when the start of the
    // output was cut: the reply of the platform requests exec and run.
    nlohmann::json into_reply() const&;
    nlohmann::json into_reply() &&;
};

struct Options {
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    // Standard error goes into the captured output (as written, interleaved); else to the null device.
    bool merge_stderr = false;
};

// Runs one command to completion in a group of its own on GLOBAL, with standard input empty, and
// captures the end of its output: proctree::collect(cmd, {.timeout = 300s, .merge_stderr = true}).
// However much the command writes, the memory it costs stays within a few times the reply bound.
// Blocks for at most the time-out plus 2 s. The group is killed on every path after the spawn.
// Fails with the operating system's error text, or "command timed out after {}s" (whole seconds).
Result<Captured> collect(Command cmd, Options options);

// A time-out given in whole seconds (for example from a request), saturated to what Options holds.
std::chrono::milliseconds seconds(std::uint64_t n);

// The parsed content of a group marker: "{group} {start}".
struct Stamp {
    Group group = 0;
    std::uint64_t start = 0;  // the leader's start time, whole seconds since the Unix epoch

    // Two white-space separated decimal words (further words ignored); nothing when either is
    // missing or invalid.
    static std::optional<Stamp> parse(std::string_view text);
    // The marker text "{group} {start}".
    std::string text() const;
    bool operator==(const Stamp&) const = default;
};

// The start time of one process in whole seconds since the Unix epoch, or nothing when there is
// no such process or it has ended, reaped or not (only that process is inspected). Markers are
// written and checked with it.
std::optional<std::uint64_t> started_at(pid_t pid);

// Writes the marker of a freshly spawned group (creating its parent directories). Writes nothing
// when the leader is gone; errors are ignored.
void write_marker(const std::filesystem::path& marker, Group group);

// Kills the group named by a marker left by an earlier run when its leader is still the very
// process that was started (same start second), then deletes the marker. An unreadable marker
// stays; an unparsable one, or one naming a group that is never signalled (see signal()), is
// deleted without a signal.
void reap_marker(const std::filesystem::path& marker);

// The operating-system layer under this module (proctree_linux.cpp); the rest of the program
// uses the functions above.
namespace platform {

// Starts the command with a new session and process group; consumes its descriptors.
Result<pid_t> spawn_grouped(Command& cmd);
// The raw wait status of a child that has ended (reaping it), or nothing while it runs.
Result<std::optional<int>> try_wait(pid_t pid);
// The raw wait status of a child that has ended, leaving it unreaped, or nothing while it runs.
Result<std::optional<int>> peek(pid_t pid);
// Waits without limit until the child has ended, leaving it unreaped; the raw wait status.
Result<int> wait_unreaped(pid_t pid);
// Waits until the child has ended (without reaping it) or `timeout` passed; true when it ended.
// `pidfd` is opened on first use and kept by the caller. A drain that has not ended is read
// whenever it is readable meanwhile.
Result<bool> wait_exit(pid_t pid, Fd& pidfd, std::chrono::milliseconds timeout,
                       Drain* drain = nullptr);
// Whether a group id may be signalled at all: never 1, 0 or below, nor this program's own
// process group or session.
bool may_signal(Group group) noexcept;
// kill(-group, sig) for a group that may be signalled; false without sending otherwise.
bool kill_group(Group group, int sig) noexcept;
// kill(-group, sig) for the group of a marker, only while its leader is the very process the
// marker names (same start second). The leader is held through a pidfd across the check and
// stopped before the group is signalled, so it cannot be swapped for another process meanwhile.
// False without sending otherwise.
bool kill_group_led_by(const Stamp& stamp, int sig) noexcept;
std::optional<std::uint64_t> started_at(pid_t pid);
// An anonymous pipe, both ends close-on-exec: {read end, write end}.
Result<std::pair<Fd, Fd>> pipe();

}  // namespace platform

}  // namespace korvo::proctree
