#pragma once
// "A value or an error text", and the helpers that keep error passing to one line.

#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace korvo {

template <class T>
using Result = std::expected<T, std::string>;

// What request handlers and window commands return.
using Reply = Result<nlohmann::json>;

// Every error is built through fail(): returning a bare string from a function that returns
// Reply would be a success carrying that text.
inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace korvo

// TRY(expr): evaluates to the value of an expected, or returns its error from the enclosing
// function. Uses a statement expression (GCC and Clang); __extension__ keeps -Wpedantic quiet
// about it, which -Werror builds need.
#define TRY(...)                                                           \
    __extension__({                                                        \
        auto&& korvo_try_ = (__VA_ARGS__);                                 \
        if (!korvo_try_) return ::korvo::fail(std::move(korvo_try_).error()); \
        std::move(korvo_try_).value();                                     \
    })
