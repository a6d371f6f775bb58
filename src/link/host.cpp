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

boost::asio::awaitable<void> run_reaper(std::shared_ptr<Host> host, reaper::Stopped stopped) {
    auto tuning = reaper::Tuning::from_env();
    co_await reaper::watch(host->activity, host->jobs, tuning, std::move(stopped));
}

}  // namespace korvo::host
