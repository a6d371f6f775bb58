#include "exec/reaper.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace korvo::reaper {
namespace {

using namespace std::chrono_literals;

TEST(ReaperEnv, ReadsWholeSecondsAndFallsBackOnAnythingElse) {
    struct Row {
        const char* value;
        std::uint64_t want;
    };
    for (const auto& row : {Row{nullptr, 3600}, Row{"0", 3600}, Row{" 120 ", 120}, Row{"\t120\n", 120},
                            Row{"+30", 30}, Row{"007", 7}, Row{"", 3600}, Row{"-5", 3600}, Row{"1e3", 3600},
                            Row{"0x10", 3600}, Row{"12s", 3600}, Row{"++1", 3600}, Row{"+", 3600},
                            Row{"18446744073709551616", 3600},
                            Row{"18446744073709551615", 18446744073709551615ull},
                            Row{"\xE3\x80\x80" "9\xE3\x80\x80", 9},  // ideographic spaces are white space
                            Row{"\xFF" "5", 3600}})
        EXPECT_EQ(parse_secs(row.value, 3600), row.want) << (row.value ? row.value : "(unset)");
}

TEST(ReaperEnv, TuningComesFromTheThreeVariables) {
    ::setenv("KORVO_JOBS_IDLE_TTL_SEC", "120", 1);
    ::setenv("KORVO_JOBS_REAP_INTERVAL_SEC", "bad", 1);
    ::unsetenv("KORVO_JOBS_REAP_GRACE_SEC");
    auto t = Tuning::from_env();
    EXPECT_EQ(t.idle, 120s);
    EXPECT_EQ(t.interval, 60s);
    EXPECT_EQ(t.grace, 5s);
    ::setenv("KORVO_JOBS_REAP_GRACE_SEC", "18446744073709551615", 1);
    EXPECT_GT(Tuning::from_env().grace, std::chrono::hours(24 * 365 * 100)) << "huge values saturate";
    ::unsetenv("KORVO_JOBS_IDLE_TTL_SEC");
    ::unsetenv("KORVO_JOBS_REAP_INTERVAL_SEC");
    ::unsetenv("KORVO_JOBS_REAP_GRACE_SEC");
}

TEST(Activity, IdleCountsFromTheLastTouchAndSaturates) {
    auto t0 = Clock::now();
    Activity a(t0);
    EXPECT_FALSE(a.idle(t0 + 59s, 60s));
    EXPECT_TRUE(a.idle(t0 + 60s, 60s));
    EXPECT_FALSE(a.idle(t0 - 10s, 1ns)) << "a clock reading before the last request counts as no time";
    EXPECT_TRUE(a.idle(t0 - 10s, 0s));
    a.touch();
    EXPECT_FALSE(a.idle(t0 + 60s - 1ns, 60s));
}

TEST(Reaper, TheActivityEntryNamesTheCount) { EXPECT_EQ(reaped_detail(3), "空闲太久, 停掉 3 个后台任务"); }

}  // namespace
}  // namespace korvo::reaper
