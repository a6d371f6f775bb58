// The shell's own error texts and the decoding of a call's arguments. Kept apart from the window
// code, so that the decoding of what pages send can be exercised without a display.

#include "ui/invoke.hpp"

namespace korvo::ui {

std::string unknown_command(std::string_view command) { return fmt::format("command {} not found", command); }

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

Result<Args> decode_args(std::string command, std::string_view body) {
    nlohmann::json values = nlohmann::json::object();
    if (!body.empty()) {
        auto parsed = json::parse(body);
        if (!parsed || !parsed->is_object())
            return fail(fmt::format("invalid args for command `{}`: expected a map", command));
        values = std::move(*parsed);
    }
    return Args(std::move(command), std::move(values));
}

}  // namespace korvo::ui
