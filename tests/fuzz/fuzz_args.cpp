// Feeds arbitrary request bodies to the window shell's argument decoding, as a page's call brings
// them, and asks every kind of argument of every key the body names (and a few it may not). An
// argument decodes exactly when it is present with the right JSON type; every refusal is the
// shell's argument error for that key; a settings patch decodes the same from the object as from
// its text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"
#include "base/json.hpp"
#include "check.hpp"
#include "ui/invoke.hpp"

namespace {

using Value = nlohmann::json;
using namespace korvo;

constexpr std::string_view kCommand = "settings_set";

bool is_argument_error(const std::string& error, const std::string& key) {
    return error.starts_with(ui::argument_error(kCommand, key, ""));
}

// get<T> succeeds exactly when `fits` says the present value has the right type; maybe<T> also
// succeeds for an absent or null value, with nothing.
template <class T, class Fits>
void ask(const ui::Args& args, const std::string& key, Fits fits) {
    const auto& values = args.values();
    const auto it = values.find(key);
    const bool present = it != values.end();
    const bool right = present && fits(*it);
    auto got = args.get<T>(key);
    CHECK(got.has_value() == right);
    if (!got) CHECK(is_argument_error(got.error(), key));
    auto maybe = args.maybe<T>(key);
    if (!present || it->is_null()) {
        CHECK(maybe.has_value() && !maybe->has_value());
    } else {
        CHECK(maybe.has_value() == right);
        if (maybe) CHECK(maybe->has_value());
        if (!maybe) CHECK(is_argument_error(maybe.error(), key));
    }
}

void ask_everything(const ui::Args& args, const std::string& key) {
    ask<std::string>(args, key, [](const Value& v) { return v.is_string(); });
    ask<std::uint64_t>(args, key, [](const Value& v) { return json::fits_u64(v); });
    ask<bool>(args, key, [](const Value& v) { return v.is_boolean(); });
    ask<ui::Object>(args, key, [](const Value& v) { return v.is_object(); });
    ask<Value>(args, key, [](const Value&) { return true; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto args = ui::decode_args(std::string(kCommand), body);
    if (!args) {
        CHECK(!body.empty());
        CHECK(args.error() == "invalid args for command `settings_set`: expected a map");
        return 0;
    }
    CHECK(args->values().is_object());

    std::vector<std::string> keys = {"patch", "path", "value", "handler", "eventId", "", "Patch"};
    for (const auto& item : args->values().items()) keys.push_back(item.key());
    for (const auto& key : keys) ask_everything(*args, key);

    // The settings patch, as settings_set takes it.
    if (auto patch = args->maybe<ui::Object>("patch"); patch && *patch) {
        const auto& object = (*patch)->value;
        auto decoded = settings::decode_patch(object);
        auto reparsed = settings::parse_patch(json::dump(object));
        CHECK(decoded.has_value() == reparsed.has_value());
        if (decoded) {
            CHECK(decoded->autostart == reparsed->autostart);
            CHECK(decoded->keep_tray_on_close == reparsed->keep_tray_on_close);
            CHECK(decoded->notify_on_done == reparsed->notify_on_done);
        }
    }
    (void)json::dump(args->values());
    return 0;
}
