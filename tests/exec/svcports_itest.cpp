#include "exec/svcports.hpp"

#include <gtest/gtest.h>

#include "support/listen.hpp"

namespace korvo::svcports {
namespace {

using testing::free_run;
using testing::listen_loopback;

TEST(Svcports, ListingSeesLoopbackListenersOfBothFamilies) {
    auto v4 = listen_loopback();
    auto v6 = listen_loopback(0, true);
    auto ports = listening_now();
    ASSERT_TRUE(ports.has_value()) << ports.error();
    EXPECT_TRUE(ports->contains(v4.port));
    EXPECT_TRUE(ports->contains(v6.port));
}

TEST(Svcports, ZeroTakenListeningAndBoundPortsAreNotFree) {
    const std::uint16_t base = free_run(21000, 3);
    auto held = listen_loopback(base + 2);
    EXPECT_FALSE(is_free(0, {}, {}));
    EXPECT_FALSE(is_free(base, {base}, {}));
    EXPECT_FALSE(is_free(base, {}, {base}));
    EXPECT_FALSE(is_free(base + 2, {}, {})) << "bind test must see the held port";
    EXPECT_TRUE(is_free(base + 1, {}, {}));
}

TEST(Svcports, AllocatePrefersAFreeHintThenTheDeclaredPortThenTheNextFreeOne) {
    const std::uint16_t b = free_run(22000, 8);
    struct Row {
        const char* what;
        std::vector<std::uint16_t> busy;
        std::optional<std::uint16_t> hint;
        Ports taken;
        std::uint16_t want;
    };
    const std::vector<Row> rows = {
        {"declared free, no hint", {}, std::nullopt, {}, b},
        {"declared busy", {b}, std::nullopt, {}, std::uint16_t(b + 1)},
        {"free hint wins over free declared", {}, std::uint16_t(b + 5), {}, std::uint16_t(b + 5)},
        {"busy hint falls back to declared", {std::uint16_t(b + 5)}, std::uint16_t(b + 5), {}, b},
        {"taken hint is not free", {}, std::uint16_t(b + 5), {std::uint16_t(b + 5)}, b},
        {"another service's host port is skipped without a listener", {}, std::nullopt, {b},
         std::uint16_t(b + 1)},
        {"busy and taken ports both skipped", {b, std::uint16_t(b + 2)}, std::nullopt,
         {std::uint16_t(b + 1)}, std::uint16_t(b + 3)},
    };
    for (const auto& row : rows) {
        std::vector<testing::Listening> held;
        for (auto p : row.busy) held.push_back(listen_loopback(p));
        EXPECT_EQ(allocate(b, row.hint, row.taken), row.want) << row.what;
    }
}

TEST(Svcports, TheSearchCoversTwoHundredPortsAboveTheDeclaredOne) {
    const std::uint16_t b = free_run(23000, 202);
    Ports taken;
    for (unsigned i = 0; i < 200; ++i) taken.insert(static_cast<std::uint16_t>(b + i));
    EXPECT_EQ(allocate(b, std::nullopt, taken), b + 200);

    taken.insert(static_cast<std::uint16_t>(b + 200));
    const std::uint16_t assigned = allocate(b, std::nullopt, taken);
    EXPECT_NE(assigned, 0);
    EXPECT_FALSE(assigned >= b && assigned <= b + 200) << assigned;
}

TEST(Svcports, PortsPastTheLastAreSkippedAndTheSystemAssignsOne) {
    if (!testing::loopback_free(65535)) GTEST_SKIP() << "65535 is in use on this computer";
    auto held = listen_loopback(65535);
    const std::uint16_t got = allocate(65535, std::nullopt, {});
    EXPECT_NE(got, 0);
    EXPECT_NE(got, 65535);
}

TEST(Svcports, DeclaredPortZeroIsNeverChosen) {
    // 0 is never free, so the search starts at 1; with 1..200 taken the system assigns a port.
    Ports taken;
    for (unsigned p = 1; p <= 200; ++p) taken.insert(static_cast<std::uint16_t>(p));
    const std::uint16_t got = allocate(0, std::uint16_t(0), taken);
    EXPECT_GT(got, 200);
}

}  // namespace
}  // namespace korvo::svcports
