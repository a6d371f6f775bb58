#include "link/gate.hpp"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvo::gate {
namespace {

auto always(bool answer) {
    return [answer] { return answer; };
}

TEST(Gate, ANewGateAdmitsAndCountsPasses) {
    Gate gate;
    {
        auto a = gate.enter();
        auto b = gate.enter();
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(gate.passes(), 2u);
    }
    EXPECT_EQ(gate.passes(), 0u);
}

TEST(Gate, ARequestWhileClosedIsRefusedAndLeavesTheCountAtZero) {
    auto gate = std::make_shared<Gate>();
    auto closed = Gate::close(gate, always(true));
    ASSERT_TRUE(closed.has_value());
    auto refused = gate->enter();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "WORKSPACE_MOVING");
    EXPECT_EQ(gate->passes(), 0u);
}

TEST(Gate, AMoveWhileARequestIsInsideGetsNoGuardAndDoesNotWait) {
    auto gate = std::make_shared<Gate>();
    bool asked = false;
    auto pass = gate->enter();
    ASSERT_TRUE(pass.has_value());
    auto closed = Gate::close(gate, [&] {
        asked = true;
        return true;
    });
    EXPECT_FALSE(closed.has_value());
    EXPECT_FALSE(asked) << "the job table is not asked while a request is inside";
    EXPECT_FALSE(gate->closed());
}

TEST(Gate, AMoveWhileJobsAreLiveGetsNoGuard) {
    auto gate = std::make_shared<Gate>();
    EXPECT_FALSE(Gate::close(gate, always(false)).has_value());
    EXPECT_FALSE(gate->closed());
    EXPECT_TRUE(gate->enter().has_value());
}

TEST(Gate, ASecondMoveWhileTheFirstHoldsTheGateGetsNoGuard) {
    auto gate = std::make_shared<Gate>();
    bool asked = false;
    auto first = Gate::close(gate, always(true));
    ASSERT_TRUE(first.has_value());
    auto second = Gate::close(gate, [&] {
        asked = true;
        return true;
    });
    EXPECT_FALSE(second.has_value());
    EXPECT_FALSE(asked);
    EXPECT_TRUE(gate->closed()) << "the refused second move must not reopen the gate";
}

TEST(Gate, RequestsAreAcceptedAgainOnceTheClosedGuardIsReleased) {
    auto gate = std::make_shared<Gate>();
    {
        auto closed = Gate::close(gate, always(true));
        ASSERT_TRUE(closed.has_value());
        // The guard can be handed on to another owner (the task that finishes the move).
        auto handed = std::move(*closed);
        closed.reset();
        EXPECT_TRUE(gate->closed()) << "moving the guard must not reopen the gate";
        EXPECT_FALSE(gate->enter().has_value());
    }
    EXPECT_FALSE(gate->closed());
    auto pass = gate->enter();
    EXPECT_TRUE(pass.has_value());
    EXPECT_EQ(gate->passes(), 1u);
}

TEST(Gate, TheClosedGuardKeepsTheGateAlive) {
    std::weak_ptr<Gate> weak;
    std::optional<Closed> closed;
    {
        auto gate = std::make_shared<Gate>();
        weak = gate;
        closed = Gate::close(gate, always(true));
        ASSERT_TRUE(closed.has_value());
    }
    EXPECT_FALSE(weak.expired());
    closed.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(Gate, ManyThreadsEnteringAndLeavingInAnyOrderLeaveTheCountAtZero) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> refused{0};
    std::atomic<int> admitted{0};
    std::atomic<int> moves{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            std::vector<Pass> held;
            for (int i = 0; i < 2000; ++i) {
                switch (rng() % 4) {
                    case 0:
                    case 1:
                        if (auto p = gate->enter()) {
                            ++admitted;
                            held.push_back(std::move(*p));
                        } else {
                            EXPECT_EQ(p.error(), "WORKSPACE_MOVING");
                            ++refused;
                        }
                        break;
                    case 2:
                        if (!held.empty()) held.erase(held.begin() + static_cast<long>(rng() % held.size()));
                        break;
                    case 3:
                        if (t % 4 == 0) {
                            if (auto closed = Gate::close(gate, always(true))) {
                                ++moves;
                                EXPECT_EQ(gate->passes(), 0u) << "closed only with nobody inside";
                            }
                        }
                        break;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(gate->passes(), 0u);
    EXPECT_FALSE(gate->closed());
    EXPECT_GT(admitted.load(), 0);
}

}  // namespace
}  // namespace korvo::gate
