#pragma once
// One running instance per user: the first launch holds an abstract Unix socket (which the
// kernel frees when the holder dies); a later launch tells the holder its arguments and working
// directory, and then ends.
//
// Main thread (the watch runs on the GLib main loop).

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/handle.hpp"
#include "base/result.hpp"

namespace korvo::ui {

class Instance {
public:
    using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // What a later launch does: the message was delivered, the caller should exit 0.
    struct Secondary {};

    // Takes the name "<identifier>-<uid>", or hands our arguments to the instance that holds it.
    static Result<std::variant<Instance, Secondary>> acquire(const std::string& identifier,
                                                             const std::vector<std::string>& args);

    Instance(Instance&&) noexcept;
    Instance& operator=(Instance&&) = delete;
    ~Instance();

    // Calls `handler` on the main loop for every later launch of this user.
    void watch(Handler handler);

private:
    explicit Instance(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
    unsigned source_ = 0;
    std::unique_ptr<Handler> handler_;
};

}  // namespace korvo::ui
