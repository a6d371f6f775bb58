#include "base/json.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace korvo::json {
namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

struct Duplicate {
    std::string key;
};

// Tracks the keys of every open object and throws on a repeated one.
template <class J>
auto unique_keys() {
    auto stack = std::make_shared<std::vector<std::set<std::string>>>();
    return [stack](int, typename J::parse_event_t event, J& parsed) {
        using E = typename J::parse_event_t;
        if (event == E::object_start) {
            stack->emplace_back();
        } else if (event == E::object_end) {
            if (!stack->empty()) stack->pop_back();
        } else if (event == E::key && !stack->empty()) {
            auto key = parsed.template get<std::string>();
            if (!stack->back().insert(key).second) throw Duplicate{std::move(key)};
        }
        return true;
    };
}

template <class J>
Result<J> parse_with(std::string_view text, bool unique) {
    try {
        if (unique) return J::parse(text.begin(), text.end(), unique_keys<J>());
        return J::parse(text.begin(), text.end());
    } catch (const Duplicate& d) {
        return fail(fmt::format("duplicate field `{}`", d.key));
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

std::size_t keep_tail(std::string& text, std::size_t budget) {
    // The bytes each byte of valid UTF-8 takes in the JSON form that dump() writes: two for the
    // short escapes, six for the other control characters (\u00XX), one for everything else.
    auto width = [](unsigned char c) -> std::size_t {
        switch (c) {
            case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t':
                return 2;
            default:
                return c < 0x20 ? 6 : 1;
        }
    };
    if (text.size() * 6 <= budget) return 0;  // fits whatever it holds
    std::size_t used = 0;
    std::size_t start = text.size();
    while (start > 0) {
        const std::size_t w = width(static_cast<unsigned char>(text[start - 1]));
        if (used + w > budget) break;
        used += w;
        --start;
    }
    // Never begin inside a character: continuation bytes before its lead byte go too.
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    text.erase(0, start);
    return start;
}

std::string dump(const Value& v) { return v.dump(-1, ' ', false, kReplace); }
std::string dump(const Record& v) { return v.dump(-1, ' ', false, kReplace); }
std::string dump_pretty(const Value& v) { return v.dump(2, ' ', false, kReplace); }
std::string dump_pretty(const Record& v) { return v.dump(2, ' ', false, kReplace); }

Result<Value> parse(std::string_view text) { return parse_with<Value>(text, false); }
Result<Value> parse_unique(std::string_view text) { return parse_with<Value>(text, true); }
Result<Record> parse_unique_record(std::string_view text) {
    return parse_with<Record>(text, true);
}

bool fits_u64(const Value& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::optional<std::uint64_t> as_u64(const Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case Value::value_t::string:
            return fmt::format("string {}", dump(v));
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace korvo::json
