// The command bridge's round trip: a page's invoke of a trivial synchronous command, against the
// baseline of the same page's plain fetch of a constant from a custom scheme, measured in turns
// within one run (the order changing every round). Reports both medians of the per-call time
// over the rounds and their ratio (goal: at most 1.5).
//
// Needs a display: scripts/session.sh build/default/bench/bench_ui_bridge

#include <benchmark/benchmark.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "baseline.hpp"
#include "ui/app.hpp"

namespace {

using namespace korvo;

constexpr int batch = 100;

struct Bench {
    std::unique_ptr<ui::Application> app;
    ui::Window* window = nullptr;

    Bench() {
        auto ctx = appconfig::make_app_context();
        // The baseline's scheme must be reachable from the page under the built-in policy.
        ctx.csp += " bench:";
        app = std::make_unique<ui::Application>(std::move(ctx));
        app->on_invoke([](ui::Invoke& inv) {
            if (inv.command != "retry_connect") return false;
            inv.reply(nlohmann::json(true));
            return true;
        });
        webkit_web_context_register_uri_scheme(
            app->web_context(), "bench",
            [](WebKitURISchemeRequest* req, gpointer) {
                static const char body[] = "true";
                GInputStream* in = g_memory_input_stream_new_from_data(body, sizeof body - 1, nullptr);
                WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, sizeof body - 1);
                webkit_uri_scheme_response_set_content_type(resp, "application/json");
                SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
                soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
                webkit_uri_scheme_response_set_http_headers(resp, h);
                webkit_uri_scheme_request_finish_with_response(req, resp);
                g_object_unref(resp);
                g_object_unref(in);
            },
            nullptr, nullptr);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(
            webkit_web_context_get_security_manager(app->web_context()), "bench");
        bool loaded = false;
        ui::WindowOptions opts;
        opts.label = "main";
        opts.url = "korvo://localhost/";
        opts.presence = ui::Presence::Offscreen;
        opts.on_page_load = [&](const std::string&) { loaded = true; };
        window = app->create_window(std::move(opts)).value();
        while (!loaded) g_main_context_iteration(nullptr, TRUE);
    }

    // Milliseconds for `batch` sequential round trips of `call`, timed by the page.
    double time(const std::string& call) {
        std::optional<korvo::Result<nlohmann::json>> out;
        window->call_async(fmt::format(R"JS(
            const t0 = performance.now();
            for (let i = 0; i < {}; ++i) {{
              const v = await {};
              if (v !== true) throw new Error("unexpected answer " + v);
            }}
            return performance.now() - t0;)JS", batch, call),
                           [&](korvo::Result<nlohmann::json> r) { out = std::move(r); });
        while (!out) g_main_context_iteration(nullptr, TRUE);
        if (!*out) throw std::runtime_error(out->error());
        return (*out)->get<double>();
    }
};

void BM_InvokeAgainstPlainFetch(benchmark::State& state) {
    static Bench bench;
    const std::string fetch = "fetch('bench://localhost/const').then(r => r.json())";
    const std::string invoke = "window.__KORVO__.invoke('retry_connect', {})";
    bench.time(fetch);  // warm both paths up
    bench.time(invoke);
    // Per call, in microseconds, one figure per round.
    std::vector<double> fetch_us, invoke_us;
    bool invoke_first = false;
    for (auto _ : state) {
        // The two take turns, and which goes first changes every round.
        double f = 0, i = 0;
        if (invoke_first) {
            i = bench.time(invoke);
            f = bench.time(fetch);
        } else {
            f = bench.time(fetch);
            i = bench.time(invoke);
        }
        invoke_first = !invoke_first;
        fetch_us.push_back(1000.0 * f / batch);
        invoke_us.push_back(1000.0 * i / batch);
        state.SetIterationTime(i / 1000.0);
    }
    state.counters["fetch_us"] = bench::median(fetch_us);
    state.counters["invoke_us"] = bench::median(invoke_us);
    state.counters["ratio"] = bench::print_ratio("invoke", invoke_us, "custom-scheme fetch", fetch_us, "us");
}
BENCHMARK(BM_InvokeAgainstPlainFetch)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
