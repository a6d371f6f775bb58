#pragma once
// Job callbacks: the multipart posts that tell the platform a background job "started" and is
// "done". Posting is fire and forget: replies, statuses and errors are dropped, nothing is
// retried or logged.
//
// Posts block their calling thread for at most their time-out (5 s for "started", 10 s for
// "done") and are made from plain threads (job waiters, short posting threads), never from the
// asynchronous runtime. Any number may be in flight at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/jobs.hpp"

namespace korvo::jobs {

// Whether a "done" post reports a job stopped by job.kill.
enum class Killed : bool { No = false, Yes = true };

// One part of a multipart form. A part with a file name is a file part; no part carries a
// content type of its own.
struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string bytes;
    bool operator==(const Part&) const = default;
};
using Form = std::vector<Part>;

// "{base_url without trailing slashes}/{id}/{event}" with the query pair token={token}
// (form-encoded), or nothing when that text is not an absolute URL.
std::optional<std::string> callback_url(const Callback& cb, std::string_view id,
                                        std::string_view event);

// The form-encoding of application/x-www-form-urlencoded: ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text);

// A file part whose body is the bytes and whose file name is the given name.
Part file_part(std::string name, std::string bytes, std::string filename);

// The forms of the two events, read from the job's record directory.
Form started_form(const std::filesystem::path& dir);
Form done_form(const std::filesystem::path& dir, std::int32_t code, Killed killed);

void post_started(const Callback& cb, std::string_view id, const std::filesystem::path& dir);
void post_done(const Callback& cb, std::string_view id, const std::filesystem::path& dir,
               std::int32_t code, Killed killed);

namespace http {

inline constexpr std::chrono::seconds STARTED_TIMEOUT{5};
inline constexpr std::chrono::seconds DONE_TIMEOUT{10};

// Posts a form with the program's one shared HTTP client (made at the first post and kept
// until the program ends) and a whole-request time-out. Gives the HTTP status, or nothing on
// any failure; callers of the job posts ignore it.
std::optional<long> post(const std::string& url, const Form& form, std::chrono::milliseconds timeout);

}  // namespace http

}  // namespace korvo::jobs
