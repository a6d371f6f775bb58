#include "link/rpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/json.hpp"

namespace korvo::rpc {

using nlohmann::json;

namespace {

// Whether arrays and objects nest more than kMaxDepth deep, counting the brackets outside
// strings. One pass over the bytes costs a fraction of what a parser callback per value costs.
// For a text that is not JSON the answer means nothing; the parser refuses such text anyway.
bool too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character, a quote included, never ends the string
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::optional<Request> parse(std::string_view text) {
    if (too_deep(text)) return std::nullopt;
    json frame = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (frame.is_discarded()) return std::nullopt;
    if (!frame.is_object()) return std::nullopt;
    auto t = frame.find("t");
    if (t == frame.end() || !t->is_string() || t->get_ref<const std::string&>() != "rpc")
        return std::nullopt;
    Request req;
    if (auto it = frame.find("id"); it != frame.end()) req.id = std::move(*it);
    if (auto it = frame.find("method"); it != frame.end() && it->is_string())
        req.method = it->get<std::string>();
    if (auto it = frame.find("params"); it != frame.end()) req.params = std::move(*it);
    return req;
}

std::string reply_frame(const json& id, const Reply& outcome) {
    // Written member by member, in the keys' byte order, instead of through a frame object that
    // would hold a copy of the whole result.
    std::string frame = R"({"error":)";
    frame += outcome ? "null" : korvo::json::dump(json(outcome.error()));
    frame += R"(,"id":)";
    frame += korvo::json::dump(id);
    frame += outcome ? R"(,"ok":true,"result":)" : R"(,"ok":false,"result":null)";
    if (outcome) frame += korvo::json::dump(*outcome);
    frame += R"(,"t":"reply"})";
    return frame;
}

std::string ping_frame() { return R"({"t":"ping"})"; }

Outbox::Outbox(asio::any_io_executor ex) : bell_(std::move(ex), 1) {}

bool Outbox::push(std::string frame) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(frame));
    }
    // A full bell already promises a wake-up; the writer drains everything it finds.
    (void)bell_.try_send(boost::system::error_code{});
    return true;
}

void Outbox::close() {
    std::deque<std::string> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
    (void)bell_.try_send(boost::system::error_code{});
}

asio::awaitable<void> Outbox::wait() {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !queue_.empty()) co_return;
    }
    (void)co_await bell_.async_receive(asio::as_tuple(asio::use_awaitable));
}

bool Outbox::take(std::vector<std::string>& into, std::size_t max) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    for (; max > 0 && !queue_.empty(); --max) {
        into.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    return true;
}

void Outbox::wake() { (void)bell_.try_send(boost::system::error_code{}); }

asio::awaitable<std::optional<std::string>> Outbox::next() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return std::nullopt;
            if (!queue_.empty()) {
                std::string frame = std::move(queue_.front());
                queue_.pop_front();
                co_return frame;
            }
        }
        co_await bell_.async_receive(asio::use_awaitable);
    }
}

namespace {

// The handler's outcome; a handler that throws answers its exception's text.
Reply answer(const Request& req, const Context& ctx) {
    try {
        return ctx.handle(req.method, req.params, ctx.root);
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("unknown exception");
    }
}

// Ends a request: the hub hears of it and the reply is queued. After the socket ended the queue
// is closed and the reply is dropped without a report.
void finish(const Request& req, const Reply& outcome, state::Hub& hub, Outbox& out) {
    hub.rpc_end(req.method);
    if (!outcome) hub.activity("error", req.method, outcome.error());
    (void)out.push(reply_frame(req.id, outcome));
}

}  // namespace

void intake(std::string_view text, const std::shared_ptr<const Context>& ctx,
            const std::shared_ptr<Outbox>& out) {
    ctx->hub->heard_from_platform();
    auto req = parse(text);
    if (!req) return;
    ctx->hub->rpc_activity(req->method, req->params);
    ctx->hub->rpc_begin(req->method);
    if (req->method == "tunnel.open") {
        asio::co_spawn(ctx->tasks, tunnel_task(std::move(*req), *ctx, out), asio::detached);
        return;
    }
    if (ctx->quick && ctx->quick(req->method)) {
        finish(*req, answer(*req, *ctx), *ctx->hub, *out);
        return;
    }
    // The pool thread queues the reply itself: a round trip through the runtime would cost two
    // more thread wake-ups per request, several times what a short handler costs.
    Request unrun{.id = req->id, .method = req->method, .params = nullptr};
    async::offload(
        ctx->tasks,
        [req = std::move(*req), ctx, out] { finish(req, answer(req, *ctx), *ctx->hub, *out); },
        async::Lane::Requests,
        // No thread for it (the user's process limit): this request fails, everything else goes on.
        [unrun = std::move(unrun), ctx, out](std::string why) {
            finish(unrun, fail(fmt::format("{} was not run: {}", unrun.method, why)), *ctx->hub, *out);
        });
}

asio::awaitable<void> tunnel_task(Request req, Context ctx, std::shared_ptr<Outbox> out) {
    Reply outcome = fail("request was not answered");
    try {
        const json* target = nullptr;
        if (req.params.is_object()) {
            auto it = req.params.find("target");
            if (it != req.params.end() && it->is_string()) target = &*it;
        }
        if (!target) {
            outcome = fail("missing target");
        } else if (!ctx.tunnels) {
            outcome = fail("tunnels are not available");
        } else {
            auto port = co_await ctx.tunnels->open(target->get<std::string>());
            outcome = port ? Reply(json{{"port", *port}}) : Reply(fail(port.error()));
        }
    } catch (const std::exception& e) {
        outcome = fail(e.what());
    }
    finish(req, outcome, *ctx.hub, *out);
}

}  // namespace korvo::rpc
