#pragma once
// Tests of code that must never wait on a FIFO: the code runs on a thread of its own, and a test
// that finds it still waiting after a generous time feeds end-of-file to the FIFOs named, so
// that the failing test ends instead of hanging the whole suite.

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace korvo::testing {

// Gives a reader that waits on the FIFO (in its open or its read) end-of-file: a writer opens
// and closes it. Does nothing when no reader waits.
inline void feed_eof(const std::filesystem::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

// fn's result when it returned within `limit`; nothing when it did not, after the FIFOs have
// been fed end-of-file until it returned.
template <class F>
std::optional<std::invoke_result_t<F>> returns_within(std::chrono::milliseconds limit,
                                                      const std::vector<std::filesystem::path>& fifos,
                                                      F fn) {
    auto result = std::async(std::launch::async, std::move(fn));
    if (result.wait_for(limit) == std::future_status::ready) return result.get();
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        for (const auto& fifo : fifos) feed_eof(fifo);
    (void)result.get();
    return std::nullopt;
}

}  // namespace korvo::testing
