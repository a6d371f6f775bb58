#include "link/gate.hpp"

#include <cassert>
#include <utility>

namespace korvo::gate {

Pass::Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}

Pass& Pass::operator=(Pass&& o) noexcept {
    if (this != &o) {
        if (gate_) gate_->leave();
        gate_ = std::exchange(o.gate_, nullptr);
    }
    return *this;
}

Closed& Closed::operator=(Closed&& o) noexcept {
    if (this != &o) {
        if (gate_) gate_->reopen();
        gate_ = std::move(o.gate_);
    }
    return *this;
}

Pass::~Pass() {
    if (gate_) gate_->leave();
}

Closed::~Closed() {
    if (gate_) gate_->reopen();
}

Result<Pass> Gate::enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("WORKSPACE_MOVING");
    ++passes_;
    return Pass(*this);
}

std::optional<Closed> Gate::close(const std::shared_ptr<Gate>& gate,
                                  const std::function<bool()>& idle) {
    std::lock_guard lock(gate->mutex_);
    if (gate->closed_ || gate->passes_ != 0) return std::nullopt;
    if (!idle()) return std::nullopt;
    gate->closed_ = true;
    return Closed(gate);
}

std::size_t Gate::passes() const {
    std::lock_guard lock(mutex_);
    return passes_;
}

bool Gate::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void Gate::leave() {
    std::lock_guard lock(mutex_);
    assert(passes_ > 0 && "a pass was released more often than it was taken");
    --passes_;
}

void Gate::reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
}

}  // namespace korvo::gate
