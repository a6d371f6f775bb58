#include "exec/osopen.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "exec/fsops.hpp"
#include "exec/paths.hpp"

namespace korvo::osopen {

using nlohmann::json;

Reply open(const json& params, Opener& opener) {
    try {
        auto path = TRY(paths::resolve(params, "path"));
        if (!path.is_absolute())
            return fail(fmt::format("path must be absolute: {}", paths::slash(path)));
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return fail(fsops::io_error(errno));

        Result<void> opened;
        try {
            opened = opener.open(path);
        } catch (const std::exception& e) {
            opened = fail(e.what());
        }
        if (opened) return json{{"opened", true}};
        return json{{"error", opened.error()}, {"opened", false}};
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("unknown error");
    }
}

}  // namespace korvo::osopen
