#pragma once
// A command call from a page: its name, its arguments, who called, and the way back.
//
// Arguments are decoded through Args: keys are camel case and matched exactly; a missing
// required argument or one of the wrong JSON type fails with the shell's argument error before
// any command body runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvo::ui {

// The shell's own error texts, stated once.
std::string unknown_command(std::string_view command);
std::string argument_error(std::string_view command, std::string_view key, std::string_view why);

// A JSON object argument (for example a settings patch).
struct Object {
    nlohmann::json value;
};

class Args {
public:
    Args(std::string command, nlohmann::json values)
        : command_(std::move(command)), values_(std::move(values)) {}

    // A required argument: text (std::string), number (std::uint64_t), flag (bool), object
    // (Object) or any JSON value (nlohmann::json, which must be present).
    template <class T>
    Result<T> get(std::string_view key) const {
        auto it = values_.find(key);
        if (it == values_.end()) return fail(argument_error(command_, key, "missing required key"));
        return convert<T>(key, *it);
    }

    // An optional argument: absent or null give nothing.
    template <class T>
    Result<std::optional<T>> maybe(std::string_view key) const {
        auto it = values_.find(key);
        if (it == values_.end() || it->is_null()) return std::optional<T>{};
        auto v = convert<T>(key, *it);
        if (!v) return fail(std::move(v).error());
        return std::optional<T>(std::move(*v));
    }

    const nlohmann::json& values() const { return values_; }

private:
    template <class T>
    Result<T> convert(std::string_view key, const nlohmann::json& v) const {
        auto wrong = [&](std::string_view want) {
            return fail(argument_error(command_, key, fmt::format("expected {}, found {}", want, json::describe(v))));
        };
        if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) return wrong("a string");
            return v.get<std::string>();
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            auto n = json::as_u64(v);
            if (!n) return wrong("an unsigned integer");
            return *n;
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return wrong("a boolean");
            return v.get<bool>();
        } else if constexpr (std::is_same_v<T, Object>) {
            if (!v.is_object()) return wrong("a map");
            return Object{v};
        } else {
            static_assert(std::is_same_v<T, nlohmann::json>, "unsupported argument type");
            return v;
        }
    }

    std::string command_;
    nlohmann::json values_;
};

// The arguments of a call from its request body: a JSON object, or no body at all for none.
// Anything else fails with "invalid args for command `{}`: expected a map".
Result<Args> decode_args(std::string command, std::string_view body);

// Answers one call, once, from any thread; the answer is delivered on the main thread. A
// responder dropped without an answer answers with an error, so that no page waits forever.
class Responder {
public:
    struct State;
    Responder() = default;
    explicit Responder(std::shared_ptr<State> s) : state_(std::move(s)) {}

    void operator()(Reply reply) const;
    // Answers with a record whose members keep their declared order.
    void record(Result<json::Record> reply) const;
    bool answered() const;

private:
    // The answer as sent: a success carries the result's text, a failure the error as a JSON text.
    void deliver(bool ok, std::string body) const;

    std::shared_ptr<State> state_;
};

struct Invoke {
    std::string command;
    Args args;
    std::string window;   // label of the calling window
    std::string webview;  // label of the calling webview
    std::string origin;   // the page's origin as the engine named it
    Responder reply;
};

}  // namespace korvo::ui
