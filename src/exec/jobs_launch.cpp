// Launching jobs, waiting for them and finishing their records.

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/handle.hpp"
#include "base/oserror.hpp"
#include "base/text.hpp"
#include "exec/callbacks.hpp"
#include "exec/jobs.hpp"
#include "exec/paths.hpp"
#include "exec/runtime.hpp"
#include "exec/shell.hpp"

namespace korvo::jobs {

namespace {

// Creates or replaces a record file in one write.
Result<void> write_record(const fs::path& file, std::string_view content) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail(os_error(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Jobs::Jobs(fs::path bin, std::shared_ptr<ServiceBook> book)
    : bin_(std::move(bin)), book_(std::move(book)) {}

LaunchOutcome Jobs::launch(const Spec& spec, Reapable reapable) {
    // Building the environment may run the login shell for a few seconds: before the lock.
    auto env = runtime::agent_env(spec.env, bin_);

    std::error_code ec;
    fs::create_directories(jobs_root(spec.app), ec);
    if (ec) return fail(os_error(ec));

    std::lock_guard lock(mutex_);
    auto dir = job_dir(spec.app, spec.id);
    if (::mkdir(dir.c_str(), 0777) != 0) {
        if (errno == EEXIST) return AlreadyExists{};
        return fail(os_error(errno));
    }
    TRY(write_record(dir / "cmd", spec.command));
    if (spec.service) TRY(write_record(dir / "service", *spec.service));
    if (spec.port) TRY(write_record(dir / "port", std::to_string(*spec.port)));
    if (spec.service && book_) TRY(book_->declare(spec));
    if (book_)
        for (const auto& [name, value] : book_->port_vars(spec.app, spec.service)) env.set(name, value);

    auto log_path = dir / "log";
    Fd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!log) return fail(os_error(errno));

    auto spawned = [&]() -> Result<proctree::Tree> {
        auto err = TRY(proctree::duplicate(log.get()));
        auto cmd = shell::command(spec.command, spec.cwd, std::move(env));
        cmd.in = proctree::Stdio::null();
        cmd.out = proctree::Stdio::from(std::move(log));
        cmd.err = proctree::Stdio::from(std::move(err));
        return proctree::GLOBAL.spawn(std::move(cmd));
    }();
    if (!spawned) {
        append(log_path, fmt::format("cannot start in {}: {}\n", paths::slash(spec.cwd), spawned.error()));
        write_exit(dir, 127);
        return Exited{127};
    }
    proctree::write_marker(dir / "group", spawned->group());
    // The job's own handles (its waiter, job.run) use the table's form of the directory, so they
    // find the entry even when the folder is gone by the time the job ends.
    dir = key_of(dir);
    live_.insert_or_assign(dir, Live{.group = spawned->group(), .state = State::Running, .reapable = reapable});
    return Launched{.dir = std::move(dir), .tree = std::move(*spawned)};
}

Result<bool> Jobs::start_spec(Spec spec) {
    auto outcome = TRY(launch(spec, Reapable::Yes));
    if (std::holds_alternative<AlreadyExists>(outcome)) return false;
    if (auto* exited = std::get_if<Exited>(&outcome)) {
        if (spec.callback) {
            auto dir = job_dir(spec.app, spec.id);
            auto posts = [cb = *spec.callback, id = spec.id, dir, code = exited->code] {
                post_started(cb, id, dir);
                post_done(cb, id, dir, code, Killed::No);
            };
            // Without a thread of their own the request makes the posts itself, a little later.
            if (!spawn_detached(posts)) posts();
        }
        return true;
    }
    auto& launched = std::get<Launched>(outcome);
    wait_in_background(std::move(spec), std::move(launched.dir), std::move(launched.tree));
    return true;
}

void Jobs::wait_in_background(Spec spec, fs::path dir, proctree::Tree tree) {
    // The waiter keeps a share of the table: it outlives the request that started the job.
    auto self = shared_from_this();
    auto job = std::make_shared<Follow>(Follow{std::move(spec), std::move(dir), std::move(tree)});
    const bool waiting = spawn_detached([self, job] {
        const Spec& followed = job->spec;
        if (followed.callback) post_started(*followed.callback, followed.id, job->dir);
        auto status = job->tree.wait();
        std::int32_t code = status ? status->code() : -1;
        if (self->finish(job->dir, job->tree, code, &followed) && followed.callback)
            post_done(*followed.callback, followed.id, job->dir, code, Killed::No);
    });
    if (waiting) return;
    // No thread can follow the job (the user's process limit): it runs on, stays in the table,
    // and the periodic sweep finishes it once it has ended.
    std::lock_guard lock(mutex_);
    unwatched_.push_back(std::move(*job));
}

std::size_t Jobs::sweep() {
    std::vector<Follow> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(unwatched_);
        // Taken out of the list to be looked at without the lock, the jobs are still unwatched.
        sweeping_ += batch.size();
    }
    std::size_t finished = 0;
    std::vector<Follow> left;
    for (auto& job : batch) {
        if (!job.announced && job.spec.callback) post_started(*job.spec.callback, job.spec.id, job.dir);
        job.announced = true;
        auto status = job.tree.try_wait();
        if (status && !*status) {
            left.push_back(std::move(job));
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            --sweeping_;
        }
        std::int32_t code = status ? (*status)->code() : -1;
        if (finish(job.dir, job.tree, code, &job.spec) && job.spec.callback)
            post_done(*job.spec.callback, job.spec.id, job.dir, code, Killed::No);
        ++finished;
    }
    std::lock_guard lock(mutex_);
    sweeping_ -= left.size();
    for (auto& job : left) unwatched_.push_back(std::move(job));
    return finished;
}

std::size_t Jobs::unwatched() const {
    std::lock_guard lock(mutex_);
    return unwatched_.size() + sweeping_;
}

Reply Jobs::start(const nlohmann::json& params) {
    auto spec = TRY(Spec::parse(params));
    bool started = TRY(start_spec(std::move(spec)));
    return nlohmann::json{{"started", started}};
}

fs::path Jobs::key_of(const fs::path& dir) {
    std::error_code ec;
    auto absolute = fs::absolute(dir, ec);
    if (ec) return dir.lexically_normal();
    auto key = fs::weakly_canonical(absolute, ec);
    if (ec) return absolute.lexically_normal();
    return key;
}

auto Jobs::find_locked(const fs::path& dir, const fs::path& key) -> Table::iterator {
    auto it = live_.find(key);
    return it != live_.end() ? it : live_.find(dir);
}

bool Jobs::finish(const fs::path& dir, proctree::Tree& tree, std::int32_t code, const Spec* spec) {
    const auto key = key_of(dir);
    std::lock_guard lock(mutex_);
    // Whatever the job left running in its group goes with it. The leader is reaped only here,
    // under the lock and together with the removal of its entry, so the table's own signals
    // (kill, reap, shutdown) never reach a group id that has passed to another process.
    tree.release();
    State state = State::Running;
    if (auto it = find_locked(dir, key); it != live_.end()) {
        state = it->second.state;
        live_.erase(it);
    }
    std::error_code ec;
    fs::remove(dir / "group", ec);
    switch (state) {
        case State::Killed:
            write_exit(dir, 137);
            return false;
        case State::Running:
            write_exit(dir, code);
            if (code == 0 && spec && spec->service && book_)
                book_->undeclare(spec->app, *spec->service, spec->id);
            return true;
        case State::Retired:
            return false;
    }
    return false;
}

std::optional<proctree::Group> Jobs::mark(const fs::path& dir, State state) {
    const auto key = key_of(dir);
    std::lock_guard lock(mutex_);
    auto it = find_locked(dir, key);
    if (it == live_.end()) return std::nullopt;
    it->second.state = state;
    return it->second.group;
}

bool Jobs::is_live(const fs::path& dir) const {
    const auto key = key_of(dir);
    std::lock_guard lock(mutex_);
    return live_.contains(key) || live_.contains(dir);
}

Reply Jobs::run(const nlohmann::json& params) {
    auto spec = TRY(Spec::parse(params));
    auto limit = shell::timeout(params);
    auto outcome = TRY(launch(spec, Reapable::No));
    if (std::holds_alternative<AlreadyExists>(outcome))
        return fail(fmt::format("job {} already exists", spec.id));
    if (auto* exited = std::get_if<Exited>(&outcome)) return nlohmann::json{{"exit_code", exited->code}};

    auto& [dir, tree] = std::get<Launched>(outcome);
    auto waited = tree.wait_for(limit);
    if (waited && *waited) {
        finish(dir, tree, (*waited)->code(), nullptr);
        auto code = read_exit(dir);
        return nlohmann::json{{"exit_code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)}};
    }
    // A time-out or a failed wait: the job is retired, so finishing writes no exit record.
    mark(dir, State::Retired);
    finish(dir, tree, 137, nullptr);
    if (!waited) return fail(std::move(waited).error());
    return fail(fmt::format("command timed out after {}s",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

}  // namespace korvo::jobs
