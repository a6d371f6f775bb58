// Feeds arbitrary JSON to the file requests' parameter parsing. Every path-valued parameter is
// rewritten to lie inside a fresh temporary directory (its "..", "." and empty components
// dropped), so the fuzzer can create, fill and delete only files of its own. The handlers create
// no links, so nothing inside the directory can lead out of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "exec/fsops.hpp"
#include "exec/osopen.hpp"
#include "exec/paths.hpp"
#include "check.hpp"

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;
namespace fsops = korvo::fsops;
namespace osopen = korvo::osopen;
namespace paths = korvo::paths;
namespace text = korvo::text;
using korvo::Reply;
using korvo::Result;


// The temporary directory, emptied and seeded again before every input.
class Sandbox {
public:
    Sandbox() {
        std::string tmpl = (fs::temp_directory_path() / "korvo-fuzz-files-XXXXXX").string();
        CHECK(::mkdtemp(tmpl.data()) != nullptr);
        root_ = tmpl;
        work_ = root_ / "w";
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void reset() {
        std::error_code ec;
        // Requests may remove the working folder itself; the folder above it stays ours.
        fs::remove_all(work_, ec);
        fs::create_directories(work_ / "d" / "logs", ec);
        std::ofstream(work_ / "d" / "app.log") << "one\r\ntwo\nthree\n";
        std::ofstream(work_ / "d" / "logs" / "x.txt") << "0123456789ab";
        std::ofstream(work_ / "f") << "plain";
    }

    // The text of a path parameter moved inside the sandbox.
    std::string confine(std::string_view text) const {
        std::string out = work_.native();
        std::size_t i = 0;
        while (i <= text.size()) {
            std::size_t j = text.find('/', i);
            if (j == std::string_view::npos) j = text.size();
            std::string_view part = text.substr(i, j - i);
            if (!part.empty() && part != "." && part != "..") {
                out += '/';
                out += part;
            }
            i = j + 1;
        }
        return out;
    }

    const fs::path& root() const { return root_; }
    const fs::path& work() const { return work_; }

private:
    fs::path root_;
    fs::path work_;
};

struct NullOpener : osopen::Opener {
    Result<void> open(const fs::path& path) override {
        CHECK(path.is_absolute());
        return {};
    }
};

void check_reply(const Reply& reply) {
    if (!reply) {
        CHECK(!reply.error().empty());
        return;
    }
    // Replies must always be writable as JSON text.
    (void)korvo::json::dump(*reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Sandbox box;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto parsed = korvo::json::parse(input);
    if (!parsed) return 0;
    box.reset();

    Value params = *parsed;
    if (params.is_object()) {
        for (const char* key : {"path", "abs_path", "abs_root"}) {
            auto it = params.find(key);
            if (it != params.end() && it->is_string())
                *it = box.confine(it->get_ref<const std::string&>());
        }
    }

    NullOpener opener;
    check_reply(fsops::stat(params));
    check_reply(fsops::list_files(params));
    check_reply(fsops::find_files(params));
    check_reply(fsops::dir_size(params));
    check_reply(fsops::download_file(params));
    check_reply(osopen::open(params, opener));
    check_reply(fsops::upload_file(params));
    check_reply(fsops::make_dir(params));
    check_reply(fsops::download_file(params));
    check_reply(fsops::remove(params));

    // The shared helpers on whatever the input holds: the input itself as a log, and the
    // decoded content when there is one.
    std::size_t n = 3;
    if (params.is_object() && params.contains("n"))
        n = static_cast<std::size_t>(korvo::json::as_u64(params["n"]).value_or(3) % 4096);
    auto log = box.root() / "input.log";
    std::ofstream(log, std::ios::binary).write(input.data(), static_cast<long>(input.size()));
    if (params.is_object() && params.contains("content_b64") && params["content_b64"].is_string()) {
        if (auto bytes = korvo::base64::decode(params["content_b64"].get<std::string>()))
            std::ofstream(log, std::ios::app | std::ios::binary)
                .write(bytes->data(), static_cast<long>(bytes->size()));
    }
    auto lines = fsops::last_lines(log, n);
    CHECK(lines.size() <= n);
    for (const auto& line : lines) {
        CHECK(text::valid(line));
        CHECK(line.find('\n') == std::string::npos);
    }
    CHECK(fsops::tail_bytes(log, n).size() <= n);

    if (params.is_object()) {
        for (const char* key : {"path", "abs_path", "abs_root"}) {
            if (auto p = paths::resolve(params, key)) {
                CHECK(text::valid(paths::relative_to(box.work(), *p)));
                CHECK(text::valid(paths::slash(*p)));
            }
        }
    }
    return 0;
}
