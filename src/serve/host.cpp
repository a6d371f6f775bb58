#include "serve/host.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "exec/services.hpp"

namespace korvo::host {

Host::Host(runtime::Runtime rt, std::filesystem::path bin, std::shared_ptr<jobs::ServiceBook> services)
    : runtime(std::move(rt)),
      bin_dir(std::move(bin)),
      jobs(std::make_shared<jobs::Jobs>(
          bin_dir, services ? std::move(services) : std::make_shared<jobs::ServiceFile>())),
      gate(std::make_shared<gate::Gate>()) {}

std::optional<gate::Closed> Host::begin_move() {
    return gate::Gate::close(gate, [this] { return jobs->idle(); });
}

void Host::reap_orphans(const std::filesystem::path& root) {
    jobs->reap_orphans(root);
    daemons.reap_orphans(root);
}

}  // namespace korvo::host

namespace korvo::reaper {

boost::asio::awaitable<void> run(std::shared_ptr<host::Host> host, Stopped stopped) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto tuning = Tuning::from_env();
    // Named rather than temporaries in the co_await operand, which GCC 12 would destroy twice.
    auto jobs = host->jobs;
    auto task = watch(host->activity, jobs, tuning, std::move(stopped));
    // Jobs that no waiter thread follows are finished on a turn of their own, independent of
    // the reaper's interval.
    auto swept = sweep(std::move(jobs), kSweepEvery);
    auto both = std::move(task) && std::move(swept);
    co_await std::move(both);
}

}  // namespace korvo::reaper
