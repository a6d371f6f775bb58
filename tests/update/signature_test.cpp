#include "update/signature.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "manifest/build.hpp"
#include "update/kit.hpp"

namespace korvo::update {
namespace {

using ::testing::HasSubstr;
using testing::Signer;

std::span<const std::byte> bytes_of(std::string_view s) {
    return std::as_bytes(std::span(s));
}

std::array<std::uint8_t, 64> blake2b(std::string_view s) {
    Blake2b h;
    // Fed in two pieces: the digest of a stream must not depend on how it was cut.
    h.update(bytes_of(s.substr(0, s.size() / 2)));
    h.update(bytes_of(s.substr(s.size() / 2)));
    return h.finish();
}

std::span<const std::byte> bytes_of(const std::array<std::uint8_t, 64>& a) {
    return std::as_bytes(std::span(a));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

std::string join(const std::vector<std::string>& ls, std::string_view end = "\n") {
    std::string out;
    for (const auto& l : ls) out += l + std::string(end);
    return out;
}

class Minisigned : public ::testing::Test {
  protected:
    Signer signer;
    PublicKey key = parse_public_key(base64::decode(signer.pubkey()).value()).value();
    std::string package = std::string(70'000, 'x') + "the package";
    std::string comment = testing::trusted_comment("korvo-desktop.tar.gz", "0.3.0");
};

TEST_F(Minisigned, VerifiesWhatTheMinisignProgramSigned) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "plain" : "pre-hashed");
        auto sig = parse_signature(signer.sign(package, comment, legacy));
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->algorithm, legacy ? Algorithm::Plain : Algorithm::Prehashed);
        EXPECT_EQ(sig->key_id, key.id);
        EXPECT_EQ(sig->trusted_comment, comment);
        EXPECT_TRUE(check_comment(key, *sig));

        std::string altered = package;
        altered[123] ^= 0x01;
        if (legacy) {
            EXPECT_TRUE(check_package(key, *sig, bytes_of(package)));
            auto r = check_package(key, *sig, bytes_of(altered));
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error(), HasSubstr("签名未通过验证"));
        } else {
            auto good = blake2b(package), bad = blake2b(altered);
            EXPECT_TRUE(check_package(key, *sig, bytes_of(good)));
            EXPECT_FALSE(check_package(key, *sig, bytes_of(bad)));
            // A pre-hashed signature never accepts the raw bytes in place of their digest.
            EXPECT_FALSE(check_package(key, *sig, bytes_of(package)));
        }
    }
}

TEST_F(Minisigned, KeyIdIsPrintedAsMinisignNamesIt) {
    auto file = base64::decode(signer.pubkey()).value();
    // "untrusted comment: minisign public key <ID>"
    auto id = lines(file)[0].substr(lines(file)[0].rfind(' ') + 1);
    EXPECT_EQ(key_id_text(key.id), id);
    // Leading zeros are left out, as minisign leaves them out.
    EXPECT_EQ(key_id_text(KeyId{0x76, 0x1C, 0x93, 0xB9, 0x5C, 0x39, 0x41, 0x0E}), "E41395CB9931C76");
}

TEST_F(Minisigned, RefusesASignatureOfAnotherKey) {
    Signer other;
    auto sig = parse_signature(other.sign(package, comment)).value();
    auto other_key = parse_public_key(base64::decode(other.pubkey()).value()).value();
    auto r = check_comment(key, sig);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(key_id_text(other_key.id)));
    EXPECT_THAT(r.error(), HasSubstr(key_id_text(key.id)));
    EXPECT_FALSE(check_package(key, sig, bytes_of(blake2b(package))));

    // The same key id with other key bytes: the signature itself fails.
    PublicKey impostor = other_key;
    impostor.id = key.id;
    auto mine = parse_signature(signer.sign(package, comment)).value();
    EXPECT_FALSE(check_comment(impostor, mine));
    EXPECT_FALSE(check_package(impostor, mine, bytes_of(blake2b(package))));
}

TEST_F(Minisigned, TheGlobalSignatureBindsTheTrustedComment) {
    auto text = signer.sign(package, comment);
    auto ls = lines(text);
    struct Case {
        const char* name;
        std::string third_line;
    };
    const std::vector<Case> cases = {
        {"version changed",
         "trusted comment: " + testing::trusted_comment("korvo-desktop.tar.gz", "9.9.9")},
        {"field dropped", "trusted comment: timestamp:1700000000\tfile:korvo-desktop.tar.gz"},
        {"trailing space", ls[2] + " "},
        {"empty", "trusted comment: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = ls;
        changed[2] = c.third_line;
        auto sig = parse_signature(join(changed));
        ASSERT_TRUE(sig) << sig.error();
        auto r = check_comment(key, *sig);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), HasSubstr("可信注释"));
        // The package signature is untouched and still matches: only the comment is refused.
        EXPECT_TRUE(check_package(key, *sig, bytes_of(blake2b(package))));
    }
    // The global signature of another comment does not fit this one either.
    auto other = lines(signer.sign(package, testing::trusted_comment("x", "0.3.0")));
    auto mixed = ls;
    mixed[3] = other[3];
    EXPECT_FALSE(check_comment(key, parse_signature(join(mixed)).value()));
}

TEST_F(Minisigned, ReadsCrLfLineEndsAndNoFinalLineEnd) {
    auto ls = lines(signer.sign(package, comment));
    for (auto text :
         {join(ls, "\r\n"), join(ls).substr(0, join(ls).size() - 1), join(ls) + "\n\n"}) {
        auto sig = parse_signature(text);
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_TRUE(check_comment(key, *sig));
    }
}

TEST_F(Minisigned, RefusesMalformedSignatureFiles) {
    auto ls = lines(signer.sign(package, comment));
    auto sig_bytes = base64::decode(ls[1]).value();
    auto with = [&](std::size_t line, std::string text) {
        auto changed = ls;
        changed[line] = std::move(text);
        return join(changed);
    };
    struct Case {
        const char* name;
        std::string file;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"empty", "", "4 行"},
        {"three lines", join({ls[0], ls[1], ls[2]}), "4 行"},
        {"five lines", join({ls[0], ls[1], ls[2], ls[3], "extra"}), "4 行"},
        {"no untrusted comment", with(0, "comment: x"), "untrusted comment"},
        {"no trusted comment prefix", with(2, "trusted comment:x"), "trusted comment"},
        {"signature not Base64", with(1, "RUT!" + ls[1].substr(4)), "Base64"},
        {"signature too short", with(1, base64::encode(sig_bytes.substr(0, 73))), "73"},
        {"signature too long", with(1, base64::encode(sig_bytes + "x")), "75"},
        {"unknown algorithm", with(1, base64::encode("Xd" + sig_bytes.substr(2))), "Ed25519"},
        {"global signature short", with(3, base64::encode(std::string(63, 'a'))), "63"},
        {"global signature not Base64", with(3, "@@@@"), "Base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_signature(c.file);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), HasSubstr(c.error));
    }
}

TEST_F(Minisigned, RefusesMalformedPublicKeys) {
    auto file = base64::decode(signer.pubkey()).value();
    auto ls = lines(file);
    auto raw = base64::decode(ls[1]).value();
    // The key line alone is a key too, as minisign's -P takes it.
    auto bare = parse_public_key(ls[1]);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->id, key.id);
    EXPECT_EQ(bare->key, key.key);

    struct Case {
        const char* name;
        std::string file;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"empty", "", "一行"},
        {"comment only", ls[0] + "\n", "Base64"},
        {"three lines", file + "more\n", "一行"},
        {"two key lines", ls[1] + "\n" + ls[1] + "\n", "一行"},
        {"not Base64", ls[0] + "\n*" + ls[1].substr(1) + "\n", "Base64"},
        {"short", ls[0] + "\n" + base64::encode(raw.substr(0, 41)) + "\n", "41"},
        {"not Ed25519", ls[0] + "\n" + base64::encode("ED" + raw.substr(2)) + "\n", "Ed25519"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_public_key(c.file);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), HasSubstr(c.error));
    }
}

TEST(PublicKey, TheBuildsDefaultKeyParses) {
    auto file = base64::decode(build::updater_pubkey());
    ASSERT_TRUE(file) << file.error();
    auto key = parse_public_key(*file);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key_id_text(key->id), "5C930262307E7E1");
}

TEST(TrustedComment, FieldsAreFoundByName) {
    const std::string c = "timestamp:1700000000\tfile:korvo.tar.gz\tversion:0.3.0";
    struct Case {
        std::string comment;
        std::string name;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {c, "version", "0.3.0"},
        {c, "file", "korvo.tar.gz"},
        {c, "timestamp", "1700000000"},
        {c, "hashed", std::nullopt},
        {c, "versio", std::nullopt},
        {"version:1.0.0:extra", "version", "1.0.0:extra"},
        {"timestamp:1\tfile:version:2", "version", std::nullopt},
        {"version:", "version", ""},
        {"", "version", std::nullopt},
        {"a:1\t\tversion:2", "version", "2"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.comment + " / " + k.name);
        auto got = comment_field(k.comment, k.name);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, k.value);
    }
}

}  // namespace
}  // namespace korvo::update
