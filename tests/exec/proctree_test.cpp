#include "exec/proctree.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <limits>

#include <gtest/gtest.h>

namespace korvo::proctree {
namespace {

struct ParseRow {
    const char* text;
    std::optional<Stamp> want;
};

TEST(ProctreeStamp, ParsesTwoDecimalNumbersAndRefusesAnythingElse) {
    const ParseRow rows[] = {
        {"123 1700000000", Stamp{123, 1700000000}},
        {"  123 \n\t 1700000000 \n", Stamp{123, 1700000000}},
        {"123 1700000000 trailing words 9", Stamp{123, 1700000000}},
        {"+123 +1700000000", Stamp{123, 1700000000}},
        {"-5 7", Stamp{-5, 7}},
        {"2147483647 18446744073709551615", Stamp{2147483647, 18446744073709551615ull}},
        {"123\u3000456", Stamp{123, 456}},  // Unicode white space separates words too
        {"123", std::nullopt},
        {"", std::nullopt},
        {"abc 456", std::nullopt},
        {"123 -456", std::nullopt},
        {"123 4.5", std::nullopt},
        {"123 456x", std::nullopt},
        {"2147483648 1", std::nullopt},   // group overflows 32 bits
        {"1 18446744073709551616", std::nullopt},  // start overflows 64 bits
        {"+-5 7", std::nullopt},
        {"+ 7 8", std::nullopt},
        {"1 ++7", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Stamp::parse(row.text), row.want) << "text: " << row.text;
    }
}

TEST(ProctreeStamp, TextRoundTripsThroughParse) {
    const Stamp stamp{4242, 1712345678};
    EXPECT_EQ(stamp.text(), "4242 1712345678");
    EXPECT_EQ(Stamp::parse(stamp.text()), stamp);
}

TEST(ProctreeStatus, ExitCodeIsStatusOr128PlusSignalOrMinusOne) {
    struct Row {
        int raw;
        int code;
    };
    const Row rows[] = {
        {W_EXITCODE(0, 0), 0},
        {W_EXITCODE(3, 0), 3},
        {W_EXITCODE(255, 0), 255},
        {SIGKILL, 137},
        {SIGTERM, 143},
        {W_STOPCODE(SIGSTOP), -1},
    };
    for (const auto& row : rows) EXPECT_EQ(Status{row.raw}.code(), row.code) << "raw " << row.raw;
}

TEST(ProctreeCaptured, ReplyCarriesExitCodeOutputAndDuration) {
    const Captured captured{.duration_ms = 18446744073709551615ull, .output = "h\u00e9", .exit_code = -1};
    const auto reply = captured.into_reply();
    EXPECT_EQ(reply, (nlohmann::json{{"exit_code", -1}, {"stdout", "h\u00e9"}, {"duration_ms", 18446744073709551615ull}}));
    EXPECT_TRUE(reply["duration_ms"].is_number_unsigned());
    EXPECT_TRUE(reply["exit_code"].is_number_integer());
    EXPECT_EQ(Captured(captured).into_reply(), reply);
}

TEST(ProctreeSeconds, SaturatesInsteadOfOverflowing) {
    EXPECT_EQ(seconds(0), std::chrono::milliseconds(0));
    EXPECT_EQ(seconds(300), std::chrono::milliseconds(300000));
    EXPECT_EQ(seconds(std::numeric_limits<std::uint64_t>::max()), std::chrono::milliseconds::max());
}

std::atomic<int> winches{0};

TEST(ProctreeSignal, NeverSignalsAGroupIdOfZeroOrBelow) {
    // SIGWINCH is ignored by default, so even a faulty guard would not hurt the other members of
    // the test's process group; this process counts what reaches it.
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = [](int) { winches.fetch_add(1); };
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGWINCH, &sa, &old), 0);
    winches = 0;

    // 0 would be the caller's own group, -pid the caller itself, -1 every process it may signal.
    for (const Group group : {0, -1, -static_cast<Group>(::getpid())}) {
        EXPECT_FALSE(signal(group, SIGWINCH)) << "group " << group;
        EXPECT_FALSE(platform::kill_group(group, SIGWINCH)) << "group " << group;
    }
    EXPECT_EQ(winches.load(), 0);

    // The handler does count a signal that is sent.
    ::kill(::getpid(), SIGWINCH);
    EXPECT_EQ(winches.load(), 1);
    ::sigaction(SIGWINCH, &old, nullptr);
}

TEST(ProctreeSignal, NeverSignalsGroupOneOrTheCallersOwnGroupOrSession) {
    // Signal 0 only asks whether a signal could be sent, so a faulty guard harms nothing here:
    // -1 would address every process the caller may signal, and the caller's own group or
    // session would take the program down with the children it meant to stop.
    struct Row {
        const char* what;
        Group group;
    };
    const Row rows[] = {
        {"group 1", 1},
        {"own group", static_cast<Group>(::getpgrp())},
        {"own session", static_cast<Group>(::getsid(0))},
        {"zero", 0},
        {"below zero", -2},
    };
    for (const auto& row : rows) {
        EXPECT_FALSE(signal(row.group, 0)) << row.what << " " << row.group;
        EXPECT_FALSE(platform::kill_group(row.group, 0)) << row.what << " " << row.group;
    }
    // A group of this program's own making is signalled.
    Command cmd;
    cmd.program = "/bin/sleep";
    cmd.args = {"30"};
    auto tree = GLOBAL.spawn(std::move(cmd));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    EXPECT_TRUE(signal(tree->group(), 0));
}

TEST(ProctreeStartedAt, KnowsThisProcessAndNoProcessBelowOne) {
    const auto mine = started_at(::getpid());
    ASSERT_TRUE(mine.has_value());
    EXPECT_LE(*mine, static_cast<std::uint64_t>(::time(nullptr)));
    EXPECT_GT(*mine, 1'000'000'000u);
    // Only the one process is read, so two reads agree.
    EXPECT_EQ(started_at(::getpid()), mine);
    EXPECT_FALSE(started_at(0).has_value());
    EXPECT_FALSE(started_at(-1).has_value());
}

}  // namespace
}  // namespace korvo::proctree
