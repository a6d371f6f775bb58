#include "manifest/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>

#include "base/base64.hpp"

namespace korvo::assets {

namespace generated {
struct Packed {
    std::string_view path;
    std::string_view brotli;
    std::size_t size;
};
extern const Packed files[];
extern const std::size_t file_count;
extern const std::string_view script_hash;
}  // namespace generated

AssetTable AssetTable::builtin() {
    AssetTable t;
    for (std::size_t i = 0; i < generated::file_count; ++i) {
        const auto& f = generated::files[i];
        t.add_packed(std::string(f.path), std::string(f.brotli));
    }
    t.add_script_hash(std::string(generated::script_hash));
    return t;
}

void AssetTable::add(std::string path, std::string_view raw) {
    files_[std::move(path)] = compress(raw);
}

void AssetTable::add_packed(std::string path, std::string brotli) {
    files_[std::move(path)] = std::move(brotli);
}

void AssetTable::add_script_hash(std::string source) { script_hashes_.push_back(std::move(source)); }

void AssetTable::add_page_hash(const std::string& path, std::string source) {
    page_hashes_[path].push_back(std::move(source));
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    auto raw = decompress(it->second);
    // The table is built from our own files, so a broken entry is a broken build.
    if (!raw) return std::nullopt;
    return std::move(*raw);
}

std::vector<std::string> AssetTable::hashes(std::string_view path) const {
    std::vector<std::string> out = script_hashes_;
    if (auto it = page_hashes_.find(path); it != page_hashes_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

std::optional<std::string> AssetTable::resolve(std::string_view request_path) const {
    std::string_view p = request_path;
    if (p.starts_with('/')) p.remove_prefix(1);
    std::vector<std::string> candidates;
    if (p.empty() || p.ends_with('/')) {
        // A folder ("" or "guide/") names its page ("index.html", "guide/index.html").
        candidates = {"/" + std::string(p) + "index.html"};
    } else {
        std::string base(p);
        candidates = {"/" + base, "/" + base + ".html", "/" + base + "/index.html"};
    }
    candidates.emplace_back("/index.html");
    for (const auto& c : candidates)
        if (files_.contains(c)) return c;
    return std::nullopt;
}

std::string compress(std::string_view raw) {
    std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
    if (size == 0) size = raw.size() + 64;
    std::string out(size, '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                          raw.size(), reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

Result<std::string> decompress(std::string_view packed) {
    using Decoder = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;
    Decoder dec(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!dec) return fail("brotli: out of memory");
    std::string out;
    const auto* in = reinterpret_cast<const std::uint8_t*>(packed.data());
    std::size_t avail_in = packed.size();
    std::uint8_t buf[16384];
    for (;;) {
        std::uint8_t* next_out = buf;
        std::size_t avail_out = sizeof buf;
        auto r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("brotli: truncated data");
        return fail(std::string("brotli: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec.get())));
    }
}

std::string sha256_source(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return "'sha256-" + base64::encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d)) + "'";
}

std::string_view media_type(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

}  // namespace korvo::assets
