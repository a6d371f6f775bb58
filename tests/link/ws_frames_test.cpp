#include "link/ws_frames.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sockets.hpp"


namespace korvo::ws::frames {
namespace {

using testing::server_frame;

using Bytes = std::string;

struct Seen {
    Bytes data;
    std::vector<Bytes> pings;
    Bytes close;
    Reader::State state = Reader::State::Open;
};

// Feeds the stream in pieces of `piece` bytes (the whole at once for 0).
Seen read_all(const Bytes& stream, std::size_t piece) {
    Reader reader;
    Seen seen;
    const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        Reader::Out out;
        Bytes chunk = stream.substr(at, step);
        seen.state = reader.feed({reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()}, out);
        for (const auto& b : out.data) seen.data.append(static_cast<const char*>(b.data()), b.size());
        for (auto& p : out.pings) seen.pings.push_back(p);
        if (!out.close.empty()) seen.close = out.close;
    }
    return seen;
}

TEST(WsFrames, ReadsServerFramesInAnyPiecesAlike) {
    const Bytes big(70000, 'b');
    const Bytes mid(300, 'm');
    struct Row {
        const char* what;
        Bytes stream;
        Bytes data;
        std::vector<Bytes> pings;
        Bytes close;
        Reader::State state;
    };
    using S = Reader::State;
    const Row rows[] = {
        {"binary", server_frame(2, "hello"), "hello", {}, "", S::Open},
        {"empty binary", server_frame(2, ""), "", {}, "", S::Open},
        {"text dropped, binary kept", server_frame(1, "{}") + server_frame(2, "xy"), "xy", {}, "", S::Open},
        {"16-bit length", server_frame(2, mid), mid, {}, "", S::Open},
        {"64-bit length", server_frame(2, big), big, {}, "", S::Open},
        {"fragments with a ping between",
         server_frame(2, "ab", false) + server_frame(9, "p") + server_frame(0, "cd"), "abcd", {"p"}, "", S::Open},
        {"fragmented text dropped", server_frame(1, "t", false) + server_frame(0, "u") + server_frame(2, "v"),
         "v", {}, "", S::Open},
        {"pong dropped", server_frame(10, "q") + server_frame(2, "z"), "z", {}, "", S::Open},
        {"close ends the stream, later bytes ignored",
         server_frame(2, "last") + server_frame(8, "\x03\xe8") + server_frame(2, "never"), "last", {},
         "\x03\xe8", S::Closed},
        {"close without a code", server_frame(8, ""), "", {}, "", S::Closed},
        {"close of one byte", server_frame(8, "\x03"), "", {}, "", S::Broken},
        {"close with a code that may not be sent", server_frame(8, "\x03\xed"), "", {}, "", S::Broken},
        {"close whose reason is not UTF-8", server_frame(8, "\x0f\xa0\xff"), "", {}, "", S::Broken},
        {"masked frame", server_frame(2, "abcd", true, 0, 0, 0x80) + "kkkk", "", {}, "", S::Broken},
        {"reserved bit", server_frame(2, "a", true, 0, 0x40), "", {}, "", S::Broken},
        {"reserved opcode", server_frame(3, "a"), "", {}, "", S::Broken},
        {"fragmented ping", server_frame(9, "a", false), "", {}, "", S::Broken},
        {"long ping", server_frame(9, Bytes(126, 'p')), "", {}, "", S::Broken},
        {"continuation outside a message", server_frame(0, "a"), "", {}, "", S::Broken},
        {"new message inside one", server_frame(2, "a", false) + server_frame(2, "b"), "a", {}, "", S::Broken},
        {"16-bit length for a short payload", server_frame(2, "short", true, 2), "", {}, "", S::Broken},
        {"64-bit length for a 16-bit payload", server_frame(2, mid, true, 8), "", {}, "", S::Broken},
    };
    for (const auto& r : rows) {
        for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(7)}) {
            Seen seen = read_all(r.stream, piece);
            EXPECT_EQ(seen.state, r.state) << r.what << " in pieces of " << piece;
            EXPECT_EQ(seen.data, r.data) << r.what << " in pieces of " << piece;
            EXPECT_EQ(seen.pings, r.pings) << r.what << " in pieces of " << piece;
            EXPECT_EQ(seen.close, r.close) << r.what << " in pieces of " << piece;
        }
    }
}

// The platform connection keeps text messages: whole messages come out, each marked where it
// ends however the frames were cut and fragmented; binary ones are dropped.
TEST(WsFrames, KeepsTextMessagesWithTheirEndsInAnyPieces) {
    const Bytes big(70000, 't');
    const Bytes stream = server_frame(1, "ab") + server_frame(1, "c", false) + server_frame(9, "p") +
                         server_frame(0, "de") + server_frame(2, "dropped") + server_frame(1, "") +
                         server_frame(1, big) + server_frame(1, "x", false);
    const std::vector<Bytes> expected{"ab", "cde", "", big};
    for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(7)}) {
        Reader reader(Op::Text);
        std::vector<Bytes> messages;
        Bytes current;
        const std::size_t step = piece == 0 ? stream.size() : piece;
        for (std::size_t at = 0; at < stream.size(); at += step) {
            Reader::Out out;
            Bytes chunk = stream.substr(at, step);
            ASSERT_EQ(reader.feed({reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()}, out),
                      Reader::State::Open);
            std::size_t next = 0;
            for (std::size_t end : out.ends) {
                for (; next < end; ++next) current.append(static_cast<const char*>(out.data[next].data()), out.data[next].size());
                messages.push_back(std::move(current));
                current.clear();
            }
            for (; next < out.data.size(); ++next)
                current.append(static_cast<const char*>(out.data[next].data()), out.data[next].size());
        }
        EXPECT_EQ(messages, expected) << "pieces of " << piece;
        EXPECT_EQ(current, "x") << "the unfinished message, pieces of " << piece;
    }
}

TEST(WsFrames, HeadersUseTheShortestLengthAndCarryTheMask) {
    const std::array<unsigned char, 4> key{0xa1, 0xb2, 0xc3, 0xd4};
    struct Row {
        Op op;
        std::uint64_t size;
        std::vector<unsigned char> bytes;
    };
    const Row rows[] = {
        {Op::Binary, 0, {0x82, 0x80, 0xa1, 0xb2, 0xc3, 0xd4}},
        {Op::Binary, 125, {0x82, 0xfd, 0xa1, 0xb2, 0xc3, 0xd4}},
        {Op::Binary, 126, {0x82, 0xfe, 0x00, 0x7e, 0xa1, 0xb2, 0xc3, 0xd4}},
        {Op::Binary, 65535, {0x82, 0xfe, 0xff, 0xff, 0xa1, 0xb2, 0xc3, 0xd4}},
        {Op::Binary, 65536, {0x82, 0xff, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0xa1, 0xb2, 0xc3, 0xd4}},
        {Op::Close, 2, {0x88, 0x82, 0xa1, 0xb2, 0xc3, 0xd4}},
        {Op::Pong, 1, {0x8a, 0x81, 0xa1, 0xb2, 0xc3, 0xd4}},
    };
    for (const auto& r : rows) {
        unsigned char out[kHeaderRoom];
        const std::size_t n = header(r.op, r.size, key, out);
        EXPECT_EQ(std::vector<unsigned char>(out, out + n), r.bytes) << r.size;
    }
}

// The masked payload is the payload XORed with the key byte by byte, whatever its length and
// wherever it lies in memory; the frame built in place starts with its header right before it.
TEST(WsFrames, MasksEveryByteWithTheKeyInTurn) {
    const std::array<unsigned char, 4> key{0x0f, 0xf0, 0x55, 0xaa};
    for (std::size_t size : {0, 1, 3, 15, 16, 17, 63, 64, 65, 200, 65536}) {
        std::vector<unsigned char> room(kHeaderRoom + size + 1);
        for (std::size_t i = 0; i < size; ++i) room[kHeaderRoom + i] = static_cast<unsigned char>(i * 7 + 1);
        auto frame = frame_in_place(Op::Binary, room.data() + kHeaderRoom, size, key);
        const auto* bytes = static_cast<const unsigned char*>(frame.data());
        unsigned char head[kHeaderRoom];
        const std::size_t h = header(Op::Binary, size, key, head);
        ASSERT_EQ(frame.size(), h + size);
        EXPECT_EQ(0, std::memcmp(bytes, head, h)) << size;
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < size; ++i)
            if ((bytes[h + i] ^ key[i % 4]) != static_cast<unsigned char>(i * 7 + 1)) ++wrong;
        EXPECT_EQ(wrong, 0u) << size;
    }
}

TEST(WsFrames, AnswersAHandshakeKeyAsTheProtocolExampleDoes) {
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace korvo::ws::frames
