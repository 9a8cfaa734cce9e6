/*
 * Turns recurring script shapes into backlog ideas. `run_sweep` first proves the rules on
 * fixtures, then gathers scripts by shape and job, journals new observations, ranks the shapes and
 * decides about each through `resolve_filing`. The origin key written into a filed idea is what
 * `keyed_nodes` looks up in a later sweep, which is how repeats are folded or suppressed instead
 * of filed again. One cutoff instant serves both the journal and the closed ideas. Results are
 * short status lines, and a dry run neither journals nor calls the runner.
 */
#include "plans/scratch/sweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "journal/events/events.h"
#include "os/safe_read/safe_read.h"

namespace jiv::scratch {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// A script's text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> script_text(const fs::path& p) {
  auto t = safe_read::read_regular(p, safe_read::kConfigCap);
  if (!t || !text::valid_utf8(*t)) return std::nullopt;
  return std::move(*t);
}

// Anything but a string holding a valid RFC 3339 time gives nothing, so a damaged row or event
// loses its time and does not stop the sweep.
std::optional<WallTime> parse_time(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  auto t = time_text::parse_rfc3339(v.get<std::string>());
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<WallTime::duration>(*t);
}

template <class T>
bool later_or_equal(const std::optional<T>& a, const std::optional<T>& b) {
  // Absent ranks lowest; among equals the later entry wins, so ">=".
  if (!a) return !b;
  if (!b) return true;
  return *a >= *b;
}

}  // namespace

// Gives nothing when the window reaches back further than the clock or the calendar can express.
// For the start of 2026 the calendar allows 739616 days, but a clock counting 64-bit nanoseconds
// allows only 127204, and the smaller limit rules.
std::optional<WallTime> cutoff_of(WallTime now, std::uint64_t days) {
  // The earliest instant the clock's type holds and the calendar writes (year 1).
  constexpr std::int64_t kDaysToYearOne = 719162;
  const std::int64_t now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t since_epoch_days = now_secs / 86400;
  // In seconds, so the distance to the clock's earliest instant cannot overflow
  // as it would in the clock's own nanoseconds.
  const std::int64_t min_secs =
      std::chrono::duration_cast<std::chrono::seconds>(WallTime::min().time_since_epoch()).count();
  // One day is held back so that the subtraction at the end stays inside the clock's range after
  // the rounding of the division.
  const std::int64_t clock_days = (now_secs - min_secs) / 86400 - 1;
  const std::int64_t limit = std::min(since_epoch_days + kDaysToYearOne, clock_days);
  // Compared as unsigned before the cast below, because a huge day count would turn negative as a
  // signed number and slip past the limit.
  if (days > static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0))) return std::nullopt;
  return now - std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(static_cast<std::int64_t>(days) * 86400));
}

// Returns the reason for failure, or nothing when all is well. Each fixture directory is named
// after the shape its files must have, so a rule edit that changes a verdict stops the sweep
// before it can act on wrong shapes.
std::optional<std::string> control_run(const std::optional<fs::path>& fixtures) {
  if (!fixtures) return std::string("control failed (no fixtures dir resolved; set JIV_AGENTS_FIXTURES or run from the repo)");
  std::error_code ec;
  fs::directory_iterator dirs(*fixtures, ec);
  if (ec) return fmt::format("control failed (fixtures not readable at {}: {})", fixtures->string(), ec.message());
  std::size_t counted = 0;
  for (; dirs != fs::directory_iterator(); dirs.increment(ec)) {
    if (ec) break;
    const std::string expected = text::utf8_lossy(dirs->path().filename().string());
    std::error_code dec;
    fs::directory_iterator files(dirs->path(), dec);
    // An entry that cannot be opened as a directory, such as a plain file beside the fixture
    // directories, is passed over.
    if (dec) continue;
    for (; files != fs::directory_iterator(); files.increment(dec)) {
      if (dec) break;
      const fs::path p = files->path();
      std::error_code fec;
      if (!fs::is_regular_file(p, fec)) continue;
      auto text = script_text(p);
      if (!text) continue;
      // `monitor` is an attribute and not a shape, so these specimens are tested with
      // `attributes`. Specimens under `copy_for_diff` are merely counted, since that shape comes
      // from blob ids and no text rule yields it.
      if (expected == "monitor") {
        if (!attributes(*text).monitor) return fmt::format("control failed ({} lost the monitor attribute)", p.string());
      } else if (expected != "copy_for_diff") {
        auto got = classify(*text);
        // An empty result differs from any name, so a specimen that no rule matches fails as well.
        if (got != expected)
          return fmt::format("control failed ({} classified {}, dir says {})", p.string(),
                             got ? fmt::format("Some(\"{}\")", *got) : std::string("None"), expected);
      }
      ++counted;
    }
  }
  // Without this check an empty or unreadable set of fixtures would pass with nothing tested.
  if (counted == 0) return std::string("control failed (no fixture specimens found)");
  return std::nullopt;
}

// Groups the graph's nodes by origin key, keeping the row order within each group. A graph that
// cannot be read gives an empty map, which the sweep treats like a graph with no such ideas.
std::map<std::string, std::vector<KeyedNode>> keyed_nodes(const fs::path& graph_path) {
  std::map<std::string, std::vector<KeyedNode>> out;
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return out;
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"id", "status", "origin_evidence", "progress_notes", "created_at", "completed_at"};
  auto rows = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
  if (!rows) return out;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto id = row.find("id");
    auto status = row.find("status");
    auto origin = row.find("origin_evidence");
    if (id == row.end() || !id->is_string() || status == row.end() || !status->is_string() || origin == row.end() ||
        !origin->is_string())
      continue;
    const std::string key = origin->get<std::string>();
    // The prefix is 14 characters long, so a bare prefix passes here. It must stay the same as the
    // one `run_sweep` puts in front of the shape when filing.
    if (key.size() < 14 || !key.starts_with("scratch-shape:")) continue;
    KeyedNode n{id->get<std::string>(), status->get<std::string>(), std::nullopt, std::nullopt};
    if (auto c = row.find("completed_at"); c != row.end()) n.completed_at = parse_time(*c);
    // Moves the last activity forward only, so the order of the notes does not matter. It covers
    // the creation and note times; the completion time is kept apart.
    auto widen = [&](const Json& v) {
      if (auto t = parse_time(v); t && (!n.last_activity || *t > *n.last_activity)) n.last_activity = t;
    };
    if (auto c = row.find("created_at"); c != row.end()) widen(*c);
    if (auto notes = row.find("progress_notes"); notes != row.end() && notes->is_array())
      for (const auto& note : *notes)
        if (note.is_object())
          if (auto ts = note.find("ts"); ts != note.end()) widen(*ts);
    out[key].push_back(std::move(n));
  }
  return out;
}

// An open node takes precedence over closed ones, however old it is, and among several the one
// with the latest activity is folded into. With closed nodes alone, the latest close decides
// between staying quiet and filing a new idea that names the old one as its cause.
Filing resolve_filing(const std::vector<KeyedNode>& nodes, WallTime cutoff) {
  const KeyedNode* open = nullptr;
  for (const auto& n : nodes)
    if (n.status != "done" && n.status != "superseded" && (!open || later_or_equal(n.last_activity, open->last_activity)))
      open = &n;
  if (open) return {Filing::Fold{open->id, open->last_activity}};
  if (nodes.empty()) return {Filing::File{}};
  const KeyedNode* latest = nullptr;
  std::optional<WallTime> latest_close;
  for (const auto& n : nodes) {
    // A closed node without a completion time is judged by its last activity instead.
    auto close = n.completed_at ? n.completed_at : n.last_activity;
    if (!latest || later_or_equal(close, latest_close)) {
      latest = &n;
      latest_close = close;
    }
  }
  // An unknown close time suppresses too. With a cutoff of January 1, an idea closed at that very
  // instant still suppresses, while one closed on December 31 lets a new idea be filed.
  if (!latest_close || *latest_close >= cutoff) return {Filing::Suppressed{latest->id}};
  return {Filing::File{latest->id}};
}

std::vector<std::string> run_sweep(const SweepPaths& paths, std::uint64_t threshold, std::uint64_t window_days,
                                   bool dry_run, const events::EventEmitter* emitter, const JivRunner& jiv,
                                   WallTime now) {
  if (auto failed = control_run(paths.fixtures_dir)) return {"insufficient: " + *failed};
  auto cutoff = cutoff_of(now, window_days);
  if (!cutoff) return {fmt::format("insufficient: window of {} days is too large", window_days)};
  // The cast cannot change the value, because `cutoff_of` has already refused day counts that
  // large. The two calls must keep this order.
  auto candidates = walk_jobs(paths.jobs_dir, static_cast<std::int64_t>(window_days), now);
  if (candidates.empty()) return {"insufficient: 0 candidates"};

  // Copies of repository content, by blob id.
  const auto blobs = repo_blob_set(paths.repo_root);
  std::vector<std::string> names;
  for (const auto& c : candidates) names.push_back(c.path.string());
  const auto hashes = blob_hashes(paths.repo_root, names);

  std::vector<Pair> pairs;
  for (const auto& c : candidates) {
    std::string shape;
    bool copy = false;
    // If git failed for either the ids or the repository's set, no file counts as a copy and the
    // scripts are classified by their text.
    if (!hashes.empty())
      if (auto h = hashes.find(c.path.string()); h != hashes.end() && blobs.count(h->second)) copy = true;
    if (copy) {
      // A repository copy below the top level is dropped altogether and not classified by its
      // text.
      if (!c.top_level) continue;
      shape = "copy_for_diff";
    } else {
      auto text = script_text(c.path);
      if (!text) continue;
      auto s = classify(*text);
      if (!s) continue;
      shape = *s;
    }
    // Read again because the copy branch never loaded the text. A file gone by now simply counts
    // as no monitor.
    auto again = script_text(c.path);
    const bool monitor = again && attributes(*again).monitor;
    // There is one pair for each shape and job, kept in the order first met; the job count further
    // down relies on that.
    auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.shape == shape && p.job == c.job; });
    if (pair == pairs.end()) {
      // The fingerprint describes the first file of the pair. Later files add to the counts, times
      // and specimens but leave it unchanged.
      auto third = script_text(c.path);
      pairs.push_back({c.job, {{c.modified, c.path.string()}}, third ? fingerprint(*third) : std::string(), c.modified,
                       c.modified, shape, 1, monitor ? 1u : 0u});
    } else {
      pair->files += 1;
      pair->monitors += monitor ? 1 : 0;
      pair->specimens.emplace_back(c.modified, c.path.string());
      pair->first_seen = std::min(pair->first_seen, c.modified);
      pair->last_seen = std::max(pair->last_seen, c.modified);
    }
  }

  // Observations the journal already holds for the window.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& e : read_journal(paths.events_path)) {
    if (!e.is_object() || e.value("type", Json()) != "scratch_shape_observed") continue;
    auto ts = e.find("ts");
    if (ts == e.end()) continue;
    auto t = parse_time(*ts);
    // Observations before the cutoff are ignored, so a pair that still recurs is journaled afresh
    // once its last entry has left the window.
    if (!t || *t < *cutoff) continue;
    auto data = e.find("data");
    if (data == e.end() || !data->is_object()) continue;
    auto s = data->find("shape");
    auto j = data->find("job_id");
    if (s == data->end() || j == data->end() || !s->is_string() || !j->is_string()) continue;
    seen.insert({s->get<std::string>(), j->get<std::string>()});
  }
  const bool journaling = emitter && !dry_run;
  for (const auto& p : pairs) {
    // Keeps repeated sweeps from journaling the same shape and job again within one window.
    if (seen.count({p.shape, p.job}) || !journaling) continue;
    Json data = Json::object();
    data["shape"] = p.shape;
    data["fingerprint"] = p.fingerprint;
    data["job_id"] = p.job;
    data["path"] = p.specimens.front().second;
    data["lines"] = p.files;
    data["verb_hint"] = remedy(p.shape).verb_hint;
    data["first_seen"] = utc_seconds(p.first_seen);
    data["last_seen"] = utc_seconds(p.last_seen);
    data["monitor"] = p.monitors > 0;
    (void)emitter->emit("scratch_shape_observed", data);
  }

  struct Candidate {
    std::string shape;
    std::uint64_t jobs = 0, files = 0;
    WallTime latest{};
  };
  std::vector<Candidate> shapes;
  for (const auto& p : pairs) {
    auto it = std::find_if(shapes.begin(), shapes.end(), [&](const Candidate& c) { return c.shape == p.shape; });
    if (it == shapes.end()) {
      shapes.push_back({p.shape, 0, 0, p.last_seen});
      it = shapes.end() - 1;
    }
    // Each pair stands for a different job of this shape, so adding one counts distinct jobs, not
    // files. Five scripts in one job still make one.
    it->jobs += 1;
    it->files += p.files;
    it->latest = std::max(it->latest, p.last_seen);
  }
  // A count equal to the threshold stays in. Shapes whose remedy is not fileable go no further
  // than the observation journaled above.
  std::erase_if(shapes, [&](const Candidate& c) { return !remedy(c.shape).fileable || c.jobs < threshold; });
  // Order matters because one sweep files at most one new idea: the shape seen in the most jobs
  // gets the first chance.
  std::stable_sort(shapes.begin(), shapes.end(), [](const Candidate& a, const Candidate& b) {
    // Ties on both counts go by name, so the walk's listing order never decides.
    if (a.jobs != b.jobs) return a.jobs > b.jobs;
    if (a.files != b.files) return a.files > b.files;
    return a.shape < b.shape;
  });
  if (shapes.empty()) return {"ok"};

  const auto nodes = keyed_nodes(paths.graph_path);
  std::vector<std::string> lines;
  bool filed = false;
  for (const auto& c : shapes) {
    const Remedy& row = remedy(c.shape);
    const std::string title = fmt::format("{} recurs: {} jobs wrote it", row.title, c.jobs);
    const std::string key = "scratch-shape:" + c.shape;
    auto found = nodes.find(key);
    const Filing filing = resolve_filing(found == nodes.end() ? std::vector<KeyedNode>{} : found->second, *cutoff);
    if (const auto* s = std::get_if<Filing::Suppressed>(&filing.what)) {
      lines.push_back("suppressed:" + s->id);
    } else if (const auto* f = std::get_if<Filing::File>(&filing.what)) {
      // Comes before the limit of one, so a dry run names each shape that would qualify, possibly
      // more than a real sweep would file.
      if (dry_run) {
        lines.push_back("would-file:" + c.shape);
        continue;
      }
      // After one new idea, further new ones wait for a later sweep, while folds and suppressions
      // still go through.
      if (filed) continue;
      if (row.probe) {
        auto out = jiv(row.probe->args);
        auto re = regex::Regex::compile(row.probe->pattern);
        // A probe that fails to run or whose pattern does not compile proves nothing, and the
        // shape is filed as if unserved. A hit leaves `filed` false, so the next shape may still
        // be filed.
        if (out && re) {
          auto hit = re->search(*out);
          if (hit && *hit) {
            lines.push_back("served:" + c.shape);
            continue;
          }
        }
      }
      std::vector<std::string> args = {"backlog",    "idea", title,         "-p",
                                       "p1",         "--source-kind", "from_observation", "--origin-evidence",
                                       key,          "--separate",    "--difficulty",     row.severity,
                                       "--domain",   "code",          "-d",               details_body(c.shape, c.jobs, c.files, pairs, row.verb_hint)};
      if (f->caused_by) {
        args.push_back("--caused-by");
        args.push_back(*f->caused_by);
      }
      args.push_back("-J");
      auto out = jiv(args);
      // A failed call or an unreadable receipt does not use up the one filing, so the next shape
      // in rank gets its try.
      if (!out) {
        filed = false;
        lines.push_back("insufficient: idea call failed for " + c.shape);
        continue;
      }
      auto id = receipt_node(*out);
      if (!id) {
        filed = false;
        lines.push_back("insufficient: unreadable idea receipt for " + c.shape);
        continue;
      }
      emit_filed(journaling ? emitter : nullptr, c.shape, *id, "filed", c.jobs, c.files, f->caused_by);
      lines.push_back("filed:" + *id);
      filed = true;
    } else {
      const auto& fold = std::get<Filing::Fold>(filing.what);
      if (dry_run) continue;
      // Folds only when a script is newer than the idea's last activity; an equal time is not
      // enough. Otherwise each sweep would add another wave for the same files. An idea with no
      // known activity is always folded into.
      if (fold.last_activity && !(c.latest > *fold.last_activity)) continue;
      auto out = jiv({"backlog", "idea", title, "--wave-of", fold.id, "--difficulty", "low", "-d",
                      details_body(c.shape, c.jobs, c.files, pairs, row.verb_hint), "-J"});
      if (!out) {
        lines.push_back("insufficient: fold failed for " + c.shape);
        continue;
      }
      if (auto id = receipt_node(*out)) {
        emit_filed(journaling ? emitter : nullptr, c.shape, *id, "folded", c.jobs, c.files, std::nullopt);
        lines.push_back("folded:" + *id);
      }
    }
  }
  // Shapes may pass without a line, for instance when a fold has nothing newer to add, and the
  // caller still gets an answer.
  if (lines.empty()) lines.push_back("ok");
  return lines;
}

}  // namespace jiv::scratch
