#pragma once
// The router: which module answers which platform request. It sits above the connection
// (link/rpc.hpp), the execution modules and the captures, and hands the connection a
// dispatcher over the program's host.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/rpc.hpp"
#include "serve/host.hpp"

namespace korvo::osopen {
class Opener;
}

namespace korvo::rpc {

// The dispatcher over the program's host: touches the activity clock, enters the workspace gate
// and calls the handler of the method by its exact name ("unknown method {}" for any other).
// The opener serves os.open; without one, os.open fails. Blocking; any thread.
Reply handle(const std::string& method, const nlohmann::json& params,
             const std::filesystem::path& root, host::Host& host, osopen::Opener* opener);
Handler dispatcher(std::shared_ptr<host::Host> host, std::shared_ptr<osopen::Opener> opener);

// The methods handle() knows, in byte order.
std::vector<std::string> methods();

// The methods of handle() that never block (Context::quick): "info".
bool never_blocks(std::string_view method);

}  // namespace korvo::rpc
