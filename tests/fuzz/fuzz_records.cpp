// Feeds arbitrary bytes to the readers of what the program finds on disk: "services.json", the
// job records ("cmd", "exit", "port", "service"), "settings.json" with the settings patch, and
// "tunnels.json". The first byte chooses the reader, the rest is the file's content. Every reader
// must answer without throwing, and what it accepts must survive its own writer unchanged.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/settings.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "check.hpp"
#include "exec/jobs.hpp"
#include "exec/services.hpp"
#include "preview/tunnel.hpp"

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;
using namespace korvo;

// One folder for the whole run: <root>/app/ws is the workspace, <root>/app the application.
struct Folder {
    fs::path root;
    fs::path app;
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "korvo-fuzz-records-XXXXXX").string();
        CHECK(::mkdtemp(tmpl.data()) != nullptr);
        root = tmpl;
        app = root / "app";
        fs::create_directories(app / "ws");
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Value params() const { return {{"workspace", (app / "ws").string()}}; }
};

void put(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<long>(bytes.size()));
}

// What a record reader may accept at all: whole UTF-8 text within the limit.
bool readable(std::string_view bytes, std::size_t limit = jobs::RECORD_LIMIT) {
    return bytes.size() <= limit && text::valid(bytes);
}

void services(const Folder& f, std::string_view bytes) {
    put(jobs::services_path(f.app), bytes);
    const auto list = jobs::read_services(f.app);
    // The reader is the parser over the file's text, or nothing at all.
    jobs::Services expected;
    if (readable(bytes)) {
        if (auto value = json::parse_unique(bytes))
            if (auto parsed = jobs::parse_services(*value)) expected = std::move(*parsed);
    }
    CHECK(list == expected);
    (void)json::dump(jobs::service_ports(f.app));
    (void)jobs::declared_ports(f.app);
    // What was accepted reads back unchanged from the writer's text (write_services writes
    // exactly that text; its flush to disk would only slow the run down).
    auto again = json::parse_unique(jobs::format_services(list));
    CHECK(again.has_value());
    CHECK(jobs::parse_services(*again) == list);
}

// The content splits at 0x1E (record separator) into "cmd", "exit", "port" and "service".
void job_records(const Folder& f, std::string_view bytes) {
    const char* names[] = {"cmd", "exit", "port", "service"};
    const fs::path dir = jobs::job_dir(f.app, "j");
    fs::create_directories(dir);
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < 4 && !bytes.empty(); ++i) {
        const auto cut = bytes.find('\x1e');
        parts.emplace_back(bytes.substr(0, cut));
        bytes = cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        std::error_code ec;
        if (i < parts.size())
            put(dir / names[i], parts[i]);
        else
            fs::remove(dir / names[i], ec);
    }

    const jobs::Jobs table("/nonexistent-bin");
    auto listed = table.list(f.params());
    CHECK(listed.has_value());
    const auto& rows = (*listed)["jobs"];
    CHECK(rows.size() == 1);
    const auto& row = rows[0];
    const auto cmd = row["cmd"].get<std::string>();
    CHECK(text::valid(cmd));
    CHECK(cmd.find('\n') == std::string::npos);
    CHECK(text::count_scalars(cmd) <= 200);
    const auto code = jobs::read_exit(dir);
    CHECK(row["exit_code"] == (code ? Value(*code) : Value(nullptr)));
    CHECK(row["state"] == (code ? "done" : "dead"));
    CHECK(!code || parts.size() > 1);

    auto meta = jobs::Jobs::meta(Value{{"workspace", (f.app / "ws").string()}, {"job_ids", {"j"}}});
    CHECK(meta.has_value());
    const auto& m = (*meta)["jobs"][0];
    const std::string whole_cmd = parts.empty() ? std::string() : parts[0];
    CHECK(m["cmd"] == (readable(whole_cmd) ? whole_cmd : std::string()));
    CHECK(m["port"].is_null() || m["port"].is_number_unsigned());
    (void)json::dump(*meta);

    auto tail = jobs::Jobs::tail(Value{{"workspace", (f.app / "ws").string()}, {"job_id", "j"}, {"lines", 3}});
    CHECK(tail.has_value());
}

void settings_file(const Folder& f, std::string_view bytes) {
    const auto parsed = settings::parse(bytes);
    if (parsed) CHECK(settings::parse(settings::serialise(*parsed)) == parsed);
    const fs::path path = f.root / "settings.json";
    put(path, bytes);
    settings::Store store(path);
    CHECK(store.get() == (parsed ? *parsed : settings::defaults()));
    CHECK(store.load_error().has_value() == !parsed.has_value());
}

void settings_patch(std::string_view bytes) {
    const auto patch = settings::parse_patch(bytes);
    const auto value = json::parse(bytes);
    // The patch reader is the plain reader plus the refusal of a repeated key.
    if (patch) {
        CHECK(value.has_value());
        const auto decoded = settings::decode_patch(*value);
        CHECK(decoded.has_value());
        CHECK(decoded->autostart == patch->autostart);
        CHECK(decoded->keep_tray_on_close == patch->keep_tray_on_close);
        CHECK(decoded->notify_on_done == patch->notify_on_done);
    } else if (value && json::parse_unique(bytes)) {
        CHECK(!settings::decode_patch(*value).has_value());
    }
}

void tunnels_file(const Folder& f, std::string_view bytes) {
    static boost::asio::io_context io;
    const auto table = tunnel::parse(bytes);
    if (table) CHECK(tunnel::parse(tunnel::serialise(*table)) == table);
    const fs::path path = f.root / "tunnels.json";
    put(path, bytes);
    const tunnel::Tunnels tunnels(path, io.get_executor());
    const auto loaded = tunnels.load();
    CHECK(loaded == (table && readable(bytes) ? *table : tunnel::Table{}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: services(folder, bytes); break;
        case 1: job_records(folder, bytes); break;
        case 2: settings_file(folder, bytes); break;
        case 3: settings_patch(bytes); break;
        case 4: tunnels_file(folder, bytes); break;
    }
    return 0;
}
