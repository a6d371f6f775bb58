// Feeds arbitrary bytes to the update's readers of untrusted text: the manifest (and the package
// entry and release notes in it), the minisign public-key and signature files and the trusted
// comment's fields. The first byte picks the reader; the rest is its input. Besides not crashing,
// every result must keep the readers' promises.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "manifest/build.hpp"
#include "update/signature.hpp"
#include "update/update.hpp"

namespace {

using namespace korvo;

void check(bool ok) {
    if (!ok) std::abort();
}

// Release-note lines are never empty, never hold a line feed and are trimmed.
void check_lines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        check(!line.empty());
        check(line.find('\n') == std::string::npos);
        check(text::valid(line));
        check(text::trim(line) == line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            auto manifest = update::read_manifest(input);
            if (!manifest) {
                check(!manifest.error().empty());
                break;
            }
            check(manifest->platforms.is_object());
            check_lines(update::notes_lines(manifest->notes));
            for (const auto& [platform, entry] : manifest->platforms.items()) {
                auto package = update::package_for(*manifest, platform);
                if (package) check(!package->url.empty());
                if (package) (void)update::parse_signature(package->signature);
            }
            break;
        }
        case 1: {
            auto key = update::parse_public_key(input);
            if (key) check(!update::key_id_text(key->id).empty() && update::key_id_text(key->id).size() <= 16);
            break;
        }
        case 2: {
            auto sig = update::parse_signature(input);
            if (!sig) break;
            check(sig->trusted_comment.find('\n') == std::string::npos);
            // The build's default key, whose secret half was thrown away: whatever the file
            // claims, nothing verifies against it.
            static const update::PublicKey builtin =
                update::parse_public_key(base64::decode(build::updater_pubkey()).value()).value();
            update::PublicKey key = builtin;
            key.id = sig->key_id;
            check(!update::check_comment(key, *sig));
            std::array<std::uint8_t, 64> digest{};
            check(!update::check_package(key, *sig, std::as_bytes(std::span(digest))));
            if (auto v = update::comment_field(sig->trusted_comment, "version"))
                check(v->find('\t') == std::string_view::npos);
            break;
        }
        case 3:
            check_lines(update::notes_lines(input));
            break;
    }
    return 0;
}
