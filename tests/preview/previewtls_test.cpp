#include "preview/previewtls.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "support/tempdir.hpp"
#include "preview/fakes.hpp"

namespace korvo::previewtls {
namespace {

using namespace std::chrono_literals;
using testing::FakeConsents;
using testing::FakeDesk;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000;
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert parse(const std::string& pem) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Cert cert(PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
    BIO_free(in);
    return cert;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

mode_t current_umask() {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

TEST(Certificate, TheIssuedCertificateHasTheProfileFieldByField) {
    TempDir dir;
    auto issued = load_or_issue(dir / "preview-tls", now);
    ASSERT_TRUE(issued.has_value()) << issued.error();
    Cert cert = parse(issued->cert_pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

    // A P-256 key, and an ECDSA-with-SHA-256 signature by that same key.
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
    char group[64] = {};
    EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert.get(), pub), 1);

    // Subject and issuer: one common name, a UTF8String.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(cn);
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value))),
              "AI柯沃岚本机预览");
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), subject), 0);

    // The alternative names in their order.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 3);
    auto bytes = [](ASN1_STRING* s) {
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)));
    };
    GENERAL_NAME* first = sk_GENERAL_NAME_value(names, 0);
    GENERAL_NAME* second = sk_GENERAL_NAME_value(names, 1);
    GENERAL_NAME* third = sk_GENERAL_NAME_value(names, 2);
    ASSERT_EQ(first->type, GEN_DNS);
    EXPECT_EQ(bytes(first->d.dNSName), "localhost");
    ASSERT_EQ(second->type, GEN_IPADD);
    EXPECT_EQ(bytes(second->d.iPAddress), std::string("\x7f\x00\x00\x01", 4));
    ASSERT_EQ(third->type, GEN_IPADD);
    EXPECT_EQ(bytes(third->d.iPAddress), std::string(15, '\0') + '\x01');
    GENERAL_NAMES_free(names);

    // One day back, 800 days ahead, to the second.
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), kNow - 86'400), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), kNow + 69'120'000), 0);

    // Not a CA; digital signatures only; server authentication only.
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_FALSE(bc->ca);
    BASIC_CONSTRAINTS_free(bc);
    EXPECT_GE(X509_get_ext_by_NID(cert.get(), NID_key_usage, -1), 0);
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
    ASSERT_NE(eku, nullptr);
    ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
    EXTENDED_KEY_USAGE_free(eku);

    // The key is one PKCS #8 block, and it is the certificate's.
    EXPECT_TRUE(issued->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << issued->key_pem;
    BIO* in = BIO_new_mem_buf(issued->key_pem.data(), static_cast<int>(issued->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
    EVP_PKEY_free(key);

    // Another issue at the same moment is another certificate with another key.
    TempDir other;
    auto again = load_or_issue(other.path(), now);
    ASSERT_TRUE(again.has_value());
    Cert cert2 = parse(again->cert_pem);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), X509_get0_serialNumber(cert2.get())), 0);
    EXPECT_NE(again->key_pem, issued->key_pem);
}

TEST(Certificate, AFirstIssueCreatesTheDirectoryWithItsThreeFiles) {
    TempDir dir;
    const fs::path tls = dir / "data/app/preview-tls";
    auto issued = load_or_issue(tls, now);
    ASSERT_TRUE(issued.has_value()) << issued.error();
    EXPECT_EQ(read_file(tls / "cert.pem"), issued->cert_pem);
    EXPECT_EQ(read_file(tls / "key.pem"), issued->key_pem);
    EXPECT_EQ(read_file(tls / "expires"), std::to_string(kNow + 69'120'000));
    EXPECT_EQ(mode_of(tls / "key.pem"), 0600u);
    EXPECT_EQ(mode_of(tls / "cert.pem"), 0666u & ~current_umask());
    EXPECT_EQ(mode_of(tls / "expires"), 0666u & ~current_umask());
    EXPECT_TRUE(issued->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
}

TEST(Certificate, AReissuedKeyFileKeepsItsModeAndItsNewContent) {
    TempDir dir;
    dir.write("cert.pem", "old");
    dir.write("key.pem", "old key");
    ASSERT_EQ(::chmod((dir / "key.pem").c_str(), 0640), 0);
    auto issued = load_or_issue(dir.path(), now);
    ASSERT_TRUE(issued.has_value());
    EXPECT_EQ(mode_of(dir / "key.pem"), 0640u);
    EXPECT_EQ(read_file(dir / "key.pem"), issued->key_pem);
}

// "expires" decides between reuse and a new certificate; the PEM texts are not examined.
TEST(Certificate, ExpiresReusesOnlyWithMoreThanThirtyDaysLeft) {
    const std::string ahead = std::to_string(kNow + 2'592'000 + 1);
    struct Case {
        std::string expires;
        bool reused;
    } cases[] = {
        {ahead, true},
        {std::to_string(kNow + 2'592'000), false},  // exactly 30 days left
        {std::to_string(kNow - 5), false},
        {"  " + ahead + "  ", true},
        {ahead + "\n", true},
        {"\t\r\n" + ahead + "\r\n", true},
        {"\u3000" + ahead + "\u2028", true},  // Unicode white space
        {"+" + ahead, true},
        {"9223372036854775807", true},
        {"-9223372036854775808", false},
        {"9223372036854775808", false},  // beyond 64 bits
        {"", false},
        {"   ", false},
        {"abc", false},
        {ahead + "x", false},
        {ahead + " 1", false},
        {"+", false},
        {"-", false},
        {"+-" + ahead, false},
        {"1e10", false},
        {"0x7fffffff", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("cert.pem", "CERT TEXT");
        dir.write("key.pem", "KEY TEXT");
        dir.write("expires", c.expires);
        auto got = load_or_issue(dir.path(), now);
        ASSERT_TRUE(got.has_value()) << c.expires;
        if (c.reused) {
            EXPECT_EQ(got->cert_pem, "CERT TEXT") << "expires " << c.expires;
            EXPECT_EQ(got->key_pem, "KEY TEXT") << "expires " << c.expires;
            EXPECT_EQ(read_file(dir / "expires"), c.expires);
        } else {
            EXPECT_TRUE(parse(got->cert_pem)) << "expires " << c.expires;
            EXPECT_EQ(read_file(dir / "cert.pem"), got->cert_pem) << "expires " << c.expires;
            EXPECT_EQ(read_file(dir / "expires"), std::to_string(kNow + 69'120'000)) << "expires " << c.expires;
        }
    }
}

TEST(Certificate, AMissingOrUnreadableFileIssuesANewCertificate) {
    const std::string ahead = std::to_string(kNow + 10'000'000);
    struct Case {
        const char* broken;
        std::string content;  // empty: the file is missing
    } cases[] = {
        {"cert.pem", ""}, {"key.pem", ""}, {"expires", ""}, {"key.pem", "KEY \xff\xfe"}, {"cert.pem", "\xc3"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("cert.pem", "CERT TEXT");
        dir.write("key.pem", "KEY TEXT");
        dir.write("expires", ahead);
        fs::remove(dir / c.broken);
        if (!c.content.empty()) dir.write(c.broken, c.content);
        auto got = load_or_issue(dir.path(), now);
        ASSERT_TRUE(got.has_value());
        EXPECT_NE(got->cert_pem, "CERT TEXT") << c.broken;
        EXPECT_TRUE(parse(got->cert_pem)) << c.broken;
    }
}

TEST(Certificate, AWriteFailureIsTheSystemsTextAndLeavesWhatWasWritten) {
    {
        // The directory cannot be made below a regular file.
        TempDir dir;
        dir.write("file", "x");
        auto got = load_or_issue(dir / "file/preview-tls", now);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "Not a directory");
    }
    {
        // key.pem cannot be written: nothing else is.
        TempDir dir;
        fs::create_directories(dir / "key.pem");
        auto got = load_or_issue(dir.path(), now);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "Is a directory");
        EXPECT_FALSE(fs::exists(dir / "cert.pem"));
        EXPECT_FALSE(fs::exists(dir / "expires"));
    }
    {
        // cert.pem cannot be written: the new key stays.
        TempDir dir;
        fs::create_directories(dir / "cert.pem");
        auto got = load_or_issue(dir.path(), now);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "Is a directory");
        EXPECT_TRUE(read_file(dir / "key.pem").starts_with("-----BEGIN PRIVATE KEY-----"));
        EXPECT_FALSE(fs::exists(dir / "expires"));
    }
}

TEST(Certificate, DamagedPemTextsFailAtEveryUseWhileTheyAreReused) {
    TempDir dir;
    dir.write("cert.pem", "not a certificate");
    dir.write("key.pem", "not a key");
    dir.write("expires", std::to_string(kNow + 10'000'000));
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto got = load_or_issue(dir.path(), now);
        ASSERT_TRUE(got.has_value());
        auto der = got->cert();
        ASSERT_FALSE(der.has_value());
        EXPECT_NE(der.error().find("no start line"), std::string::npos) << der.error();
        auto acceptor = got->acceptor();
        ASSERT_FALSE(acceptor.has_value());
        EXPECT_NE(acceptor.error().find("no start line"), std::string::npos) << acceptor.error();
    }
}

TEST(Certificate, TheCertificateBytesAndTheAcceptorComeFromTheIssuedTexts) {
    TempDir a, b;
    auto first = load_or_issue(a.path(), now);
    auto second = load_or_issue(b.path(), now);
    ASSERT_TRUE(first && second);
    auto der = first->cert();
    ASSERT_TRUE(der.has_value());
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    Cert decoded(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(X509_cmp(decoded.get(), parse(first->cert_pem).get()), 0);
    // A certificate block after another is not the first.
    Issued two{.cert_pem = second->cert_pem + first->cert_pem, .key_pem = second->key_pem};
    EXPECT_EQ(two.cert(), second->cert());

    auto acceptor = first->acceptor();
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(acceptor->get()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(acceptor->get()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(acceptor->get()), SSL_VERIFY_NONE);

    // A key that is not the certificate's is refused by the TLS library.
    Issued mixed{.cert_pem = first->cert_pem, .key_pem = second->key_pem};
    auto refused = mixed.acceptor();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("key values mismatch"), std::string::npos) << refused.error();
}

TEST(HttpsUrl, KeepsEverythingButSchemeHostAndPort) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://127.0.0.1:3000/app?x=1", "https://localhost:4443/app?x=1"},
        {"http://localhost/", "https://localhost:4443/"},
        {"http://user:pw@localhost:3000/a/b?q#frag", "https://user:pw@localhost:4443/a/b?q#frag"},
    };
    for (const auto& c : cases) {
        auto in = boost::urls::parse_uri(c.in);
        ASSERT_TRUE(in.has_value());
        EXPECT_EQ(https_url(*in, 4443).buffer(), c.out);
    }
}

// ---- the acceptor of a run ---------------------------------------------------------------

class AcceptorTest : public ::testing::Test {
protected:
    Result<Acceptor> acceptor(PreviewTls& tls, bool ask) {
        return asio::co_spawn(runtime_.executor(), tls.acceptor(ask), asio::use_future).get();
    }
    std::unique_ptr<PreviewTls> run_of(const fs::path& dir) {
        return std::make_unique<PreviewTls>(dir, std::make_shared<trust::Trust>(desk_, consents_));
    }

    TempDir dir_;
    fs::path tls_dir_ = dir_ / "preview-tls";
    std::shared_ptr<FakeDesk> desk_ = std::make_shared<FakeDesk>();
    std::shared_ptr<FakeConsents> consents_ = std::make_shared<FakeConsents>();
    async::Runtime runtime_;
};

TEST_F(AcceptorTest, TheFirstCallIssuesAndTrustsAndLaterCallsGetTheSameAcceptorWithoutFiles) {
    auto tls = run_of(tls_dir_);
    auto first = acceptor(*tls, false);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(desk_->asks(), 1u);
    EXPECT_EQ(desk_->allows(), 1u);
    EXPECT_EQ(desk_->allowed[0], read_file(tls_dir_ / "cert.pem"));
    fs::remove_all(tls_dir_);
    auto second = acceptor(*tls, false);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->get(), first->get());
    EXPECT_FALSE(fs::exists(tls_dir_));
    EXPECT_EQ(desk_->asks(), 1u);
}

TEST_F(AcceptorTest, ANextRunReusesTheCertificateAndAsksNothingForARecordedConsent) {
    ASSERT_TRUE(acceptor(*run_of(tls_dir_), true).has_value());
    const std::string cert = read_file(tls_dir_ / "cert.pem");
    auto next = run_of(tls_dir_);
    ASSERT_TRUE(acceptor(*next, false).has_value());
    EXPECT_EQ(desk_->asks(), 1u);
    // Each run tells its webviews once.
    EXPECT_EQ(desk_->allows(), 2u);
    EXPECT_EQ(read_file(tls_dir_ / "cert.pem"), cert);
}

TEST_F(AcceptorTest, AtStartARecordedConsentIsToldToTheWebviewsWithoutAnyQuestion) {
    // Nothing on disk yet: nothing to tell, and nothing is issued.
    run_of(tls_dir_)->allow_recorded();
    EXPECT_FALSE(fs::exists(tls_dir_));
    EXPECT_EQ(desk_->allows(), 0u);

    ASSERT_TRUE(acceptor(*run_of(tls_dir_), true).has_value());
    ASSERT_EQ(desk_->allows(), 1u);
    auto next = run_of(tls_dir_);
    next->allow_recorded();
    EXPECT_EQ(desk_->allows(), 2u);
    EXPECT_EQ(desk_->allowed[1], read_file(tls_dir_ / "cert.pem"));
    // The first embed then finds the certificate trusted and tells nobody again.
    ASSERT_TRUE(acceptor(*next, false).has_value());
    EXPECT_EQ(desk_->allows(), 2u);
    EXPECT_EQ(desk_->asks(), 1u);

    // A certificate without a recorded consent is not told.
    consents_->kept.clear();
    run_of(tls_dir_)->allow_recorded();
    EXPECT_EQ(desk_->allows(), 2u);
}

TEST_F(AcceptorTest, ADeclineIsRememberedForCallsThatMayNotAskUntilOneSucceeds) {
    auto tls = run_of(tls_dir_);
    desk_->consent = false;
    struct Step {
        bool ask;
        bool consent;
        std::string result;  // empty: success
        std::size_t asks;    // after the step
        bool declined;
    } steps[] = {
        {true, false, "TRUST_DECLINED", 1, true},
        {false, false, "TRUST_DECLINED", 1, true},  // no question at all
        {false, true, "TRUST_DECLINED", 1, true},
        {true, false, "TRUST_DECLINED", 2, true},  // asked again
        {true, true, "", 3, false},
        {false, false, "", 3, false},  // cached
    };
    for (const auto& s : steps) {
        desk_->consent = s.consent;
        auto got = acceptor(*tls, s.ask);
        if (s.result.empty()) {
            EXPECT_TRUE(got.has_value()) << got.error();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), s.result);
        }
        EXPECT_EQ(desk_->asks(), s.asks);
        EXPECT_EQ(tls->declined(), s.declined);
    }
    // A new run starts undeclined.
    desk_->consent = false;
    auto next = run_of(dir_ / "other");
    EXPECT_FALSE(next->declined());
}

TEST_F(AcceptorTest, OtherTrustFailuresAreNotRememberedAndCacheNothing) {
    auto tls = run_of(tls_dir_);
    consents_->record_error = "the keyring is gone";
    auto got = acceptor(*tls, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "本机预览证书放不进钥匙串: the keyring is gone");
    EXPECT_FALSE(tls->declined());
    consents_->record_error.clear();
    auto again = acceptor(*tls, false);
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(desk_->asks(), 2u);
}

TEST_F(AcceptorTest, AFileFailureIsReturnedAndTheNextCallTriesAgain) {
    dir_.write("preview-tls", "a file where the directory belongs");
    auto tls = run_of(tls_dir_);
    auto got = acceptor(*tls, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "Not a directory");
    EXPECT_EQ(desk_->asks(), 0u);
    fs::remove(tls_dir_);
    EXPECT_TRUE(acceptor(*tls, true).has_value());
}

TEST_F(AcceptorTest, CallsAtTheSameMomentIssueOnceAndAskAtMostOnce) {
    desk_->answer_after = 300ms;
    auto tls = run_of(tls_dir_);
    std::vector<std::future<Result<Acceptor>>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(asio::co_spawn(runtime_.executor(), tls->acceptor(true), asio::use_future));
    std::vector<Acceptor> got;
    for (auto& c : calls) {
        auto r = c.get();
        ASSERT_TRUE(r.has_value()) << r.error();
        got.push_back(*r);
    }
    for (const auto& a : got) EXPECT_EQ(a.get(), got[0].get());
    EXPECT_EQ(desk_->asks(), 1u);
    EXPECT_EQ(consents_->records, 1);
}

}  // namespace
}  // namespace korvo::previewtls
