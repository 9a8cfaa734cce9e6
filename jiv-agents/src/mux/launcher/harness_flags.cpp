/*
 * Runs a harness program to learn its command-line flags and hands them to the open composer. The
 * output of a `--version` run names a cache file; on a miss the `--help` text is parsed into rows
 * and stored there. The composer side has two halves: one marks a capture as running and hands out
 * the harness name, the other takes the result back and clears the mark. Each start therefore
 * needs its matching result, even a failed one, before another capture can begin.
 */
#include "mux/launcher/harness_flags.h"

#include <fmt/format.h>

#include <set>

#include "base/digest/short_hash.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::client::harness_flags {

namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Tested only at the top of the parse loop, so a flag still waiting for its description can bring
// the result to 65 rows.
constexpr size_t kRowLimit = 64;
constexpr size_t kCacheCap = 4u << 20;

// Compared by whole name and left out of the parsed rows. Several of them, such as "--model" and
// "--force", already have a place of their own in the draft.
constexpr std::string_view kReserved[] = {
    "--harness", "--no-wait",         "--version", "--help",   "--model",  "--cwd",         "--tab",
    "--substrate", "--provider",      "--route",   "--permission-mode",    "--effort", "--portal", "--split",
    "--mux-session", "--prompt-file", "--node",    "--force",
};

// JIV_AGENTS_HOME wins over HOME; with neither set, the path is relative to the working directory.
fs::path cache_dir() {
  if (auto home = env::var("JIV_AGENTS_HOME")) return fs::path(*home) / "cache" / "harness-flags";
  if (auto home = env::var("HOME")) return fs::path(*home) / ".jiv" / "cache" / "harness-flags";
  return fs::path(".jiv") / "cache" / "harness-flags";
}

// A short option counts too, so "-v" ends a waiting flag instead of being read as its description,
// while "- item" is plain text. The cast matters because isalnum is undefined for negative char
// values.
bool flag_line(std::string_view line) {
  if (line.starts_with("--")) return true;
  return line.size() >= 2 && line[0] == '-' && std::isalnum(static_cast<unsigned char>(line[1]));
}

bool reserved(std::string_view name) {
  for (std::string_view r : kReserved)
    if (r == name) return true;
  return false;
}

std::string_view trim(std::string_view s) { return text::trim(s); }

}  // namespace

// The byte 0xff cannot occur in UTF-8 text, so ("ab", "c") and ("a", "bc") give different keys.
// The version output is hashed as it came, trailing newline included.
fs::path cache_path(std::string_view harness, std::string_view version) {
  std::string bytes(harness);
  bytes.push_back('\xff');
  bytes.append(version);
  bytes.push_back('\xff');
  return cache_dir() / fmt::format("{}-{:016x}.json", harness, digest::sip_hash13(0, 0, bytes));
}

// Malformed entries are skipped one by one, but a broken document gives nothing. An empty "rows"
// array is a valid result and differs from nothing.
std::optional<FlagRows> read_cache(const fs::path& path) {
  auto text = safe_read::read_regular(path, kCacheCap);
  if (!text) return std::nullopt;
  // These arguments make the parser return a discarded value on bad input instead of throwing.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto rows = doc.find("rows");
  if (rows == doc.end() || !rows->is_array()) return std::nullopt;
  FlagRows out;
  for (const auto& e : *rows)
    if (e.is_array() && e.size() >= 2 && e[0].is_string() && e[1].is_string())
      out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  return out;
}

FlagRows parse_help(std::string_view help) {
  FlagRows rows;
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> pending;
  size_t at = 0;
  while (at <= help.size() && rows.size() < kRowLimit) {
    const size_t nl = help.find('\n', at);
    std::string_view line = help.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // One past the end stops the loop after a last line that has no newline.
    at = nl == std::string_view::npos ? help.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    // Blank lines do not end a waiting flag, so its description may follow after a gap.
    if (line.empty()) continue;
    if (!flag_line(line)) {
      // Only the first plain line after a waiting flag becomes its description; further plain
      // lines are ignored.
      if (pending) {
        rows.emplace_back(std::move(*pending), std::string(line));
        pending.reset();
      }
      continue;
    }
    // A new flag line closes the waiting one with an empty description, even if the new line is
    // itself left out below.
    if (pending) {
      rows.emplace_back(std::move(*pending), std::string());
      pending.reset();
    }
    const size_t gap = line.find("  ");
    const std::string_view head = gap == std::string_view::npos ? line : text::trim(line.substr(0, gap));
    const std::string_view rest = gap == std::string_view::npos ? std::string_view{} : line.substr(gap);
    std::string_view name = head.substr(0, head.find_first_of(" \t"));
    while (!name.empty() && name.back() == ',') name.remove_suffix(1);
    // For "-v, --verbose" the name is "-v", so the whole line is left out. The first listing of a
    // repeated name wins.
    if (name.size() <= 1 || !name.starts_with("--") || reserved(name) || seen.contains(name)) continue;
    seen.emplace(name);
    const std::string_view description = trim(rest);
    if (description.empty())
      pending = std::string(head);
    else
      rows.emplace_back(std::string(head), std::string(description));
  }
  if (pending) rows.emplace_back(std::move(*pending), std::string());
  return rows;
}

std::optional<fs::path> harness_program(std::string_view harness) {
  // Only the absolute directories of the search path: a relative entry (or an
  // empty one, which means the working directory) could run a file the
  // directory the client stands in happens to hold.
  const auto path = env::var("PATH");
  if (!path) return std::nullopt;
  std::string dirs;
  size_t at = 0;
  while (at <= path->size()) {
    const size_t colon = path->find(':', at);
    const std::string_view dir =
        std::string_view(*path).substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    // "here:/usr/bin::/bin" becomes "/usr/bin:/bin".
    if (!dir.empty() && dir.front() == '/') {
      if (!dirs.empty()) dirs += ':';
      dirs += dir;
    }
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  if (dirs.empty()) return std::nullopt;
  return bounded_cmd::search_path(harness, dirs);
}

// A time-out discards whatever output had arrived by then, and an empty output also counts as no
// answer.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args) {
  bounded_cmd::Command cmd(program, args);
  cmd.keep_cap = kOutputCap;
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), kRunSecs);
  if (!out || out->timed_out) return std::nullopt;
  std::string text = text::utf8_lossy(out->out);
  if (text.empty()) return std::nullopt;
  return text;
}

// The version is asked on every call, since it is the cache key; `--help` runs only on a miss.
std::optional<FlagRows> capture(const std::string& harness) {
  const auto program = harness_program(harness);
  if (!program) return std::nullopt;
  const auto version = run_capture(program->string(), {"--version"});
  if (!version) return std::nullopt;
  const fs::path cache = cache_path(harness, *version);
  if (auto cached = read_cache(cache)) return cached;
  const auto help = run_capture(program->string(), {"--help"});
  if (!help) return std::nullopt;
  FlagRows rows = parse_help(*help);
  // An empty result is returned but not stored, so the next capture asks for the help again.
  if (rows.empty()) return rows;
  Json doc = Json::object();
  Json list = Json::array();
  for (const auto& [flag, description] : rows) list.push_back(Json::array({flag, description}));
  doc["rows"] = std::move(list);
  std::string body;
  try {
    body = json_text::compact_dumps(doc, false);
  } catch (const Json::exception&) {
    return std::nullopt;  // text that is no UTF-8 cannot be stored
  }
  (void)atomic_file::write_file_atomic(cache, body);
  return rows;
}

void kick(agent_launcher::LauncherApp& app, const std::function<void(std::string)>& spawn) {
  if (!app.open || app.open->flags_capturing) return;
  const std::string harness = app.open->draft.harness_name();
  if (harness == app.open->captured_for) return;
  // Set before the call, so a spawn that lands its result at once leaves the mark cleared.
  app.open->flags_capturing = true;
  spawn(harness);
}

void land(agent_launcher::LauncherApp& app, const std::string& harness, std::optional<FlagRows> rows) {
  if (!app.open) return;
  // Cleared before the harness check, so a dropped result still lets the next kick start.
  app.open->flags_capturing = false;
  if (app.open->draft.harness_name() != harness) return;
  // A failed capture is stored as no rows under this harness's name, which keeps kick from
  // retrying while the harness stays chosen.
  app.open->captured_flags = rows ? std::move(*rows) : FlagRows{};
  app.open->captured_for = harness;
}

}  // namespace jiv::client::harness_flags
