#include "preview/room.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fdlimit.hpp"

namespace korvo::room {

namespace {

// Wakes the listeners whose timers these are, each on its own executor: a place may be given
// back on any thread (tunnel connections end on carrier threads), while a timer is only ever
// touched on the thread that runs its listener. Called with the room's mutex held, so that a
// listener whose io_context is being destroyed (its registration goes under that mutex, see
// enter()) is never posted to once it is gone.
void wake(const std::vector<std::shared_ptr<asio::steady_timer>>& timers) {
    for (const auto& timer : timers) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

}  // namespace

Budget& Budget::process() {
    // Never destroyed: places may be given back until the process ends.
    static Budget* budget = new Budget(std::max<std::size_t>(fdlimit::soft() / 8, 16));
    return *budget;
}

bool Budget::take() {
    std::size_t now = used_.load();
    do {
        if (now >= cap_) return false;
    } while (!used_.compare_exchange_weak(now, now + 1));
    return true;
}

void Budget::give() { used_.fetch_sub(1); }

Place::Place(Place&& other) noexcept
    : room_(std::move(other.room_)), handshaking_(other.handshaking_) {}

Place& Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        give_back();
        room_ = std::move(other.room_);
        handshaking_ = other.handshaking_;
    }
    return *this;
}

Place::~Place() { give_back(); }

void Place::give_back() {
    if (auto room = std::move(room_)) room->leave(handshaking_);
}

void Place::settled() {
    if (!room_ || !handshaking_) return;
    handshaking_ = false;
    room_->settle();
}

std::optional<Place> Room::try_take() {
    // The caller holds mutex_.
    if (connections_ >= caps_.connections || handshakes_ >= caps_.handshakes) return std::nullopt;
    if (!budget_.take()) return std::nullopt;
    ++connections_;
    ++handshakes_;
    return Place(shared_from_this());
}

asio::awaitable<Place> Room::enter() {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    // The listener is registered for as long as it waits, until it has a place or its task is
    // destroyed (with its io_context, say).
    struct Waiting {
        Room& room;
        std::shared_ptr<asio::steady_timer> timer;
        ~Waiting() {
            std::lock_guard lock(room.mutex_);
            std::erase(room.waiting_, timer);
        }
    };
    {
        std::lock_guard lock(mutex_);
        if (auto place = try_take()) co_return std::move(*place);
        waiting_.push_back(timer);
    }
    Waiting waiting{*this, timer};
    for (;;) {
        // A place given back before this wait begins cancels it once it has begun: the
        // cancellation runs on this listener's own executor.
        timer->expires_after(kRecheck);
        (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        std::lock_guard lock(mutex_);
        if (auto place = try_take()) co_return std::move(*place);
    }
}

void Room::leave(bool handshaking) {
    budget_.give();
    std::lock_guard lock(mutex_);
    --connections_;
    if (handshaking) --handshakes_;
    wake(waiting_);
}

void Room::settle() {
    std::lock_guard lock(mutex_);
    --handshakes_;
    wake(waiting_);
}

std::size_t Room::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::size_t Room::handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
}

}  // namespace korvo::room
