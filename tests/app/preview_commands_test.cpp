#include "app/preview_commands.hpp"

#include <gtest/gtest.h>

namespace korvo::web {
namespace {

TEST(PreviewUrl, AcceptsLocalPlainHttpAddressesInTheStandardsSerialisation) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://localhost:3000/a", "http://localhost:3000/a"},
        {"http://127.0.0.1:3000/b?x=1#top", "http://127.0.0.1:3000/b?x=1#top"},
        {"http://LOCALHOST:3000", "http://localhost:3000/"},
        {"HTTP://LocalHost:3000/Path", "http://localhost:3000/Path"},
        {"http://localhost", "http://localhost/"},
        {"http://localhost:80/x", "http://localhost/x"},
        {"http://localhost:/x", "http://localhost/x"},
        {"http://localhost:03000/", "http://localhost:3000/"},
        {"http://localhost?q", "http://localhost/?q"},
        {"http://user:pw@localhost:3000/p", "http://user:pw@localhost:3000/p"},
        {"http://%6C%6Fcalhost:3000/", "http://localhost:3000/"},
        {"  http://localhost:3000/\n", "http://localhost:3000/"},
        {"http://local\thost:30\n00/", "http://localhost:3000/"},
        {"http:localhost:3000", "http://localhost:3000/"},
        {"http:\\\\localhost:3000\\a\\b?c\\d", "http://localhost:3000/a/b?c%5Cd"},
        {"http://localhost:3000/a b/\xe9", "http://localhost:3000/a%20b/%E9"},
        {"http://localhost:3000/#a#b", "http://localhost:3000/#a%23b"},
    };
    for (const auto& c : cases) {
        auto got = preview_url(c.in);
        ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
        EXPECT_EQ(got->buffer(), c.out) << c.in;
    }
}

TEST(PreviewUrl, RefusesOtherSchemesAndHostsWithTheTextAsGiven) {
    for (const char* in : {"https://localhost:3000", "http://192.168.1.5:3000", "http://[::1]:3000", "localhost:3000",
                           "http://localhost.:3000/", "http://example.com/", "ftp://localhost/", "file:///etc/passwd",
                           "http://127.0.0.2/", " HTTPS://localhost/"}) {
        auto got = preview_url(in);
        ASSERT_FALSE(got.has_value()) << in;
        EXPECT_EQ(got.error(), std::string("预览只开本机地址: ") + in);
    }
}

TEST(PreviewUrl, AnAddressThatDoesNotParseIsInvalid) {
    for (const char* in : {"", "not a url", "/relative/path", "http://", "http://:3000/", "http://localhost:99999/",
                           "http://localhost:3x/"}) {
        auto got = preview_url(in);
        ASSERT_FALSE(got.has_value()) << in;
        EXPECT_TRUE(got.error().starts_with("预览地址不合法: ")) << in << ": " << got.error();
        EXPECT_GT(got.error().size(), std::string("预览地址不合法: ").size()) << in;
    }
}

}  // namespace
}  // namespace korvo::web
