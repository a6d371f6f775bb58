#include "link/host.hpp"

namespace korvo::host {

Host::Host(runtime::Runtime rt, std::filesystem::path bin, std::shared_ptr<jobs::ServiceBook> services)
    : runtime(std::move(rt)),
      bin_dir(std::move(bin)),
      jobs(std::make_shared<jobs::Jobs>(bin_dir, std::move(services))),
      gate(std::make_shared<gate::Gate>()) {}

std::optional<gate::Closed> Host::begin_move() {
    return gate::Gate::close(gate, [this] { return jobs->idle(); });
}

}  // namespace korvo::host

namespace korvo::reaper {

boost::asio::awaitable<void> run(std::shared_ptr<host::Host> host, Stopped stopped) {
    auto tuning = Tuning::from_env();
    // Named rather than a temporary in the co_await operand, which GCC 12 would destroy twice.
    auto jobs = host->jobs;
    auto task = watch(host->activity, std::move(jobs), tuning, std::move(stopped));
    co_await std::move(task);
}

}  // namespace korvo::reaper
