/*
 * Asks an external observer command what the harness loads by itself and turns its JSON answer
 * into cells. measure_native builds the command line, runs it under the time-out and passes
 * standard output to native_cells, which picks one cell of the answer and converts its manifest
 * rows. A failure of the whole measurement gives a single error string, while a fault in one row
 * is listed beside the cells and the rest are kept.
 */
#include "session/context_hooks/native.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "session/context_hooks/producers.h"

namespace jiv::context_hooks {

using json_text::Json;

namespace {

// The short description of the kind of a start error: the observer's
// failure names only the kind, not the program or the path.
std::string kind_text(int err) {
  // Zero means that no system error number was recorded; it has its own case because strerror
  // would describe it as success.
  switch (err) {
    case ENOENT:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case 0:
      return "other error";
    default:
      return std::strerror(err);
  }
}

// The last line of the observer's stderr, decoded with replacement; a final line
// feed starts no empty line.
std::string last_line(std::string_view bytes) {
  std::string text = text::utf8_lossy(bytes);
  // For `a\nb\r\n` the ending is dropped and `b` is returned. For `a\n\n` only one line feed goes,
  // so the last line is empty and the caller adds no text.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  const std::size_t nl = text.rfind('\n');
  std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
  return line;
}

// A missing key becomes null, so each cell carries the same set of keys whatever its row left out.
Json copied(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? Json() : *it;
}

std::string string_or_empty(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_non_negative_integer(const Json& v) {
  // The unsigned test comes first because a value above the signed 64-bit range would not survive
  // the conversion. A number such as 512.0 is not an integer and is refused.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

bool text_is(const Json& obj, const char* key, std::string_view want) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

std::string seconds_text(std::chrono::duration<double> timeout) { return fmt::format("{}", timeout.count()); }

std::vector<std::string> observer_argv(const CoreInput& input, const std::string& harness, const std::string& entry) {
  // An override replaces the whole command, so harness and entry are not passed on. An empty one
  // counts as none, which keeps the list non-empty for measure_native's use of front().
  if (input.native_argv && !input.native_argv->empty()) return *input.native_argv;
  return {"jiv",           "doctor",           "--context-audit", "--source", input.plugin_root.string(),
          "--context-host", input.cwd.string(), "--context-harness", harness, "--context-entry",
          entry,           "--json"};
}

NativeResult native_cells(std::string_view answer, const std::string& harness, const std::string& entry) {
  std::string error;
  auto doc = json_text::parse(answer, &error);
  if (!doc) return "unparseable json: " + error;
  auto cells = doc->is_object() ? doc->find("cells") : doc->end();
  if (!doc->is_object() || cells == doc->end() || !cells->is_array()) return std::string("no `cells` array");
  if (cells->empty()) return std::string("empty `cells` array");
  // The first cell stands in when none matches both harness and entry state; among several matches
  // the earliest is taken.
  const Json* chosen = &cells->front();
  for (const auto& c : *cells)
    if (c.is_object() && text_is(c, "harness", harness) && text_is(c, "entry_state", entry)) {
      chosen = &c;
      break;
    }
  // Points into `doc`, so it is valid only while that document lives.
  const Json* manifest = nullptr;
  if (chosen->is_object())
    if (auto compiled = chosen->find("compiled"); compiled != chosen->end() && compiled->is_object())
      if (auto m = compiled->find("source_manifest"); m != compiled->end() && m->is_array()) manifest = &*m;
  if (!manifest) return std::string("no `compiled.source_manifest`");
  NativeCells out;
  for (const auto& row : *manifest) {
    if (!row.is_object()) continue;
    // Rows that fail this filter are skipped without an error. The flag must be a real boolean
    // true; the string "true" does not count.
    auto eligible = row.find("packet_eligible");
    if (!text_is(row, "lifecycle", "harness_native") || !text_is(row, "measurement", "directive_bytes") ||
        eligible == row.end() || !eligible->is_boolean() || !eligible->get<bool>())
      continue;
    const std::string source_id = string_or_empty(row, "source_id");
    std::string status = string_or_empty(row, "status");
    if (status == "reachable") status = "observed";
    const Json bytes = copied(row, "bytes");
    const Json err = copied(row, "error");
    // A faulty row is reported and still becomes a cell. A `reachable` row with 512 bytes passes
    // as `observed`; with the string "512" it adds an error, and its cell keeps that string.
    if (status == "observed" && !is_non_negative_integer(bytes))
      out.row_errors.push_back(source_id + ": observed row has non-integer bytes");
    if (status != "observed")
      out.row_errors.push_back(source_id + ": " + (err.is_string() ? err.get<std::string>() : "unobserved"));
    Json cell = Json::object();
    cell["source_id"] = source_id;
    cell["carrier"] = copied(row, "carrier");
    cell["status"] = status;
    cell["error"] = err;
    cell["bytes"] = bytes;
    cell["estimated_tokens"] = copied(row, "estimated_tokens");
    cell["content_hash"] = copied(row, "content_hash");
    out.cells.push_back(std::move(cell));
  }
  return out;
}

NativeResult measure_native(const CoreInput& input, const std::string& harness, const std::string& entry) {
  std::vector<std::string> argv = observer_argv(input, harness, entry);
  bounded_cmd::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto ran = wait_bounded(std::move(cmd), std::nullopt, input.observer_timeout);
  if (!ran) return "spawn failed: " + kind_text(ran.error().os_error);
  // The time-out is tested before the exit code, so an observer that was cut off is reported as
  // late and not by a number.
  if (ran->timed_out) return "timed out after " + seconds_text(input.observer_timeout) + "s";
  // A run without an exit code counts as 1, so it is not taken for a success. With a non-zero code
  // the answer on stdout is dropped, even if it is complete.
  if (const int code = ran->code.value_or(1); code != 0) {
    // The line lands in the journal, where a control character in it would act
    // on whichever terminal later shows the snapshot.
    const std::string line = text::visible_controls(last_line(ran->err));
    return "exited " + std::to_string(code) + (line.empty() ? std::string() : ": " + line);
  }
  return native_cells(ran->out, harness, entry);
}

}  // namespace jiv::context_hooks
