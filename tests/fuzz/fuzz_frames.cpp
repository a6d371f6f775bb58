// Feeds arbitrary bytes as the platform's side of a socket to the frame reader. The first byte
// chooses the kind of message kept (text or binary) and the size of the pieces; the rest is the
// stream. Read whole or in pieces, the stream must give the same messages, pings, close and
// state, and every run of payload must lie inside the piece it came from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "link/ws_frames.hpp"

namespace {

using namespace korvo::ws::frames;

struct Seen {
    std::vector<std::string> messages;
    std::string open;  // the start of a message not ended yet
    std::vector<std::string> pings;
    std::string close;
    Reader::State state = Reader::State::Open;
    bool operator==(const Seen&) const = default;
};

Seen read(Op keep, const unsigned char* data, std::size_t size, std::size_t piece) {
    Reader reader(keep);
    Seen seen;
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        Reader::Out out;
        seen.state = reader.feed({data + at, n}, out);
        CHECK(seen.state == reader.state());
        std::size_t next = 0;
        for (std::size_t end : out.ends) {
            CHECK(end >= next && end <= out.data.size());
            for (; next < end; ++next) seen.open.append(static_cast<const char*>(out.data[next].data()), out.data[next].size());
            seen.messages.push_back(std::move(seen.open));
            seen.open.clear();
        }
        for (; next < out.data.size(); ++next)
            seen.open.append(static_cast<const char*>(out.data[next].data()), out.data[next].size());
        for (const auto& b : out.data) {
            const auto* p = static_cast<const unsigned char*>(b.data());
            CHECK(b.size() > 0 && p >= data + at && p + b.size() <= data + at + n);
        }
        for (const auto& p : out.pings) CHECK(p.size() <= kControlMax);
        for (auto& p : out.pings) seen.pings.push_back(std::move(p));
        if (seen.state == Reader::State::Closed) seen.close = out.close;
        if (seen.state != Reader::State::Open) break;
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Op keep = (data[0] & 1) ? Op::Text : Op::Binary;
    const std::size_t piece = 1 + (data[0] >> 1);
    ++data;
    --size;
    if (size == 0) return 0;
    const Seen whole = read(keep, data, size, size);
    const Seen pieces = read(keep, data, size, piece);
    CHECK(whole == pieces);
    return 0;
}
