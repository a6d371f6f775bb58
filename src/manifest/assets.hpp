#pragma once
// The built-in frontend files: paths mapped to Brotli-compressed bytes, plus the
// content-security-policy hash sources that the page server adds for each HTML file.
//
// Immutable once built; any thread may read it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvo::assets {

class AssetTable {
public:
    // The offline page as packed when the program was built.
    static AssetTable builtin();

    // An empty table; add() fills it (tests build their own pages this way).
    AssetTable() = default;

    // Stores raw bytes under a path beginning with "/", compressed.
    void add(std::string path, std::string_view raw);
    // Stores already compressed bytes.
    void add_packed(std::string path, std::string brotli);
    void add_script_hash(std::string source);
    void add_page_hash(const std::string& path, std::string source);

    // The decompressed content of the entry with exactly that path.
    std::optional<std::string> get(std::string_view path) const;

    // The table's script hash sources followed by the path's own page hashes.
    std::vector<std::string> hashes(std::string_view path) const;

    // The entry a request path is served from: the path itself, then with ".html", then with
    // "/index.html", then "/index.html"; a path ending in "/" (or empty) names its folder's
    // "index.html" first. Answers the table path, or nothing when even "/index.html" is missing.
    std::optional<std::string> resolve(std::string_view request_path) const;

    const std::map<std::string, std::string, std::less<>>& files() const { return files_; }
    const std::vector<std::string>& script_hashes() const { return script_hashes_; }

private:
    std::map<std::string, std::string, std::less<>> files_;  // path -> Brotli bytes
    std::vector<std::string> script_hashes_;
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// Brotli helpers, shared with the tests.
std::string compress(std::string_view raw);
Result<std::string> decompress(std::string_view packed);

// "'sha256-" + Base64(SHA-256(bytes)) + "'".
std::string sha256_source(std::string_view bytes);

// The media type served for a path, from its extension.
std::string_view media_type(std::string_view path);

}  // namespace korvo::assets
