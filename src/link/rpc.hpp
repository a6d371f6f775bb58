#pragma once
// The socket protocol: request, reply and ping frames, the outgoing queue that alone feeds the
// socket, the request intake and one request task per request.
//
// Frames are compact JSON objects with their keys in ascending byte order:
//   request  {"id": any, "method": "...", "params": any, "t": "rpc"}
//   reply    {"error": text|null, "id": any, "ok": bool, "result": any|null, "t": "reply"}
//   ping     {"t":"ping"}

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "link/hub.hpp"

namespace korvo::rpc {

namespace asio = boost::asio;

// One request as read from a frame. "method" that is missing or not a string is the empty name;
// missing "id" and "params" are null.
struct Request {
    nlohmann::json id;
    std::string method;
    nlohmann::json params;
};

// Frames nested deeper than this are refused as if they were not JSON: echoing such an "id"
// would recurse that deep.
inline constexpr int kMaxDepth = 256;

// The request carried by a text frame, or nullopt when the text is not JSON or not an "rpc"
// frame.
std::optional<Request> parse(std::string_view text);

std::string reply_frame(const nlohmann::json& id, const Reply& outcome);
std::string ping_frame();

// The dispatcher: answers one request other than tunnel.open (serve/router.hpp builds the
// program's own). Blocking; runs on the blocking
// pool, any number at once, except for the methods that Context::quick names, which it answers
// on the runtime without blocking.
using Handler = std::function<Reply(const std::string& method, const nlohmann::json& params,
                                    const std::filesystem::path& root)>;

// Which requests the intake answers on the runtime itself instead of sending them to the blocking
// pool: those whose handler never blocks (no file, process or network work, no lock held long).
// For such a handler the two thread hops cost several times the handler itself, and on a busy
// machine each hop waits for a processor.
using Quick = std::function<bool(std::string_view method)>;

// What the connection needs of the tunnel table: the endpoint tunnel sockets dial, and the
// opening of a local port for a target, answered in the connection layer itself.
class Tunnels {
public:
    virtual ~Tunnels() = default;
    virtual void set_endpoint(std::string ws_base, std::string device_token) = 0;
    virtual asio::awaitable<Result<std::uint16_t>> open(std::string target) = 0;
};

// Everything the tasks of one open socket share.
struct Context {
    std::shared_ptr<state::Hub> hub;
    Handler handle;
    Quick quick = nullptr;             // null: every request goes to the blocking pool
    std::shared_ptr<Tunnels> tunnels;  // null: tunnel.open answers an error
    std::filesystem::path root;        // the workspace root when the connection started
    asio::any_io_executor tasks;       // where tunnel.open tasks run
};

// The outgoing queue of one open socket: unbounded, any number of senders, one receiver (the
// writer). push may be called from any thread; next only from the writer.
class Outbox {
public:
    explicit Outbox(asio::any_io_executor ex);

    // Queues a text frame; false (and the frame dropped) once the queue is closed.
    bool push(std::string frame);
    // Closes the queue: what is queued and everything pushed later is dropped.
    void close();
    // The next frame, or nullopt once closed. Cancellable.
    asio::awaitable<std::optional<std::string>> next();
    // Waits until a frame is queued, the queue is closed or wake is called; may also return
    // early. Cancellable. Only the writer.
    asio::awaitable<void> wait();
    // Moves up to `max` queued frames, oldest first, to the end of `into`; false once closed.
    // Only the writer.
    bool take(std::vector<std::string>& into, std::size_t max);
    // Ends the writer's wait without a frame. Any thread.
    void wake();

private:
    std::mutex mutex_;
    std::deque<std::string> queue_;  // guarded by mutex_
    bool closed_ = false;            // guarded by mutex_
    asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

// Request intake for one received text message: tells the hub that the platform spoke, parses
// the frame and, for a request, logs it, counts it and starts it: tunnel.open as a task on
// ctx.tasks, a method that ctx.quick names at once on the caller's thread, every other method as
// a job of the blocking pool that queues its own reply (the context of ctx.tasks is not destroyed
// before such a job is done). Returns once the request is started or, when quick, answered. The
// context is shared with the jobs rather than copied into each: a copy costs several
// allocations, as much as a short handler.
void intake(std::string_view text, const std::shared_ptr<const Context>& ctx,
            const std::shared_ptr<Outbox>& out);

// A tunnel.open request, from the opening of the local port to the queued reply. Never throws.
asio::awaitable<void> tunnel_task(Request req, Context ctx, std::shared_ptr<Outbox> out);

}  // namespace korvo::rpc
