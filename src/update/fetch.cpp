#include "update/fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/handle.hpp"

namespace korvo::update {

namespace {

using Easy = std::unique_ptr<CURL, Free<curl_easy_cleanup>>;

struct Transfer {
    CURL* easy = nullptr;
    const Limits* limits = nullptr;
    const Sink* sink = nullptr;
    std::uint64_t received = 0;
    std::optional<std::string> error;  // why the write callback stopped the transfer
};

long status_of(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

bool success(long status) {
    return status >= 200 && status < 300;
}

std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    // Only the final response's body reaches this callback; an error status never becomes
    // part of a package.
    if (long status = status_of(t.easy); !success(status)) {
        t.error = fmt::format("HTTP {}", status);
        return 0;
    }
    t.received += n;
    if (t.limits->max_bytes && t.received > t.limits->max_bytes) {
        t.error = fmt::format("内容超过 {} 字节的上限", t.limits->max_bytes);
        return 0;
    }
    if (auto r = (*t.sink)(std::string_view(data, n)); !r) {
        t.error = std::move(r).error();
        return 0;
    }
    return n;
}

bool starts_with_https(std::string_view url) {
    constexpr std::string_view kScheme = "https:";
    if (url.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    }
    return true;
}

}  // namespace

Result<void> get(const std::string& url, const Limits& limits, const Sink& sink) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Easy easy(curl_easy_init());
    if (!easy) return fail("libcurl 无法初始化");
    CURL* h = easy.get();
    Transfer t{.easy = h, .limits = &limits, .sink = &sink, .received = 0, .error = {}};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Packages are signed, but the manifest is not: a redirect may never take an HTTPS address
    // to a plain one, where anyone on the way could answer.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     starts_with_https(url) ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    if (limits.total.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    auto stalled_s = std::chrono::ceil<std::chrono::seconds>(limits.stalled).count();
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(stalled_s, 1)));
    if (limits.max_bytes)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(h);
    if (t.error) return fail(std::move(*t.error));
    if (rc == CURLE_HTTP_RETURNED_ERROR) return fail(fmt::format("HTTP {}", status_of(h)));
    if (rc == CURLE_FILESIZE_EXCEEDED)
        return fail(fmt::format("内容超过 {} 字节的上限", limits.max_bytes));
    if (rc != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    if (long status = status_of(h); !success(status)) return fail(fmt::format("HTTP {}", status));
    return {};
}

Result<std::string> get_text(const std::string& url, const Limits& limits) {
    std::string body;
    TRY(get(url, limits, [&](std::string_view piece) -> Result<void> {
        body.append(piece);
        return {};
    }));
    return body;
}

}  // namespace korvo::update
