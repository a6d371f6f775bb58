#pragma once
// A loopback HTTP server that receives job callbacks: it parses every multipart POST and keeps
// it for the test to inspect. It can also stay silent (accept, read, never answer) to stand for a
// platform that hangs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace korvo::testing {

struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string bytes;
};

struct Post {
    std::string method;
    std::string target;                         // path and query as sent
    std::string path;                           // the target without its query
    std::map<std::string, std::string> query;   // form-decoded pairs
    std::vector<FormPart> parts;

    const FormPart* part(std::string_view name) const;
};

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view text);

// Splits a multipart/form-data body by the boundary named in its content type.
Result<std::vector<FormPart>> parse_multipart(std::string_view content_type, std::string_view body);

class CallbackReceiver {
public:
    enum class Mode { Answers, Silent };

    explicit CallbackReceiver(Mode mode = Mode::Answers);
    ~CallbackReceiver();
    CallbackReceiver(const CallbackReceiver&) = delete;
    CallbackReceiver& operator=(const CallbackReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string base_url() const;

    std::vector<Post> posts() const;
    // Waits until at least n posts arrived; false when the limit passed first.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace korvo::testing
