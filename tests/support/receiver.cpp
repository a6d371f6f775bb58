#include "support/receiver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace korvo::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of a `key=value` or `key="value"` parameter of a header such as
// Content-Disposition or Content-Type.
std::optional<std::string> header_param(std::string_view header, std::string_view key) {
    std::size_t pos = 0;
    while ((pos = header.find(';', pos)) != std::string_view::npos) {
        ++pos;
        auto rest = trim(header.substr(pos));
        if (rest.substr(0, key.size()) != key || rest.size() <= key.size() || rest[key.size()] != '=')
            continue;
        rest.remove_prefix(key.size() + 1);
        if (!rest.empty() && rest.front() == '"') {
            auto end = rest.find('"', 1);
            if (end == std::string_view::npos) return std::nullopt;
            return std::string(rest.substr(1, end - 1));
        }
        return std::string(rest.substr(0, rest.find(';')));
    }
    return std::nullopt;
}

}  // namespace

const FormPart* Post::part(std::string_view name) const {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

Result<std::vector<FormPart>> parse_multipart(std::string_view content_type, std::string_view body) {
    if (content_type.substr(0, 19) != "multipart/form-data") return fail("not a multipart form");
    auto boundary = header_param(content_type, "boundary");
    if (!boundary || boundary->empty()) return fail("no boundary");
    const std::string delim = "--" + *boundary;
    std::vector<FormPart> parts;
    std::size_t pos = body.find(delim);
    if (pos != 0) return fail("body does not start with the boundary");
    for (;;) {
        pos += delim.size();
        if (body.substr(pos, 2) == "--") return parts;
        if (body.substr(pos, 2) != "\r\n") return fail("boundary not followed by a line end");
        pos += 2;
        auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return fail("part without a header end");
        FormPart part;
        bool disposition = false;
        for (auto line_start = pos; line_start < head_end;) {
            auto line_end = body.find("\r\n", line_start);
            if (line_end > head_end) line_end = head_end;
            auto line = body.substr(line_start, line_end - line_start);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(line.substr(0, colon));
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto value = trim(line.substr(colon + 1));
                if (name == "content-disposition") {
                    disposition = true;
                    part.name = header_param(value, "name").value_or("");
                    part.filename = header_param(value, "filename");
                } else if (name == "content-type") {
                    part.content_type = std::string(value);
                }
            }
            line_start = line_end + 2;
        }
        if (!disposition) return fail("part without Content-Disposition");
        auto data_start = head_end + 4;
        auto next = body.find("\r\n" + delim, data_start);
        if (next == std::string_view::npos) return fail("part without a closing boundary");
        part.bytes = std::string(body.substr(data_start, next - data_start));
        parts.push_back(std::move(part));
        pos = next + 2;
    }
}

struct CallbackReceiver::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Mode mode;
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<Post> posts;  // guarded by mutex

    asio::awaitable<void> serve(tcp::socket socket) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(socket, buffer, req,
                                                     asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return;
            Post post;
            post.method = std::string(req.method_string());
            post.target = std::string(req.target());
            auto q = post.target.find('?');
            post.path = post.target.substr(0, q);
            if (q != std::string::npos) {
                std::string_view query = std::string_view(post.target).substr(q + 1);
                while (!query.empty()) {
                    auto amp = query.find('&');
                    auto pair = query.substr(0, amp);
                    auto eq = pair.find('=');
                    post.query[form_decode(pair.substr(0, eq))] =
                        eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
                    if (amp == std::string_view::npos) break;
                    query.remove_prefix(amp + 1);
                }
            }
            if (auto parts = parse_multipart(req[http::field::content_type], req.body()))
                post.parts = std::move(*parts);
            {
                std::lock_guard lock(mutex);
                posts.push_back(std::move(post));
            }
            arrived.notify_all();
            if (mode == Mode::Silent) {
                // Keep the connection open without an answer until the client gives up.
                char byte;
                co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = "ok";
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
            (void)wn;
            if (wec || !req.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

CallbackReceiver::CallbackReceiver(Mode mode) : impl_(std::make_shared<Impl>()) {
    impl_->mode = mode;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

CallbackReceiver::~CallbackReceiver() {
    impl_->io.stop();
    if (thread_.joinable()) thread_.join();
}

std::string CallbackReceiver::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<Post> CallbackReceiver::posts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->posts;
}

bool CallbackReceiver::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, limit, [&] { return impl_->posts.size() >= n; });
}

}  // namespace korvo::testing
