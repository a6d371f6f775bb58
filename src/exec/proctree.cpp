#include "exec/proctree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/text.hpp"

namespace korvo::proctree {
namespace {

// One thread, started when there is something to do and ending once nothing is left, finishes
// what releases and captured runs leave behind: a child that its release killed before it ended
// is reaped once it ends, and a pipe that a writer outside the command's group still holds is
// read and thrown away until that writer lets go (it would block on a full pipe otherwise).
// However many there are, they cost this one thread. When no thread can be started (the user's
// process limit), the work waits for the next hand-over, which tries again.
class Janitor {
public:
    void reap(pid_t pid) {
        // The descriptor is opened now, while the child is certainly not reaped yet.
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        std::lock_guard lock(mutex_);
        children_.push_back(Child{pid, Fd(fd < 0 ? -1 : static_cast<int>(fd))});
        wake_locked();
    }

    void drain(Fd pipe) {
        std::lock_guard lock(mutex_);
        pipes_.push_back(std::move(pipe));
        wake_locked();
    }

private:
    struct Child {
        pid_t pid;
        Fd pidfd;  // empty where pidfds are not available: the child is polled instead
    };

    void wake_locked() {
        if (running_) {
            if (bell_) {
                const std::uint64_t one = 1;
                (void)!::write(bell_.get(), &one, sizeof one);
            }
            return;
        }
        if (!bell_) bell_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        try {
            std::thread([this] { run(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            // Left queued: the next hand-over starts the thread.
        }
    }

    void run() {
        std::vector<pollfd> polled;
        for (;;) {
            std::size_t children = 0;
            std::size_t pipes = 0;
            bool unwatched = false;  // a child without a pidfd, or no bell to wake up with
            polled.clear();
            {
                std::lock_guard lock(mutex_);
                if (children_.empty() && pipes_.empty()) {
                    running_ = false;
                    return;
                }
                polled.push_back({.fd = bell_.get(), .events = POLLIN, .revents = 0});
                unwatched = !bell_;
                // Other threads only ever append, so positions stay valid while this one polls.
                children = children_.size();
                pipes = pipes_.size();
                for (const auto& c : children_) {
                    polled.push_back({.fd = c.pidfd.get(), .events = POLLIN, .revents = 0});
                    unwatched = unwatched || !c.pidfd;
                }
                for (const auto& p : pipes_) polled.push_back({.fd = p.get(), .events = POLLIN, .revents = 0});
            }
            const int r = ::poll(polled.data(), polled.size(), unwatched ? 20 : -1);
            if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (polled[0].revents != 0) {
                std::uint64_t count = 0;
                (void)!::read(bell_.get(), &count, sizeof count);
            }
            std::vector<std::size_t> reaped;
            for (std::size_t i = 0; i < children; ++i) {
                const auto& p = polled[1 + i];
                if (p.fd >= 0 && p.revents == 0) continue;
                pid_t pid;
                {
                    std::lock_guard lock(mutex_);
                    pid = children_[i].pid;
                }
                const auto status = platform::try_wait(pid);
                if (!status || *status) reaped.push_back(i);
            }
            std::vector<std::size_t> ended;
            for (std::size_t i = 0; i < pipes; ++i) {
                const auto& p = polled[1 + children + i];
                if (p.revents == 0) continue;
                Drain drain{.fd = p.fd};
                drain.read_some();
                if (drain.ended) ended.push_back(i);
            }
            std::lock_guard lock(mutex_);
            // From the back, so that earlier positions stay what they were.
            for (auto it = reaped.rbegin(); it != reaped.rend(); ++it)
                children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(*it));
            for (auto it = ended.rbegin(); it != ended.rend(); ++it)
                pipes_.erase(pipes_.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }

    std::mutex mutex_;
    std::vector<Child> children_;  // guarded by mutex_
    std::vector<Fd> pipes_;        // guarded by mutex_
    bool running_ = false;         // guarded by mutex_
    Fd bell_;                      // guarded by mutex_ until the thread runs; wakes it
};

// Never destroyed: detached work may still hand over while static objects go away.
Janitor& janitor() {
    static Janitor* instance = new Janitor();
    return *instance;
}

template <class Int>
std::optional<Int> parse_decimal(std::string_view word) {
    // A leading "+" is accepted on its own terms; from_chars would also take a second sign after it.
    if (word.starts_with('+')) {
        word.remove_prefix(1);
        if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
    }
    Int value{};
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

}  // namespace

int Status::code() const {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

bool signal(Group group, int sig) noexcept { return platform::kill_group(group, sig); }

// ---- Tree ----

Tree::Tree(Registry& registry, std::uint64_t id, Group group) : registry_(&registry), id_(id), group_(group) {}

Tree::Tree(Tree&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      id_(other.id_),
      group_(other.group_),
      status_(other.status_),
      pidfd_(std::move(other.pidfd_)) {}

Tree& Tree::operator=(Tree&& other) noexcept {
    if (this != &other) {
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = other.id_;
        group_ = other.group_;
        status_ = other.status_;
        pidfd_ = std::move(other.pidfd_);
    }
    return *this;
}

Tree::~Tree() { release(); }

// The waits only look at how the child ended and leave it unreaped: until the release, its
// process id and with it the group id stay the child's, so that no signal to the group can reach
// a process that took over the number.
Result<std::optional<Status>> Tree::wait_for(std::chrono::milliseconds timeout, Drain* drain) {
    if (!registry_) return fail("the process tree was released");
    if (status_) return status_;
    const bool ended = TRY(platform::wait_exit(group_, pidfd_, timeout, drain));
    if (!ended) return std::optional<Status>();
    return try_wait();
}

Result<std::optional<Status>> Tree::try_wait() {
    if (!registry_) return fail("the process tree was released");
    if (status_) return status_;
    const auto raw = TRY(platform::peek(group_));
    if (raw) status_ = Status{*raw};
    return status_;
}

Result<Status> Tree::wait() {
    if (!registry_) return fail("the process tree was released");
    if (!status_) status_ = Status{TRY(platform::wait_unreaped(group_))};
    return *status_;
}

void Tree::release() noexcept {
    if (!registry_) return;
    // The whole group goes, whether or not the leader has ended: background processes that the
    // command left behind are the point. The leader is not reaped yet, so the group id is still
    // this tree's.
    platform::kill_group(group_, SIGKILL);
    std::exchange(registry_, nullptr)->remove(id_);
    pidfd_.reset();
    const auto polled = platform::try_wait(group_);
    if (polled && *polled) return;
    // The SIGKILL is normally not delivered yet: the janitor reaps the child once it ends, so
    // that it does not stay a zombie, without making the caller wait.
    if (polled) janitor().reap(group_);
}

// ---- Registry ----

Registry& GLOBAL = *new Registry();

Result<Tree> Registry::spawn(Command cmd) {
    const pid_t pid = TRY(platform::spawn_grouped(cmd));
    const std::uint64_t id = next_.fetch_add(1);
    {
        std::lock_guard lock(mutex_);
        groups_.emplace(id, pid);
    }
    return Tree(*this, id, pid);
}

void Registry::kill_all() {
    std::lock_guard lock(mutex_);
    for (const auto& [id, group] : groups_) platform::kill_group(group, SIGKILL);
}

std::vector<Group> Registry::groups() const {
    std::lock_guard lock(mutex_);
    std::vector<Group> out;
    out.reserve(groups_.size());
    for (const auto& [id, group] : groups_) out.push_back(group);
    return out;
}

void Registry::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    groups_.erase(id);
}

// ---- captured runs ----

nlohmann::json Captured::into_reply() const& { return Captured(*this).into_reply(); }

nlohmann::json Captured::into_reply() && {
    nlohmann::json reply{
        {"exit_code", exit_code},
        {"stdout", std::move(output)},
        {"duration_ms", duration_ms},
    };
    if (cut > 0) reply["truncated"] = true;
    return reply;
}

std::chrono::milliseconds seconds(std::uint64_t n) {
    constexpr auto most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
    if (n > most) return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(n) * 1000);
}

void Drain::read_some() {
    constexpr std::size_t kChunk = 65536;
    char chunk[kChunk];
    ssize_t n;
    do {
        n = ::read(fd, chunk, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        ended = true;
        return;
    }
    if (!out) return;
    out->append(chunk, static_cast<std::size_t>(n));
    // Dropping the front only once twice the kept size has piled up keeps each byte's cost to
    // at most one more move.
    if (out->size() / 2 > keep) {
        const std::size_t excess = out->size() - keep;
        out->erase(0, excess);
        dropped += excess;
    }
}

void Drain::read_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
        if (r < 0 && errno != EINTR) return;
        if (r > 0) read_some();
    }
}

Result<Captured> collect(Command cmd, Options options) {
    const auto started = std::chrono::steady_clock::now();

    auto [read_end, write_end] = TRY(platform::pipe());
    Stdio err = Stdio::null();
    if (options.merge_stderr) err = Stdio::from(TRY(duplicate(write_end.get())));
    cmd.in = Stdio::null();
    cmd.out = Stdio::from(std::move(write_end));
    cmd.err = std::move(err);

    auto tree = TRY(GLOBAL.spawn(std::move(cmd)));

    // The waiting thread reads the output itself: a reader thread of its own would cost more
    // than a short command does.
    std::string bytes;
    Drain drain{.fd = read_end.get(), .out = &bytes, .keep = json::kReplyText};
    const auto waited = tree.wait_for(options.timeout, &drain);
    // Every path from here kills the group.
    tree.release();
    // A process outside the group may still hold the pipe: it gets 2 s to let go after the
    // command ended, and after that the output so far is the answer.
    if (waited && *waited) drain.read_for(std::chrono::seconds(2));
    // A writer outside the group is not left blocked on a full pipe: the janitor goes on
    // reading, and keeps nothing.
    if (!drain.ended) janitor().drain(std::move(read_end));
    if (!waited) return fail(waited.error());
    if (!*waited) {
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count();
        return fail(fmt::format("command timed out after {}s", whole));
    }

    Captured out;
    std::size_t start = bytes.size() > drain.keep ? bytes.size() - drain.keep : 0;
    // Where the start was cut, never begin inside a character: its continuation bytes go too.
    if (start > 0 || drain.dropped > 0) {
        for (int i = 0; i < 3 && start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80; ++i)
            ++start;
    }
    out.output = text::lossy(std::string_view(bytes).substr(start));
    out.cut = drain.dropped + start + json::keep_tail(out.output);
    out.exit_code = (*waited)->code();
    out.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return out;
}

// ---- markers ----

std::optional<Stamp> Stamp::parse(std::string_view text) {
    const std::string valid = text::valid(text) ? std::string(text) : text::lossy(text);
    const auto words = text::split_ws(valid);
    if (words.size() < 2) return std::nullopt;
    const auto group = parse_decimal<Group>(words[0]);
    if (!group) return std::nullopt;
    if (words[1].starts_with('-')) return std::nullopt;
    const auto start = parse_decimal<std::uint64_t>(words[1]);
    if (!start) return std::nullopt;
    return Stamp{*group, *start};
}

std::string Stamp::text() const { return fmt::format("{} {}", group, start); }

std::optional<std::uint64_t> started_at(pid_t pid) { return platform::started_at(pid); }

void write_marker(const std::filesystem::path& marker, Group group) {
    const auto start = started_at(group);
    if (!start) return;
    std::error_code ec;
    std::filesystem::create_directories(marker.parent_path(), ec);
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    Fd owned(fd);
    const std::string content = Stamp{group, *start}.text();
    // A short write leaves a marker that does not parse, which the clean-up simply deletes.
    (void)!::write(fd, content.data(), content.size());
}

void reap_marker(const std::filesystem::path& marker) {
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string content;
    {
        Fd owned(fd);
        char buf[256];
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            if (n == 0) break;
            content.append(buf, static_cast<std::size_t>(n));
        }
    }
    // A marker that is not text was not written by this program; it is left for a person to see.
    if (!text::valid(content)) return;
    if (const auto stamp = Stamp::parse(content)) platform::kill_group_led_by(*stamp, SIGKILL);
    std::error_code ec;
    std::filesystem::remove(marker, ec);
}

}  // namespace korvo::proctree
