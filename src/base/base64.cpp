#include "base/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace korvo::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kDecode = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}();

std::string invalid_symbol(std::string_view text, std::size_t at) {
    return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[at]), at);
}

}  // namespace

std::string encode(std::string_view in) {
    std::string out;
    out.resize((in.size() + 2) / 3 * 4);
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t i = 0, o = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    if (rest) {
        std::uint32_t v = p[i] << 16;
        if (rest == 2) v |= p[i + 1] << 8;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return out;
}

Result<std::string> decode(std::string_view text) {
    // Padding: at most two "=" at the very end, and only where a full quad needs them.
    std::size_t pad = 0;
    while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    std::size_t body = text.size() - pad;
    for (std::size_t i = 0; i < body; ++i)
        if (kDecode[static_cast<unsigned char>(text[i])] < 0) return fail(invalid_symbol(text, i));
    if (text.size() % 4 != 0) {
        if (pad == 0 && body % 4 == 1) return fail(fmt::format("Invalid input length."));
        return fail("Invalid padding");
    }
    std::string out;
    out.reserve(body / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // body % 4 == 1 cannot happen with a length that is a multiple of 4 and at most two "=".
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return fail(fmt::format("Invalid last symbol {}, offset {}.",
                                static_cast<unsigned char>(text[body - 1]), body - 1));
    return out;
}

}  // namespace korvo::base64
