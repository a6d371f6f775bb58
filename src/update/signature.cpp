#include "update/signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/handle.hpp"

namespace korvo::update {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a small text file: LF or CR LF line ends; empty lines at the end are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// Decodes one Base64 line that must give exactly `size` bytes.
Result<std::string> decode_exact(std::string_view line, std::size_t size, std::string_view what) {
    auto bytes = base64::decode(line);
    if (!bytes) return fail(fmt::format("{}不是合法的 Base64: {}", what, bytes.error()));
    if (bytes->size() != size)
        return fail(fmt::format("{}长度为 {} 字节，应为 {} 字节", what, bytes->size(), size));
    return std::move(*bytes);
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view from) {
    std::memcpy(out.data(), from.data(), N);
}

// One Ed25519 verification with OpenSSL's one-shot interface (Ed25519 has no streaming form).
bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t, 64> sig,
                    std::span<const std::byte> message) {
    Pkey pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Minisign names the signing key in every signature; a different key can never verify.
Result<void> same_key(const PublicKey& key, const Signature& sig) {
    if (sig.key_id == key.id) return {};
    return fail(fmt::format("更新包由密钥 {} 签名，与内置公钥 {} 不符", key_id_text(sig.key_id),
                            key_id_text(key.id)));
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    std::uint64_t number = 0;
    for (auto it = id.rbegin(); it != id.rend(); ++it) number = number << 8 | *it;
    return fmt::format("{:X}", number);  // no leading zeros, as minisign prints it
}

Result<PublicKey> parse_public_key(std::string_view file) {
    auto lines = lines_of(file);
    if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
    if (lines.size() != 1) return fail("公钥文件应为一行注释和一行密钥");
    auto bytes = TRY(decode_exact(lines[0], 42, "公钥"));
    if (bytes.compare(0, 2, "Ed") != 0) return fail("公钥不是 Ed25519 密钥");
    PublicKey key;
    copy_to(key.id, std::string_view(bytes).substr(2, 8));
    copy_to(key.key, std::string_view(bytes).substr(10, 32));
    return key;
}

Result<Signature> parse_signature(std::string_view file) {
    auto lines = lines_of(file);
    if (lines.size() != 4) return fail(fmt::format("签名文件应有 4 行，实有 {} 行", lines.size()));
    if (!lines[0].starts_with(kUntrusted))
        return fail("签名文件的第一行不是 \"untrusted comment:\"");
    if (!lines[2].starts_with(kTrusted)) return fail("签名文件的第三行不是 \"trusted comment: \"");
    auto sig_bytes = TRY(decode_exact(lines[1], 74, "签名"));
    Signature sig;
    if (sig_bytes.compare(0, 2, "Ed") == 0)
        sig.algorithm = Algorithm::Plain;
    else if (sig_bytes.compare(0, 2, "ED") == 0)
        sig.algorithm = Algorithm::Prehashed;
    else
        return fail("签名算法不是 Ed25519");
    copy_to(sig.key_id, std::string_view(sig_bytes).substr(2, 8));
    copy_to(sig.signature, std::string_view(sig_bytes).substr(10, 64));
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = TRY(decode_exact(lines[3], 64, "全局签名"));
    copy_to(sig.global_signature, global);
    return sig;
}

std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    for (;;) {
        auto tab = comment.find('\t');
        auto field = comment.substr(0, tab);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return field.substr(name.size() + 1);
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

Result<void> check_comment(const PublicKey& key, const Signature& sig) {
    TRY(same_key(key, sig));
    std::string signed_text(reinterpret_cast<const char*>(sig.signature.data()),
                            sig.signature.size());
    signed_text += sig.trusted_comment;
    if (!ed25519_verify(key, sig.global_signature, std::as_bytes(std::span(signed_text))))
        return fail("更新包签名的可信注释未通过验证");
    return {};
}

struct Blake2b::Ctx {
    MdCtx md{EVP_MD_CTX_new()};
};

Blake2b::Blake2b() : ctx_(std::make_unique<Ctx>()) {
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_blake2b512(), nullptr) != 1)
        throw std::bad_alloc();
}

Blake2b::~Blake2b() = default;

void Blake2b::update(std::span<const std::byte> bytes) {
    EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size());
}

std::array<std::uint8_t, 64> Blake2b::finish() {
    std::array<std::uint8_t, 64> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &n);
    return out;
}

Result<void> check_package(const PublicKey& key, const Signature& sig,
                           std::span<const std::byte> bytes) {
    TRY(same_key(key, sig));
    if (sig.algorithm == Algorithm::Prehashed && bytes.size() != 64)
        return fail("预先散列的签名需要 64 字节的 BLAKE2b-512 摘要");
    if (!ed25519_verify(key, sig.signature, bytes)) return fail("更新包的签名未通过验证");
    return {};
}

}  // namespace korvo::update
