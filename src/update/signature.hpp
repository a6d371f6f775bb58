#pragma once
// Minisign signatures, checked with OpenSSL: the public-key and signature files, the key id, the
// Ed25519 signature over a package (plain, or over the package's BLAKE2b-512 digest) and the
// global signature that binds the trusted comment to it.
//
// A public-key file is a comment line and the Base64 of "Ed" + key id (8 bytes) + Ed25519 key
// (32 bytes). A signature file is four lines: "untrusted comment: ...", the Base64 of the
// algorithm ("Ed" plain, "ED" pre-hashed) + key id + signature (64 bytes), "trusted comment: ...",
// and the Base64 of the global signature, an Ed25519 signature over the signature bytes followed
// by the trusted comment's text.
//
// Pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvo::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};
};

enum class Algorithm {
    Plain,      // "Ed": the signature covers the package's bytes
    Prehashed,  // "ED": the signature covers the package's BLAKE2b-512 digest
};

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: the eight bytes read as a little-endian number, in upper-case
// hexadecimal without leading zeros.
std::string key_id_text(const KeyId& id);

// A public-key file (its comment line may be left out, as in minisign's -P form). Lines may end
// in LF or CR LF.
Result<PublicKey> parse_public_key(std::string_view file);

// A signature file (".minisig").
Result<Signature> parse_signature(std::string_view file);

// The value of one "name:value" field of a trusted comment whose fields are separated by tabs
// ("timestamp:<n>\tfile:<name>\tversion:<v>"), or nothing when the comment has no such field.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name);

// Whether the signature was made by this key (key id) and its global signature binds the trusted
// comment to it. Reads no package bytes, so it can run before a download.
Result<void> check_comment(const PublicKey& key, const Signature& sig);

// The BLAKE2b-512 digest of a byte stream fed in pieces.
class Blake2b {
  public:
    Blake2b();
    ~Blake2b();
    Blake2b(const Blake2b&) = delete;
    Blake2b& operator=(const Blake2b&) = delete;

    void update(std::span<const std::byte> bytes);
    std::array<std::uint8_t, 64> finish();

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Whether the signature covers the package: `bytes` are the whole package for a plain signature
// and the package's BLAKE2b-512 digest for a pre-hashed one.
Result<void> check_package(const PublicKey& key, const Signature& sig,
                           std::span<const std::byte> bytes);

}  // namespace korvo::update
