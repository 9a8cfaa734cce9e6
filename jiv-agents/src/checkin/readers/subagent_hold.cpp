/*
 * Finds subagents that reported an end, were not stopped, and whose transcript files have not
 * changed for at least a threshold of seconds. Scan gathers statuses and stop calls from the
 * lead's transcript text, while the subagents directory beside that transcript supplies the files,
 * their modification times and optional names. held_idle_scanned joins the two by task id; the
 * other held_idle and reading entry points read the text, pass a null scan, or turn the rows into
 * JSON. A caller that passes its own Scan must have fed it the transcript's lines first, because
 * the text is then not looked at.
 */
#include "checkin/readers/subagent_hold.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <system_error>

#include "base/json_text/shared_line.h"
#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::subagent_hold {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::uint64_t kDefaultThreshold = 600;
constexpr std::string_view kPrefix = "agent-", kSuffix = ".jsonl";

// The member at `keys` below `v`, each step an object member; null when absent.
const Json* at_path(const Json& v, std::initializer_list<const char*> keys) {
  const Json* at = &v;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  // The pointer refers into `v`, so it must not outlive that document.
  return at;
}

const regex::Regex& task_id_re() {
  // Compiled once, on the first call. The class [^<]+ needs at least one character and stops the
  // id at the next tag, so an empty id never matches.
  static const regex::Regex re = *regex::Regex::compile("<task-id>([^<]+)</task-id>");
  return re;
}

const regex::Regex& status_re() {
  static const regex::Regex re = *regex::Regex::compile("<status>([^<]+)</status>");
  return re;
}

void scan_notifications(std::string_view line, Scan::Notifications& out) {
  std::size_t at = 0;
  while (at <= line.size()) {
    auto m = task_id_re().find(line, at);
    if (!m || !*m) return;
    const std::size_t after = (*m)->end();
    std::string id((*m)->group(1).value_or(""));
    // Searching from the end of this id pairs it with the status that follows: for d/failed and
    // then e/completed on one line, the second pass starts after d's id tag and records e as
    // completed. An id with no status after it is not recorded.
    if (auto s = status_re().find(line, after); s && *s) out.put(std::move(id), std::string((*s)->group(1).value_or("")));
    // A search that made no progress would otherwise repeat forever.
    if (after == at) return;
    at = after;
  }
}

// A meta file that cannot be read or parsed, or a name that is not a string, gives no name rather
// than an error. The subagent can still be held; only matching a stop call by name is lost.
std::optional<std::string> meta_name(const fs::path& dir, const std::string& id) {
  auto text = safe_read::read_regular(dir / ("agent-" + id + ".meta.json"), safe_read::kStateDocCap);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("name");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t idle_secs_of(const fs::path& file, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  auto mtime = fs::last_write_time(file, ec);
  // Zero keeps a file whose time cannot be read below any threshold above zero, so it is not
  // reported as held.
  if (ec) return 0;
  auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(mtime));
  // A file time ahead of `now` would give a negative duration, which the unsigned cast below would
  // turn into a huge idle count.
  if (when > now) return 0;
  // The fraction is dropped: 599.9 seconds of stillness count as 599 and miss a threshold of 600.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - when).count());
}

}  // namespace

std::uint64_t live_threshold() {
  auto raw = env::var("JIV_SUBAGENT_LIVE_SECONDS");
  if (!raw) return kDefaultThreshold;
  std::string_view t = text::trim(*raw, text::Blanks::Unicode);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole trimmed text has to be the number, so "90s" falls back to the default instead of
  // being taken as 90. from_chars also accepts "inf" and "nan", hence the finite check.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v) || v <= 0) return kDefaultThreshold;
  // Rounding up keeps a small positive setting from becoming zero: 0.001 gives 1, and 90.2 gives
  // 91.
  const double up = std::ceil(v);
  // The bound is 2^64, one past the largest result. Casting a double that large is undefined, so
  // it is clamped first.
  if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

std::vector<std::string> taskstop_ids(const Json& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  // An element of another shape is skipped by itself, so the stop calls after it still count.
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    auto type = item.find("type"), name = item.find("name");
    if (type == item.end() || *type != "tool_use" || name == item.end() || *name != "TaskStop") continue;
    const Json* id = at_path(item, {"input", "task_id"});
    if (id != nullptr && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

Result<std::vector<Held>, std::string> held_idle(const fs::path& transcript, std::chrono::system_clock::time_point now,
                                                 std::uint64_t threshold) {
  // The transcript is read before the subagents directory is looked for, so an unreadable
  // transcript is a failure even for a session without subagents.
  auto text = safe_read::read_regular(transcript, safe_read::kStoreDocCap);
  if (!text) return Err("transcript " + transcript.string() + " unreadable: " + text.error().reason);
  return held_idle_in(transcript, *text, now, threshold);
}

void Scan::Notifications::put(std::string id, std::string st) {
  // Both arguments are copied here because one is still needed: the id goes into `order` when it
  // is new, the status replaces the old one when it is not. "completed" followed by "running"
  // leaves "running", with the id listed once.
  auto [it, fresh] = status.emplace(id, st);
  if (fresh)
    order.push_back(std::move(id));
  else
    it->second = std::move(st);
}

void Scan::line(json_text::SharedLine& shared) {
  std::string_view line = shared.line();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The substring checks spare other lines the regex search and the JSON parse. Notifications are
  // matched in the raw line, while a stop call needs the parsed structure.
  if (shared.contains("<task-notification>")) scan_notifications(line, notes_);
  if (shared.contains("\"TaskStop\"")) {
    auto row = json_text::parse(line);
    // Notifications on the same line have already been recorded, so a failed parse loses only its
    // stop calls.
    if (!row) return;
    if (const Json* content = at_path(*row, {"message", "content"}); content && content->is_array())
      for (auto& id : taskstop_ids(*content)) stops_.push_back(std::move(id));
  }
}

fs::path subagents_dir(const fs::path& transcript) {
  fs::path dir = transcript;
  // For s/lead.jsonl this leaves s/lead, and the result is s/lead/subagents.
  dir.replace_extension();
  return dir / "subagents";
}

Result<std::vector<Held>, std::string> held_idle_in(const fs::path& transcript, std::string_view text,
                                                    std::chrono::system_clock::time_point now, std::uint64_t threshold) {
  return held_idle_scanned(transcript, text, nullptr, now, threshold);
}

Result<std::vector<Held>, std::string> held_idle_scanned(const fs::path& transcript, std::string_view text,
                                                         const Scan* scanned, std::chrono::system_clock::time_point now,
                                                         std::uint64_t threshold) {
  const fs::path dir = subagents_dir(transcript);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // No directory means no subagent files, hence an empty result. Another error, such as a plain
    // file in its place, is reported so that it is not mistaken for nothing held.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Held>{};
    return Err("subagents dir " + dir.string() + " unreadable: " + ec.message());
  }

  // Declared outside the branch because `scanned` may point at it for the rest of the function.
  Scan own;
  if (scanned == nullptr) {
    json_text::PlainDoc doc;
    json_text::SharedLine shared(doc);
    json_text::each_line(text, [&](std::string_view line) {
      shared.reset(line);
      own.line(shared);
    });
    scanned = &own;
  }
  const auto& notes = scanned->notes_;
  const auto& stops = scanned->stops_;
  auto stopped = [&](const std::string& s) { return std::find(stops.begin(), stops.end(), s) != stops.end(); };

  std::vector<Held> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string file = it->path().filename().string();
    // The size check keeps the length subtraction below from wrapping. agent-t.jsonl gives the id
    // t, while agent-t.meta.json fails on the suffix.
    if (!text::valid_utf8(file) || file.size() < kPrefix.size() + kSuffix.size() || !file.starts_with(kPrefix) ||
        !file.ends_with(kSuffix))
      continue;
    std::string id = file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size());
    Held h;
    h.name = meta_name(dir, id);
    h.idle_secs = idle_secs_of(it->path(), now);
    auto st = notes.status.find(id);
    // Only the last reported status counts, so a task that finished and then reported "running" is
    // passed over.
    if (st == notes.status.end() || (st->second != "completed" && st->second != "failed")) continue;
    // A stop call may give either the id or the name from the meta file. Idle time equal to the
    // threshold is held: with 600, a count of 600 stays and 599 goes.
    if (stopped(id) || (h.name && stopped(*h.name)) || h.idle_secs < threshold) continue;
    h.id = std::move(id);
    h.status = st->second;
    out.push_back(std::move(h));
  }
  // Rows with equal idle times keep the directory's listing order, which the filesystem does not
  // specify.
  std::stable_sort(out.begin(), out.end(), [](const Held& a, const Held& b) { return a.idle_secs > b.idle_secs; });
  return out;
}

namespace {

Json value_of(const std::vector<Held>& held) {
  Json rows = Json::array();
  for (const auto& h : held) {
    Json row = Json::object();
    row["id"] = h.id;
    // A nameless subagent gets an explicit null, so the key is present in each row.
    row["name"] = h.name ? Json(*h.name) : Json(nullptr);
    row["status"] = h.status;
    row["idle_secs"] = h.idle_secs;
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["held_idle"] = held.size();
  out["held"] = std::move(rows);
  return out;
}

}  // namespace

Result<Json, std::string> reading(const fs::path& transcript, std::chrono::system_clock::time_point now,
                                  std::uint64_t threshold) {
  auto held = held_idle(transcript, now, threshold);
  if (!held) return Err(std::move(held).error());
  return value_of(*held);
}

Result<Json, std::string> reading_in(const fs::path& transcript, std::string_view text,
                                     std::chrono::system_clock::time_point now, std::uint64_t threshold) {
  return reading_scanned(transcript, text, nullptr, now, threshold);
}

Result<Json, std::string> reading_scanned(const fs::path& transcript, std::string_view text, const Scan* scanned,
                                          std::chrono::system_clock::time_point now, std::uint64_t threshold) {
  auto held = held_idle_scanned(transcript, text, scanned, now, threshold);
  if (!held) return Err(std::move(held).error());
  return value_of(*held);
}

}  // namespace jiv::subagent_hold
