#pragma once
// One running instance per user: the first launch listens on a Unix socket file
// "<identifier>.sock" in a folder that only this user can write (the runtime directory, else the
// application data directory); a later launch tells the holder its arguments and working
// directory, and then ends. Both sides check that the other one is this user (SO_PEERCRED), so
// another local user can neither take the first launch's place nor hear its arguments. A file
// left by a holder that died (connecting is refused) is replaced while a lock file beside it is
// held, so two launches at once never both win.
//
// Main thread (the watch runs on the GLib main loop).

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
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

    // Where the socket file may go.
    struct Places {
        // The user's runtime directory ($XDG_RUNTIME_DIR); used only when it is a directory of
        // this user that nobody else may enter (mode 0700). Empty: none.
        std::filesystem::path runtime;
        // The application data directory, the fallback; made (mode 0700) when missing, and used
        // only when it is this user's and nobody else may write in it.
        std::filesystem::path data;

        // From the environment: $XDG_RUNTIME_DIR, and "$XDG_DATA_HOME/<identifier>" (default
        // "$HOME/.local/share/<identifier>"; relative values are ignored, as the XDG rules say).
        static Places of_environment(const std::string& identifier);
        // The same rules over given values of XDG_RUNTIME_DIR, XDG_DATA_HOME and HOME (null: unset).
        static Places of(const char* runtime_dir, const char* data_home, const char* home,
                         const std::string& identifier);
    };

    // Becomes the instance of this user, or hands our arguments to the one that runs.
    static Result<std::variant<Instance, Secondary>> acquire(const std::string& identifier,
                                                             const std::vector<std::string>& args);
    static Result<std::variant<Instance, Secondary>> acquire(const std::string& identifier,
                                                             const std::vector<std::string>& args,
                                                             const Places& places);

    Instance(Instance&&) noexcept;
    Instance& operator=(Instance&&) = delete;
    // Stops listening and removes the socket file (when it is still this instance's).
    ~Instance();

    // Calls `handler` on the main loop for every later launch of this user.
    void watch(Handler handler);

    // The socket file this instance listens on.
    const std::filesystem::path& socket_path() const { return path_; }

private:
    Instance(Fd fd, std::filesystem::path path, std::filesystem::path lock, ino_t inode)
        : fd_(std::move(fd)), path_(std::move(path)), lock_(std::move(lock)), inode_(inode) {}
    Fd fd_;
    std::filesystem::path path_;
    std::filesystem::path lock_;
    ino_t inode_ = 0;
    unsigned source_ = 0;
    std::unique_ptr<Handler> handler_;
};

}  // namespace korvo::ui
