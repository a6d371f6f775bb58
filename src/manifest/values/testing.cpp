// The build-time values of the program's test build: each may be replaced through the
// environment (KORVO_TEST_WEB_ORIGIN and so on), read once, so that tests can run the real
// program against servers on loopback ports chosen at run time. The product never links this.

#include <cstdlib>
#include <string>

#include "manifest/build.hpp"

namespace korvo::build {

namespace {

std::string_view from_env(const char* name, std::string_view configured) {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : configured;
}

}  // namespace

std::string_view web_origin() {
    static const std::string v(from_env("KORVO_TEST_WEB_ORIGIN", configured::web_origin));
    return v;
}
std::string_view api_origin() {
    static const std::string v(from_env("KORVO_TEST_API_ORIGIN", configured::api_origin));
    return v;
}
std::string_view production_web_origin() {
    static const std::string v(from_env("KORVO_TEST_PRODUCTION_WEB_ORIGIN", configured::production_web_origin));
    return v;
}
std::string_view staging_web_origin() {
    static const std::string v(from_env("KORVO_TEST_STAGING_WEB_ORIGIN", configured::staging_web_origin));
    return v;
}
std::string_view update_manifest_url() {
    static const std::string v(from_env("KORVO_TEST_UPDATE_MANIFEST_URL", configured::update_manifest_url));
    return v;
}
std::string_view updater_pubkey() {
    static const std::string v(from_env("KORVO_TEST_UPDATER_PUBKEY", configured::updater_pubkey));
    return v;
}

}  // namespace korvo::build
