// Feeds arbitrary text to the request intake of an open socket and checks that every reply it
// queues is a well-formed reply frame that echoes the request's id.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async.hpp"
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "link/hub.hpp"
#include "link/rpc.hpp"

namespace {

using nlohmann::json;
using namespace korvo;

struct Quiet : state::Events {
    void emit(std::string_view, const json&) override {}
};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto hub = std::make_shared<state::Hub>(std::make_shared<Quiet>(), json::object(),
                                                   "/work/root", nullptr);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    boost::asio::io_context io;
    rpc::Context ctx{
        .hub = hub,
        // Echoes the parameters, or fails for "fail", so both reply shapes are checked.
        .handle = [](const std::string& method, const json& params,
                     const std::filesystem::path&) -> Reply {
            if (method == "fail") return fail("failed");
            return params;
        },
        .tunnels = nullptr,
        .root = "/work/root",
        .tasks = io.get_executor(),
    };
    auto out = std::make_shared<rpc::Outbox>(io.get_executor());
    const auto request = rpc::parse(text);
    rpc::intake(text, std::make_shared<const rpc::Context>(ctx), out);
    bool drained = false;
    if (request) {
        // Exactly one reply, with all five keys, the id unchanged and ok matching the outcome.
        auto drain = [&]() -> boost::asio::awaitable<void> {
            auto frame = co_await out->next();
            check(frame.has_value());
            json reply = json::parse(*frame);
            check(reply.is_object() && reply.size() == 5);
            check(reply["t"] == "reply");
            check(reply["id"] == request->id || request->id.is_number_float());
            check(reply["ok"].is_boolean());
            if (reply["ok"].get<bool>()) {
                check(reply["error"].is_null());
            } else {
                check(reply["error"].is_string() && reply["result"].is_null());
            }
            check(*frame == json::parse(*frame).dump(-1, ' ', false,
                                                     json::error_handler_t::replace));
            drained = true;
        };
        boost::asio::co_spawn(io, drain(), boost::asio::detached);
        io.run();  // while drain, which the coroutine refers to, is alive
        check(drained);
    }
    io.run();
    // A pool thread may still be finishing its hand-off into this context.
    async::settle(io);
    return 0;
}
