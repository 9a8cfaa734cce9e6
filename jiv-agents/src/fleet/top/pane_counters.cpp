/*
 * Turns the running totals in mux_pane_counters events into differences between two samples.
 * Samples from the event store and from the ends of up to three files go into one list, which is
 * grouped by session; the session whose last sample is newest supplies its last two. Panes found
 * in both become rows, the others are listed as born or gone. The groups and pane maps hold
 * pointers into the sample list, so that list must not change once grouping starts. A missing file
 * is skipped, but a failed read makes the whole result unreadable.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_set>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "fleet/top/top.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"

namespace jiv::agents_top {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kTailBytes = 524'288;
constexpr std::int64_t kStoreWindowMs = 3'600'000;
constexpr const char* kType = "mux_pane_counters";

struct Failed {
  std::string error;
};

// The file's last 512 KiB (its partial first line dropped), the whole file
// when smaller; none when it does not exist.
std::optional<std::string> tail_of(const fs::path& file, std::optional<Failed>& failed) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) {
    // A missing file returns none with failed unset, and the caller moves on; any other open error
    // sets failed, and the caller stops.
    if (errno != ENOENT) failed = Failed{file.string() + ": " + std::strerror(errno)};
    return std::nullopt;
  }
  // Closes the file on every return below. fail() has already built its text from errno by then,
  // so the close cannot change the reported error.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  auto fail = [&] {
    failed = Failed{file.string() + ": " + std::strerror(errno ? errno : EIO)};
    return std::nullopt;
  };
  if (std::fseek(f, 0, SEEK_END) != 0) return fail();
  const long size = std::ftell(f);
  if (size < 0) return fail();
  const bool cut = static_cast<std::uint64_t>(size) > kTailBytes;
  if (std::fseek(f, cut ? size - static_cast<long>(kTailBytes) : 0, SEEK_SET) != 0) return fail();
  std::string out;
  char buf[65536];
  while (true) {
    // A short read means end of file or an error, and ferror tells them apart. Reading runs to the
    // end and not to size, so lines appended meanwhile are included.
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f)) return fail();
      break;
    }
  }
  // Everything through the first newline goes; if the window holds no newline, nothing is left.
  if (cut) {
    const auto nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
  }
  return out;
}

// Adds the matching lines of text to samples. seen is shared by all sources, so an event read
// twice is kept once if its lines are equal byte for byte; a trailing CR is removed before
// comparing.
void take_samples(std::string_view text, std::vector<Json>& samples, std::unordered_set<std::string>& seen) {
  const std::string quoted = std::string("\"") + kType + "\"";
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A plain text search spares parsing other events. It can pass a line that has the name in
    // another field, so the parsed type is checked again below.
    if (!text::contains(line, quoted)) continue;
    // The store's rows and the live file overlap in the tail: a line counts once.
    if (!seen.insert(std::string(line)).second) continue;
    auto v = json_text::parse(line);
    if (!v || !v->is_object() || v->value("type", Json()) != kType) continue;
    samples.push_back(std::move(*v));
  }
}

std::optional<std::int64_t> sample_ms(const Json& s) {
  auto ts = s.find("ts");
  if (ts == s.end() || !ts->is_string()) return std::nullopt;
  auto at = time_text::parse_rfc3339(ts->get_ref<const std::string&>());
  if (!at) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
}

// Returns s[a][b], or a shared null when either step is missing or s[a] is no object. The result
// may refer into s, so s must outlive it.
const Json& pointer(const Json& s, const char* a, const char* b) {
  static const Json null;
  auto x = s.find(a);
  if (x == s.end() || !x->is_object()) return null;
  auto y = x->find(b);
  return y == x->end() ? null : *y;
}

std::optional<std::int64_t> pane_id(const Json& pane) {
  auto id = pane.find("pane_id");
  if (id == pane.end()) return std::nullopt;
  // is_number_integer also holds for unsigned values, hence the exclusion; those are range-checked
  // next. A float such as 4.0 gives no id, and its pane is then left out.
  if (id->is_number_integer() && !id->is_number_unsigned()) return id->get<std::int64_t>();
  if (id->is_number_unsigned() && id->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(id->get<std::uint64_t>());
  return std::nullopt;
}

// A counter that is missing, not an integer or above INT64_MAX reads as 0.
std::int64_t counter(const Json& pane, const char* key) {
  auto v = pane.find(key);
  if (v == pane.end()) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

// Being keyed by id, the map is walked in ascending order; when an id repeats, its last entry
// wins. The pointers refer into sample.
std::map<std::int64_t, const Json*> panes_of(const Json& sample) {
  std::map<std::int64_t, const Json*> out;
  const Json& panes = pointer(sample, "data", "panes");
  if (!panes.is_array()) return out;
  for (const auto& p : panes)
    if (p.is_object())
      if (auto id = pane_id(p)) out[*id] = &p;
  return out;
}

Json empty_result(const char* status) {
  Json r = Json::object();
  r["status"] = status;
  r["rows"] = Json::array();
  r["born"] = Json::array();
  r["gone"] = Json::array();
  r["session"] = nullptr;
  r["window_s"] = nullptr;
  return r;
}

Json unreadable(const std::string& error) {
  Json r = empty_result("unreadable");
  r["error"] = error;
  return r;
}

// One list serves both the restart test and the row columns, so a name added here joins both.
constexpr const char* kCounters[] = {"bytes_in", "grid_updates", "frames_composited", "frames_emitted", "cpu_ns"};

}  // namespace

Json pane_counter_rows(const fs::path& journal) {
  std::vector<Json> samples;
  std::unordered_set<std::string> seen;

  // The emitter stores envelopes in the journal's store and writes no line
  // into the file: the store's last hour of samples comes first.
  if (auto store = event_store::try_store_path(event_store::live_journal(journal))) {
    std::error_code ec;
    if (fs::is_regular_file(*store, ec)) {
      event_store::EventQuery q = event_store::EventQuery::of_types({kType});
      q.since_ms = time_text::now_unix_ms() - kStoreWindowMs;
      auto text = event_store::journal_text_checked(journal, q);
      if (!text) return unreadable(text.error().message());
      take_samples(*text, samples, seen);
    }
  }
  fs::path ephemeral = journal;
  ephemeral += ".ephemeral";
  fs::path rotated = ephemeral;
  rotated += ".1";
  // The order matters for samples with equal times or none: the stable sort below keeps them as
  // read.
  for (const fs::path& file : {journal, rotated, ephemeral}) {
    std::optional<Failed> failed;
    auto text = tail_of(file, failed);
    if (failed) return unreadable(failed->error);
    if (text) take_samples(text::utf8_lossy(*text), samples, seen);
  }

  // Groups by the session's compact text, in bytewise order.
  std::map<std::string, std::vector<std::pair<std::optional<std::int64_t>, const Json*>>> groups;
  for (const auto& s : samples) {
    const Json& session = pointer(s, "data", "session");
    // A missing session takes the empty key and so stays apart from a session that is present but
    // null.
    const std::string key = s.contains("data") && s["data"].is_object() && s["data"].contains("session")
                                ? json_text::compact_dumps(session)
                                : std::string();
    groups[key].emplace_back(sample_ms(s), &s);
  }
  const std::vector<std::pair<std::optional<std::int64_t>, const Json*>>* picked = nullptr;
  std::optional<std::int64_t> best;
  for (auto& [key, group] : groups) {
    // No time compares below any time, so untimed samples go first and the last one is timed if
    // any is.
    std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto last = group.back().first;
    // A later group wins a tie; an untimed last sample loses to any timed one.
    if (!picked || (last && (!best || *last >= *best)) || (!last && !best)) {
      picked = &group;
      best = last;
    }
  }
  // The newest session is not swapped for one with more samples: with A at 0 and 30,000 ms and B
  // only at 40,000 ms, B is picked and the reading ends here.
  if (!picked || picked->size() < 2) return empty_result("insufficient-samples");

  const auto& [latest_ms, latest] = (*picked)[picked->size() - 1];
  const auto& [previous_ms, previous] = (*picked)[picked->size() - 2];
  const auto now_panes = panes_of(*latest);
  const auto was_panes = panes_of(*previous);
  Json rows = Json::array();
  std::vector<std::int64_t> born, gone;
  for (const auto& [id, pane] : now_panes) {
    auto was = was_panes.find(id);
    if (was == was_panes.end()) {
      born.push_back(id);
      continue;
    }
    // A fall in any counter is taken as a restart: bytes_in going from 900 to 100 lists the id as
    // both born and gone and gives no row. The rows below therefore hold no negative difference.
    bool restarted = false;
    for (const char* c : kCounters) restarted = restarted || counter(*pane, c) < counter(*was->second, c);
    if (restarted) {
      born.push_back(id);
      gone.push_back(id);
      continue;
    }
    Json row = Json::object();
    row["pane_id"] = id;
    for (const char* k : {"node", "name", "cmd"}) row[k] = pane->contains(k) ? (*pane)[k] : Json(nullptr);
    for (const char* c : kCounters) row[c] = counter(*pane, c) - counter(*was->second, c);
    rows.push_back(std::move(row));
  }
  for (const auto& [id, pane] : was_panes)
    if (!now_panes.count(id)) gone.push_back(id);
  std::sort(born.begin(), born.end());
  // Restarted ids were added first and vanished ones after them, so a restarted 5 and a vanished 2
  // arrive here as 5, 2.
  std::sort(gone.begin(), gone.end());

  Json r = Json::object();
  r["status"] = "ok";
  r["rows"] = std::move(rows);
  r["born"] = born;
  r["gone"] = gone;
  r["session"] = pointer(*latest, "data", "session");
  // Rounds to tenths of a second: 30,050 ms is 300.5 tenths, which rounds to 301 and gives 30.1,
  // while 30,049 ms gives 30.0. If either sample is untimed the window is null.
  if (latest_ms && previous_ms)
    r["window_s"] = std::round(static_cast<double>(*latest_ms - *previous_ms) / 100.0) / 10.0;
  else
    r["window_s"] = nullptr;
  return r;
}

}  // namespace jiv::agents_top
