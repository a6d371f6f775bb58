#pragma once
// How many connections a local listener holds at once. The fronts and the tunnels listen on
// loopback, where any local user may connect, and every connection they hold costs the program
// descriptors (a front's: the client's socket and the application's; a tunnel's: the local
// socket and the platform's). A Room counts the connections of one listener, or of the
// listeners that serve one port (a front's 127.0.0.1 and ::1), and every room draws on one
// Budget for the whole process. A listener whose room or budget is full stops accepting: later
// connections wait in the kernel's listen queue, where they cost the program nothing, until a
// connection ends.
//
// Rooms and budgets may be used from any thread; enter() runs on the listener's executor.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korvo::room {

namespace asio = boost::asio;

// The caps of one room.
struct Caps {
    std::size_t connections;  // held at once, those still in their handshake included
    std::size_t handshakes;   // of those, the ones still in their handshake
};

// The connections that all rooms of the process hold together.
class Budget {
public:
    explicit Budget(std::size_t connections) : cap_(connections) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // The process's budget, fixed at first use (after the start-up raised the descriptor limit):
    // an eighth of the soft descriptor limit in connections, so that with two descriptors each
    // all listeners together hold at most a quarter of the limit (256 descriptors at a limit of
    // 1,024 that could not be raised), and never fewer than 16 connections.
    static Budget& process();

    bool take();
    void give();
    std::size_t cap() const { return cap_; }
    std::size_t used() const { return used_.load(); }

private:
    const std::size_t cap_;
    std::atomic<std::size_t> used_{0};
};

class Room;

// One connection's place in its room, given back when destroyed.
class Place {
public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // The connection's handshake is over: it no longer counts against the handshake cap.
    void settled();

private:
    friend class Room;
    explicit Place(std::shared_ptr<Room> room) : room_(std::move(room)) {}
    void give_back();

    std::shared_ptr<Room> room_;
    bool handshaking_ = true;
};

class Room : public std::enable_shared_from_this<Room> {
public:
    // Use make().
    Room(Caps caps, Budget& budget) : caps_(caps), budget_(budget) {}
    static std::shared_ptr<Room> make(Caps caps, Budget& budget = Budget::process()) {
        return std::make_shared<Room>(caps, budget);
    }

    // Waits until the room and the budget have a place for one more connection. A listener
    // takes its place before it accepts, so it accepts nothing while there is none. A room that
    // is full by its own count is woken when one of its connections ends or settles; one held
    // back by the budget alone looks again every kRecheck.
    asio::awaitable<Place> enter();

    std::size_t connections() const;
    std::size_t handshakes() const;

    static constexpr std::chrono::milliseconds kRecheck{100};

private:
    friend class Place;
    std::optional<Place> try_take();
    void leave(bool handshaking);
    void settle();

    const Caps caps_;
    Budget& budget_;
    mutable std::mutex mutex_;
    std::size_t connections_ = 0;  // guarded by mutex_
    std::size_t handshakes_ = 0;   // guarded by mutex_
    // The timers of the listeners waiting for a place; cancelling one wakes its listener.
    std::vector<std::shared_ptr<asio::steady_timer>> waiting_;  // guarded by mutex_
};

}  // namespace korvo::room
