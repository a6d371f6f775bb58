#pragma once
// The WebSocket framing of the platform's sockets, done by the companion itself once the upgrade
// is over, so that bytes need no copy of their own and a batch of frames leaves in one write:
// frames to the platform get their header written into room left before the payload (or beside
// it) and their payload masked where it lies; frames from the platform are parsed where they
// were read, the payload of the messages kept pointing into those bytes. The platform connection
// keeps text messages, tunnels keep binary ones.
//
// Pure functions and a parser without sockets. Internal to the link and tunnel modules.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <openssl/rand.h>

namespace korvo::ws::frames {

enum class Op : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// The largest header this side sends: two bytes, a 64-bit length and the 4-byte mask.
inline constexpr std::size_t kHeaderRoom = 14;
// The largest payload of a control frame.
inline constexpr std::size_t kControlMax = 125;

using Key = std::array<unsigned char, 4>;

// Fills `keys` (at most 256) with masking keys from the system's random source, so that nothing between the
// companion and the platform can predict them; false when the source fails. They are drawn a
// few hundred at a time per thread: one draw costs about as much as masking 64 KiB.
inline bool random_keys(std::span<Key> keys) {
    constexpr std::size_t kDrawn = 256;
    thread_local std::array<unsigned char, kDrawn * 4> drawn;
    thread_local std::size_t used = drawn.size();
    if (keys.size() > kDrawn) return false;
    if (used + keys.size() * 4 > drawn.size()) {
        if (RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1) return false;
        used = 0;
    }
    std::memcpy(keys.data(), drawn.data() + used, keys.size() * 4);
    used += keys.size() * 4;
    return true;
}

// The value a WebSocket server answers a handshake key with (Sec-WebSocket-Accept).
std::string accept_key(std::string_view key);

// XORs the bytes with the masking key, its first byte on the first byte.
void mask(std::span<unsigned char> bytes, std::array<unsigned char, 4> key);

// The header of one final, masked frame of `size` payload bytes; at most kHeaderRoom bytes.
std::size_t header(Op op, std::uint64_t size, std::array<unsigned char, 4> key,
                   unsigned char (&out)[kHeaderRoom]);

// Makes one final masked frame of the payload that lies at `payload` (masked in place) with its
// header written into the kHeaderRoom bytes just before it, which the caller leaves free; gives
// the frame's bytes (they start inside that room).
boost::asio::const_buffer frame_in_place(Op op, unsigned char* payload, std::size_t size,
                                         std::array<unsigned char, 4> key);

// One final masked frame with its own copy of the (control) payload.
std::string frame(Op op, std::span<const unsigned char> payload, std::array<unsigned char, 4> key);

// The status code a close frame's payload starts with; nullopt when it carries none.
std::optional<std::uint16_t> close_code(std::string_view payload);

// Frames from the platform (server frames: never masked), fed in whatever pieces they arrive.
// Messages of the kind kept (binary or text), fragmented or not, come out as runs of payload
// bytes that point into the piece fed, with the end of each message marked; messages of the
// other kind and pong frames are dropped; pings come out with their payload; a close ends the
// stream. Anything the protocol forbids a server (a masked frame, reserved bits or opcodes,
// a control frame that is fragmented or longer than 125 bytes, a continuation outside a
// message, a new message inside one, a length in more bytes than it needs, a close of one byte,
// with a code that may not be sent or a reason that is not UTF-8) breaks the stream.
class Reader {
public:
    enum class State { Open, Closed, Broken };

    explicit Reader(Op keep = Op::Binary) : keep_(keep) {}

    struct Out {
        std::vector<boost::asio::const_buffer> data;       // kept payload, in order
        std::vector<std::size_t> ends;  // per message ended: data.size() after its last run
        std::vector<std::string> pings;                     // payloads of the pings received
        std::string close;                                  // the close frame's payload
    };

    // Feeds the next bytes of the stream. Pieces of `in` go to out.data (appended, so they stay
    // valid only as long as `in`). After Closed or Broken nothing more is read.
    State feed(std::span<const unsigned char> in, Out& out);
    State state() const { return state_; }

private:
    enum class Payload { Data, Drop, Control };
    bool begin_frame();

    Op keep_;
    State state_ = State::Open;
    unsigned char head_[kHeaderRoom] = {};
    std::size_t head_len_ = 0;     // header bytes gathered so far
    bool in_frame_ = false;        // between a whole header and the payload's end
    Op op_ = Op::Binary;
    Payload payload_ = Payload::Data;
    std::uint64_t left_ = 0;       // payload bytes of the frame still to come
    std::string control_;          // the control frame's payload gathered so far
    bool in_message_ = false;      // a fragmented message has begun and not ended
    bool message_kept_ = false;    // ... and it is of the kind kept
    bool final_ = true;            // the frame being read ends its message
};

}  // namespace korvo::ws::frames
