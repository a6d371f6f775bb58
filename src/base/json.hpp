#pragma once
// The project's JSON conventions.
//
// nlohmann::json keeps object keys sorted by bytes: socket frames, handler results and event
// payloads. nlohmann::ordered_json keeps declared order: records serialised from a declared type
// (settings.json, services.json, window-command results). Everything is dumped with invalid
// UTF-8 replaced, never with an exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace korvo::json {

using Value = nlohmann::json;
using Record = nlohmann::ordered_json;

// Compact text with keys in the value's own order (sorted for Value).
std::string dump(const Value& v);
std::string dump(const Record& v);

// Text indented by two spaces, as stored files are written.
std::string dump_pretty(const Value& v);
std::string dump_pretty(const Record& v);

// Parses a whole text (surrounding white space allowed). The error is the reader's description.
Result<Value> parse(std::string_view text);

// Parses like parse() but refuses an object that names a key twice, with
// "duplicate field `{key}`".
Result<Value> parse_unique(std::string_view text);
Result<Record> parse_unique_record(std::string_view text);

// "A JSON integer that fits an unsigned 64-bit value": an unsigned number, or a non-negative
// integer; a float such as 12.0 never counts.
bool fits_u64(const Value& v);
std::optional<std::uint64_t> as_u64(const Value& v);

// The most that one text of a reply may take once written as JSON (escapes counted, the two
// quotes not): 8 MiB. The platform's socket peers take messages of up to 16 MiB, as the
// program's own intake does, so a reply carrying one such text and its other small members
// stays well inside that. Captured output, log tails and downloaded file parts keep to it.
inline constexpr std::size_t kReplyText = std::size_t{8} << 20;

// Cuts the start of valid UTF-8 text, between characters, so that its JSON form takes at most
// `budget` bytes (escapes counted, quotes not); the end stays whole. Gives how many bytes were
// cut (0 when the text fits).
std::size_t keep_tail(std::string& text, std::size_t budget = kReplyText);

// A short description of a value's type and content for error texts, e.g. `string "x"`,
// `integer 5`, `floating point 1.5`, `null`, `map`, `sequence`, `boolean true`.
std::string describe(const Value& v);

}  // namespace korvo::json
