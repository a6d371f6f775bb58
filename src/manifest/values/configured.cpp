// The product's build-time values, exactly as configured.

#include "manifest/build.hpp"

namespace korvo::build {

std::string_view web_origin() { return configured::web_origin; }
std::string_view api_origin() { return configured::api_origin; }
std::string_view production_web_origin() { return configured::production_web_origin; }
std::string_view staging_web_origin() { return configured::staging_web_origin; }
std::string_view update_manifest_url() { return configured::update_manifest_url; }
std::string_view updater_pubkey() { return configured::updater_pubkey; }

}  // namespace korvo::build
