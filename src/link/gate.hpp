#pragma once
// The workspace gate: platform requests hold a pass while their handler runs; a workspace move
// closes the gate only when nothing is inside. Nothing in the gate ever waits.
//
// Any thread may enter, close or release. Lock order: the gate before the job table.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"

namespace korvo::gate {

class Gate;

// The guard of one admitted request; releasing it lowers the pass count by one. It borrows the
// gate and must not outlive it.
class Pass {
public:
    Pass(Pass&& o) noexcept;
    Pass& operator=(Pass&& o) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

private:
    friend class Gate;
    explicit Pass(Gate& gate) : gate_(&gate) {}
    Gate* gate_;
};

// The guard of a closed gate. It keeps its own reference to the gate so that it can be handed
// from the task that closed the gate to the task that finishes the move; releasing it reopens
// the gate.
class Closed {
public:
    Closed(Closed&&) noexcept = default;
    Closed& operator=(Closed&& o) noexcept;
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;
    ~Closed();

private:
    friend class Gate;
    explicit Closed(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<Gate> gate_;
};

class Gate {
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // A pass, or "WORKSPACE_MOVING" while a move holds the gate closed.
    Result<Pass> enter();

    // Closes the gate when it is open, nobody is inside and `idle` (called under the gate's lock)
    // agrees; otherwise nothing, at once.
    static std::optional<Closed> close(const std::shared_ptr<Gate>& gate,
                                       const std::function<bool()>& idle);

    // For tests and diagnostics: the number of requests inside and whether the gate is closed.
    std::size_t passes() const;
    bool closed() const;

private:
    friend class Pass;
    friend class Closed;
    void leave();
    void reopen();

    mutable std::mutex mutex_;
    std::size_t passes_ = 0;  // guarded by mutex_
    bool closed_ = false;     // guarded by mutex_; true only while passes_ is 0
};

}  // namespace korvo::gate
