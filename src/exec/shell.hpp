#pragma once
// Shell commands: the platform request `exec`, which runs one command line with /bin/sh -c in
// the user's login environment, and the command builder that background jobs share.
//
// Any thread; exec blocks its thread until the command ends or times out.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "exec/proctree.hpp"
#include "exec/userenv.hpp"

namespace korvo::shell {

// "/bin/sh" with "-c" and the command text, the environment cleared and filled from `env` in
// order, the working directory set. Streams are left for the caller to choose.
proctree::Command command(std::string text, std::filesystem::path cwd, userenv::Env env);

// exec {"command", "cwd"?, "env"?, "timeout_sec"?} -> {"exit_code", "stdout", "duration_ms"}.
// `root` is the workspace root of the connection, `bin` the launcher directory.
Reply exec(const nlohmann::json& params, const std::filesystem::path& root,
           const std::filesystem::path& bin);

// "timeout_sec" when it is a non-negative whole JSON number, else 300 seconds.
std::chrono::milliseconds timeout(const nlohmann::json& params);

// "cwd" when it is a JSON string, else the workspace root. A string the system cannot take as a
// path (one with a NUL byte) is refused rather than replaced by the root.
Result<std::filesystem::path> working_dir(const nlohmann::json& params, const std::filesystem::path& root);

}  // namespace korvo::shell
