#include "link/ws_frames.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace korvo::ws::frames {

std::string accept_key(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string text = std::string(key) + std::string(kGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
    return base64::encode({reinterpret_cast<const char*>(digest), size});
}

std::optional<std::uint16_t> close_code(std::string_view payload) {
    if (payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                      static_cast<unsigned char>(payload[1]));
}

void mask(std::span<unsigned char> bytes, std::array<unsigned char, 4> key) {
    // Sixteen bytes at a time: a plain byte loop cost a tunnel a sixth of its time.
    using Lane = unsigned char __attribute__((vector_size(16)));
    Lane k;
    for (int i = 0; i < 16; ++i) k[i] = key[i % 4];
    unsigned char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        Lane a, b, c, d;
        std::memcpy(&a, p + i, 16);
        std::memcpy(&b, p + i + 16, 16);
        std::memcpy(&c, p + i + 32, 16);
        std::memcpy(&d, p + i + 48, 16);
        a ^= k;
        b ^= k;
        c ^= k;
        d ^= k;
        std::memcpy(p + i, &a, 16);
        std::memcpy(p + i + 16, &b, 16);
        std::memcpy(p + i + 32, &c, 16);
        std::memcpy(p + i + 48, &d, 16);
    }
    for (; i + 16 <= n; i += 16) {
        Lane a;
        std::memcpy(&a, p + i, 16);
        a ^= k;
        std::memcpy(p + i, &a, 16);
    }
    for (; i < n; ++i) p[i] ^= key[i % 4];
}

std::size_t header(Op op, std::uint64_t size, std::array<unsigned char, 4> key,
                   unsigned char (&out)[kHeaderRoom]) {
    std::size_t n = 0;
    out[n++] = static_cast<unsigned char>(0x80 | static_cast<unsigned char>(op));
    if (size <= 125) {
        out[n++] = static_cast<unsigned char>(0x80 | size);
    } else if (size <= 0xffff) {
        out[n++] = 0x80 | 126;
        out[n++] = static_cast<unsigned char>(size >> 8);
        out[n++] = static_cast<unsigned char>(size);
    } else {
        out[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<unsigned char>(size >> shift);
    }
    std::memcpy(out + n, key.data(), 4);
    return n + 4;
}

boost::asio::const_buffer frame_in_place(Op op, unsigned char* payload, std::size_t size,
                                         std::array<unsigned char, 4> key) {
    unsigned char head[kHeaderRoom];
    const std::size_t h = header(op, size, key, head);
    std::memcpy(payload - h, head, h);
    mask({payload, size}, key);
    return {payload - h, h + size};
}

std::string frame(Op op, std::span<const unsigned char> payload, std::array<unsigned char, 4> key) {
    unsigned char head[kHeaderRoom];
    const std::size_t h = header(op, payload.size(), key, head);
    std::string out(reinterpret_cast<const char*>(head), h);
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    mask({reinterpret_cast<unsigned char*>(out.data() + h), payload.size()}, key);
    return out;
}

namespace {

// Whether a close frame's payload is one the protocol allows: empty, or a status code that may
// be sent (1000-1003, 1007-1014, 3000-4999) followed by a UTF-8 reason.
bool valid_close(std::string_view payload) {
    if (payload.empty()) return true;
    const auto code = close_code(payload);
    if (!code) return false;
    const bool sendable = (*code >= 1000 && *code <= 1003) || (*code >= 1007 && *code <= 1014) ||
                          (*code >= 3000 && *code <= 4999);
    return sendable && text::valid(payload.substr(2));
}

// The header's length once its first two bytes are known (server frames carry no mask).
std::size_t header_size(const unsigned char* head) {
    switch (head[1] & 0x7f) {
    case 126: return 4;
    case 127: return 10;
    default: return 2;
    }
}

}  // namespace

bool Reader::begin_frame() {
    if (head_[0] & 0x70) return false;  // no extension was agreed on
    final_ = (head_[0] & 0x80) != 0;
    op_ = static_cast<Op>(head_[0] & 0x0f);
    std::uint64_t size = head_[1] & 0x7f;
    if (size == 126) {
        size = (std::uint64_t(head_[2]) << 8) | head_[3];
        if (size < 126) return false;
    } else if (size == 127) {
        size = 0;
        for (int i = 2; i < 10; ++i) size = (size << 8) | head_[i];
        if (size < 0x10000 || (size >> 63)) return false;
    }
    switch (op_) {
    case Op::Continuation:
        if (!in_message_) return false;
        payload_ = message_kept_ ? Payload::Data : Payload::Drop;
        break;
    case Op::Text:
    case Op::Binary:
        if (in_message_) return false;
        message_kept_ = op_ == keep_;
        payload_ = message_kept_ ? Payload::Data : Payload::Drop;
        break;
    case Op::Close:
    case Op::Ping:
    case Op::Pong:
        if (!final_ || size > kControlMax) return false;
        payload_ = Payload::Control;
        break;
    default:
        return false;
    }
    if (payload_ != Payload::Control) in_message_ = !final_;
    left_ = size;
    in_frame_ = true;
    head_len_ = 0;
    return true;
}

Reader::State Reader::feed(std::span<const unsigned char> in, Out& out) {
    std::size_t i = 0;
    while (state_ == State::Open) {
        if (!in_frame_) {
            if (i == in.size()) break;
            const std::size_t need = head_len_ < 2 ? 2 : header_size(head_);
            const std::size_t take = std::min(need - head_len_, in.size() - i);
            std::memcpy(head_ + head_len_, in.data() + i, take);
            head_len_ += take;
            i += take;
            if (head_len_ < need) continue;
            if (head_len_ == 2) {
                // A server never masks its frames.
                if (head_[1] & 0x80) {
                    state_ = State::Broken;
                    break;
                }
                if (header_size(head_) > 2) continue;
            }
            if (!begin_frame()) {
                state_ = State::Broken;
                break;
            }
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - i));
        if (take > 0) {
            if (payload_ == Payload::Data) {
                out.data.emplace_back(in.data() + i, take);
            } else if (payload_ == Payload::Control) {
                control_.append(reinterpret_cast<const char*>(in.data() + i), take);
            }
            i += take;
            left_ -= take;
        }
        if (left_ > 0) break;  // the rest of the payload comes with a later piece
        in_frame_ = false;
        if (payload_ == Payload::Data && final_) out.ends.push_back(out.data.size());
        if (payload_ == Payload::Control) {
            if (op_ == Op::Ping) {
                out.pings.push_back(std::move(control_));
            } else if (op_ == Op::Close) {
                if (!valid_close(control_)) {
                    state_ = State::Broken;
                    break;
                }
                out.close = std::move(control_);
                state_ = State::Closed;
            }
            control_.clear();
        }
    }
    return state_;
}

}  // namespace korvo::ws::frames
