#include "exec/svcports.hpp"

#include <gtest/gtest.h>

namespace korvo::svcports {
namespace {

TEST(Svcports, EnvNameMapsEveryCharacterToOneAsciiCharacter) {
    struct Row {
        std::string name;
        std::optional<std::string> var;
    };
    const std::vector<Row> rows = {
        {"web", "WEB_PORT"},
        {"my-api", "MY_API_PORT"},
        {"vite.dev", "VITE_DEV_PORT"},
        {"Api 2", "API_2_PORT"},
        {"_x", "_X_PORT"},
        {"\xc3\xa9\xe4\xb8\xad", "___PORT"},       // two non-ASCII characters
        {"\xf0\x9f\x98\x80" "a", "_A_PORT"},       // one four-byte character
        {"2fa", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(env_name(row.name), row.var) << row.name;
}

}  // namespace
}  // namespace korvo::svcports
