#include "exec/callbacks.hpp"

#include <array>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/handle.hpp"
#include "exec/fsops.hpp"

namespace korvo::jobs {

namespace {

namespace fs = std::filesystem;

// The last bytes of the log sent with "done".
constexpr std::uint64_t LOG_TAIL_BYTES = 4000;

std::optional<std::string> read_bytes(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    FILE* f = std::fopen(file.c_str(), "rbe");
    if (!f) return std::nullopt;
    std::unique_ptr<FILE, Free<std::fclose>> owned(f);
    std::string out;
    char buf[65536];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        out.append(buf, n);
        if (n < sizeof buf) break;
    }
    if (std::ferror(f)) return std::nullopt;
    return out;
}

using Url = std::unique_ptr<CURLU, Free<curl_url_cleanup>>;
using Easy = std::unique_ptr<CURL, Free<curl_easy_cleanup>>;
using Mime = std::unique_ptr<curl_mime, Free<curl_mime_free>>;
using CurlText = std::unique_ptr<char, Free<curl_free>>;

// The one HTTP client of the run: a share handle over connections, DNS answers and TLS sessions,
// used by one easy handle per post. libcurl lets a share handle serve many threads when the
// application supplies its locks.
class Client {
public:
    Client() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        if (!share_) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }

    CURLSH* share() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Client*>(self)->mutex_for(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Client*>(self)->mutex_for(data).unlock();
    }
    std::mutex& mutex_for(curl_lock_data data) {
        auto i = static_cast<std::size_t>(data);
        return mutexes_[i < mutexes_.size() ? i : 0];
    }

    CURLSH* share_ = nullptr;  // kept until the program ends
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Created at the first post; concurrent first callers wait for it. Never destroyed, because
// detached posting threads may still be using it while static objects go away.
Client& client() {
    static Client* instance = new Client();
    return *instance;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::optional<std::string> callback_url(const Callback& cb, std::string_view id,
                                        std::string_view event) {
    std::string_view base = cb.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string text = fmt::format("{}/{}/{}", base, id, event);
    Url url(curl_url());
    if (!url) return std::nullopt;
    // Without a default scheme libcurl accepts absolute URLs only, of any scheme.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
    CurlText owned(out);
    // The pair is appended to the parsed URL's text rather than through libcurl, which would
    // rewrite the percent escapes in lowercase; it goes before a fragment, if there is one.
    std::string serialised(out);
    auto hash = serialised.find('#');
    std::string head = serialised.substr(0, hash);
    std::string fragment = hash == std::string::npos ? "" : serialised.substr(hash);
    head += head.find('?') == std::string::npos ? '?' : '&';
    head += "token=" + form_encode(cb.token);
    return head + fragment;
}

Part file_part(std::string name, std::string bytes, std::string filename) {
    return Part{.name = std::move(name), .filename = std::move(filename), .bytes = std::move(bytes)};
}

Form started_form(const fs::path& dir) {
    Form form;
    form.push_back(file_part("cmd", read_bytes(dir / "cmd").value_or(""), "cmd"));
    if (auto service = read_bytes(dir / "service"))
        form.push_back(file_part("service", std::move(*service), "service"));
    if (auto port = read_bytes(dir / "port")) form.push_back(file_part("port", std::move(*port), "port"));
    return form;
}

Form done_form(const fs::path& dir, std::int32_t code, Killed killed) {
    Form form;
    form.push_back(Part{.name = "exit_code", .filename = std::nullopt, .bytes = std::to_string(code)});
    form.push_back(file_part("log_tail", fsops::tail_bytes(dir / "log", LOG_TAIL_BYTES), "tail"));
    if (killed == Killed::Yes)
        form.push_back(Part{.name = "killed", .filename = std::nullopt, .bytes = "1"});
    else
        form.push_back(Part{.name = "oom_delta", .filename = std::nullopt, .bytes = "0"});
    return form;
}

void post_started(const Callback& cb, std::string_view id, const fs::path& dir) {
    auto url = callback_url(cb, id, "started");
    if (!url) return;
    http::post(*url, started_form(dir), http::STARTED_TIMEOUT);
}

void post_done(const Callback& cb, std::string_view id, const fs::path& dir, std::int32_t code,
               Killed killed) {
    auto url = callback_url(cb, id, "done");
    if (!url) return;
    http::post(*url, done_form(dir, code, killed), http::DONE_TIMEOUT);
}

namespace http {

std::optional<long> post(const std::string& url, const Form& form, std::chrono::milliseconds timeout) {
    Client& shared = client();
    Easy easy(curl_easy_init());
    if (!easy) return std::nullopt;
    Mime mime(curl_mime_init(easy.get()));
    if (!mime) return std::nullopt;
    for (const auto& part : form) {
        curl_mimepart* p = curl_mime_addpart(mime.get());
        if (!p) return std::nullopt;
        curl_mime_name(p, part.name.c_str());
        curl_mime_data(p, part.bytes.data(), part.bytes.size());
        if (part.filename) curl_mime_filename(p, part.filename->c_str());
    }
    CURL* h = easy.get();
    if (shared.share()) curl_easy_setopt(h, CURLOPT_SHARE, shared.share());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // The platform names these URLs; only HTTP and HTTPS may be reached, so that a callback can
    // never read or write a local file or speak another protocol on the job's behalf.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Posts run on many threads; signals would disturb the others.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace http

}  // namespace korvo::jobs
