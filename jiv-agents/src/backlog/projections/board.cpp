/*
 * Builds a three-part summary of the graph: what was just finished, what is in progress and what
 * is on deck. run_board parses the words, loads the rows and the live claims, and passes them to
 * compute_board, which derives its lookups once through Board and returns a JSON document.
 * emit_board prints that document as JSON or text. When the rows cannot be read, the same document
 * shape is printed with the reason in each section, so a reader of the output handles one form.
 * Board keeps references into the rows it was given, so those rows must outlive it.
 */
#include "backlog/projections/board.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backlog/migrations/migrations.h"
#include "backlog/projections/internal/lines.h"
#include "backlog/projections/projections.h"
#include "backlog/ready/select.h"
#include "backlog/render/render.h"
#include "backlog/triage/scoping.h"
#include "base/text/text.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_settings.h"
#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "pr_status/door/cache_rows.h"

namespace jiv::backlog::projections {

namespace fs = std::filesystem;
using backlog_ready::IdSet;
using backlog_ready::truthy_at;

namespace {

// The most rows a section lists; the rest are counted in its `more` field.
constexpr std::size_t kSectionLimit = 5;
// 24 hours: 24 * 60 * 60 * 1000 milliseconds.
constexpr std::int64_t kRecentWindowMs = 86'400'000;
constexpr std::size_t kTitleWords = 12;

std::int64_t clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Null stands for both a missing key and a value that is not text. The pointer aims into `row`.
const std::string* string_at(const Json& row, std::string_view key) {
  const Json* v = backlog_ready::row_member(row, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Empty when the stamp is missing, not text or cannot be parsed. compute_board still treats a row
// with such a stamp as done, but sorts it after the dated ones.
std::optional<std::int64_t> completion_ms(const Json& row) {
  const std::string* at = string_at(row, "completed_at");
  return at ? backlog_ready::parse_iso_str(*at) : std::nullopt;
}

// A stored stamp may lie far enough away to overflow the difference, which is undefined for signed
// integers. Overflow with a negative `b` can only be upward, so it gives the maximum; otherwise it
// gives the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

// The comparison keeps the unsigned subtraction from wrapping: 7 rows give 2, 3 rows give 0.
std::uint64_t overflow(std::size_t n) { return n > kSectionLimit ? n - kSectionLimit : 0; }

const char* const kBoardUsage =
    "Usage: jiv backlog board [--project P] [--json]\n"
    "\n"
    "  Just finished / In progress / On deck - the board in one glance.\n"
    "  Reads only the graph and the on-disk pr-status cache, never GitHub.\n";

}  // namespace

// Later steps take the results of earlier ones, so the order matters: the index comes first, then
// child progress, then the sets and priorities built on both.
Board::Board(const std::vector<Json>& rows, const IdSet& claimed, std::optional<std::int64_t> now)
    : rows_by_id(backlog_ready::index_rows(rows)) {
  epics_with_child_progress = backlog_ready::epics_with_child_progress(rows_by_id);
  in_progress_epic_ids = backlog_ready::in_progress_epic_ids(rows, rows_by_id, epics_with_child_progress, {});
  // One set ignores claims and decides columns and sections; this one includes them and feeds the
  // sort key. With no claims they are equal, and copying saves a second pass.
  claimed_in_progress_epic_ids =
      claimed.empty() ? in_progress_epic_ids
                      : backlog_ready::in_progress_epic_ids(rows, rows_by_id, epics_with_child_progress, claimed);
  effective_priority = backlog_ready::make_effective_priority(rows_by_id, epics_with_child_progress);
  dependents_fanout = backlog_ready::dependents_fanout(rows);
  orphan_ids = backlog_ready::orphan_ids(rows, rows_by_id);
  // A caller may pass a fixed time, which makes the order repeatable.
  now_ms = now ? *now : clock_ms();
}

void Board::sort(std::vector<const Json*>& rows) const { sort_first(rows, rows.size()); }

// Puts the first `limit` rows in order and keeps all the others after them in no promised order,
// so callers must not rely on positions beyond the limit. Positions are sorted instead of keys,
// which leaves the keys in place.
void Board::sort_first(std::vector<const Json*>& rows, std::size_t limit) const {
  if (rows.size() < 2) return;
  struct Key {
    bool unscoped;
    std::string project;
    backlog_ready::SortKey selection;
  };
  // A selection key costs several map lookups: each is computed once.
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (const Json* r : rows) {
    std::string project = project_key(*r);
    // Worked out before `project` is moved into the key. The flag puts these rows after the named
    // projects; as plain text, "(" would sort ahead of letters and digits.
    const bool unscoped = project == "(unscoped)";
    keys.push_back({unscoped, std::move(project),
                    backlog_ready::selection_sort_key(*r, rows_by_id, epics_with_child_progress, dependents_fanout,
                                                      effective_priority, orphan_ids, claimed_in_progress_epic_ids,
                                                      now_ms)});
  }
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  // Equal keys keep their input order: the position decides last.
  auto before = [&](std::size_t a, std::size_t b) {
    const Key& x = keys[a];
    const Key& y = keys[b];
    if (x.unscoped != y.unscoped) return !x.unscoped;
    if (x.project != y.project) return x.project < y.project;
    // Asking in both directions separates "greater" from "equal", and equal keys go on to the
    // position test.
    if (backlog_ready::key_less(x.selection, y.selection)) return true;
    if (backlog_ready::key_less(y.selection, x.selection)) return false;
    return a < b;
  };
  if (limit < order.size())
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(), before);
  else
    std::sort(order.begin(), order.end(), before);
  std::vector<const Json*> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(rows[i]);
  rows = std::move(sorted);
}

// Uses the epic set without claims. An empty result means the row has no column, and compute_board
// then leaves it off the deck.
std::optional<std::string> Board::column(const Json& row) const {
  return kanban_column(row, in_progress_epic_ids, effective_priority, rows_by_id, epics_with_child_progress);
}

// All four keys are present each time. `unknown` says the section could not be worked out, which
// is different from an empty `rows`.
Json section(Json rows, std::uint64_t more, std::optional<std::string_view> note, std::optional<std::string> unknown) {
  Json out = Json::object();
  out["rows"] = std::move(rows);
  out["more"] = more;
  out["note"] = note ? Json(std::string(*note)) : Json(nullptr);
  out["unknown"] = unknown ? Json(std::move(*unknown)) : Json(nullptr);
  return out;
}

// Accepts a row that is not an object and shows it as "?" and "(untitled)". The id is copied with
// whatever JSON type it has.
Json board_row(const Json& row, std::string fact) {
  Json out = Json::object();
  auto id = row.is_object() ? row.find("id") : row.end();
  out["id"] = row.is_object() && id != row.end() ? *id : Json("?");
  std::string title;
  if (const std::string* t = row.is_object() ? string_at(row, "title") : nullptr) title = *t;
  // A newline in a title would break the one-line-per-row text output.
  std::replace(title.begin(), title.end(), '\n', ' ');
  std::string shown(text::trim(title, text::Blanks::Unicode));
  if (shown.empty()) shown = "(untitled)";
  const auto words = text::unicode_words(shown);
  // A title of up to 12 words keeps its own spacing; a longer one is rebuilt from its first 12,
  // joined by single spaces and closed with an ellipsis.
  if (words.size() > kTitleWords) {
    std::string cut;
    for (std::size_t i = 0; i < kTitleWords; ++i) {
      if (i) cut += ' ';
      cut += words[i];
    }
    shown = cut + "\u2026";
  }
  out["title"] = std::move(shown);
  out["fact"] = std::move(fact);
  return out;
}

std::string format_age(double seconds) {
  // Up to a minute in the future is accepted, as clocks may differ slightly: -30 goes on and ends
  // as "1m ago".
  if (seconds < -60) return "unknown age";
  std::int64_t n = 0;
  // Casting NaN or a value outside the 64-bit range to an integer is undefined, so those cases are
  // settled before the cast.
  if (std::isnan(seconds))
    n = 0;
  else if (seconds >= 9.2233720368547758e18)
    n = std::numeric_limits<std::int64_t>::max();
  else if (seconds <= -9.2233720368547758e18)
    n = std::numeric_limits<std::int64_t>::min();
  else
    n = static_cast<std::int64_t>(std::trunc(seconds));
  const std::int64_t s = n > 0 ? n : 0;
  // Units are cut, not rounded, and minutes start at 1: 20 seconds give "1m ago", 3599 give "59m
  // ago", 3600 give "1h ago" and 90000 give "1d ago".
  if (n < 3600) return std::to_string(std::max<std::int64_t>(s / 60, 1)) + "m ago";
  if (n < 86400) return std::to_string(s / 3600) + "h ago";
  return std::to_string(s / 86400) + "d ago";
}

std::optional<std::string> slug_key_from_pr_url(std::string_view url) {
  // The leftmost match of "/([^/]+)/([^/]+)/pull/\d+": from a given slash the
  // two segments can end only at the next two slashes.
  for (std::size_t i = url.find('/'); i != std::string_view::npos; i = url.find('/', i + 1)) {
    // If fewer than two slashes follow this one, no later start can match either, so the search
    // ends at once.
    const std::size_t a = url.find('/', i + 1);
    if (a == std::string_view::npos) return std::nullopt;
    const std::size_t b = url.find('/', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    if (a == i + 1 || b == a + 1) continue;
    const std::string_view rest = url.substr(b);
    // The length test comes first, so that index 6, the first digit, exists.
    if (rest.size() > 6 && rest.substr(0, 6) == "/pull/" && rest[6] >= '0' && rest[6] <= '9')
      return std::string(url.substr(i + 1, a - i - 1)) + "--" + std::string(url.substr(a + 1, b - a - 1));
  }
  return std::nullopt;
}

namespace {

// Accepts the forms a cached stamp may take: a number, a boolean as 1 or 0, or text that is a
// number from end to end. "12x" is rejected because strtod stops before the end.
std::optional<double> ts_seconds(const Json& ts) {
  if (ts.is_boolean()) return ts.get<bool>() ? 1.0 : 0.0;
  if (ts.is_number()) return ts.get<double>();
  if (!ts.is_string()) return std::nullopt;
  const std::string t(text::trim(ts.get_ref<const std::string&>(), text::Blanks::Unicode));
  // Needed because strtod on an empty text stops at its start, which is also its end, and the test
  // below would accept it as 0.
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

// A cached verdict needs a cache directory, a PR URL that yields a key and a stored row. If one is
// absent, the fact says the state is unknown instead of failing.
std::string in_progress_fact(const Json& row, std::int64_t now_ms, const std::optional<fs::path>& cache_dir) {
  if (!truthy_at(row, "pr_number")) return "no PR yet";
  const std::string pr = py_str(*backlog_ready::row_member(row, "pr_number"));
  const std::string* url = string_at(row, "pr_url");
  const auto key = slug_key_from_pr_url(url ? std::string_view(*url) : std::string_view());
  if (cache_dir && key)
    if (auto cached = pr_status::cache::newest_row(*cache_dir, *key, pr)) {
      // Stays "unknown" unless the row's `output` object holds a truthy verdict, so an incomplete
      // cache entry still gives a readable fact.
      std::string verdict = "unknown";
      if (cached->is_object())
        if (auto out = cached->find("output"); out != cached->end() && out->is_object())
          if (auto v = out->find("verdict"); v != out->end() && backlog_ready::truthy(&*v)) verdict = py_str(*v);
      // The age stays unknown when the stamp is missing, unreadable, infinite or 0. `now_ms` is
      // divided by 1000 because the stamp is in seconds.
      std::string age = "unknown age";
      if (cached->is_object())
        if (auto ts = cached->find("ts"); ts != cached->end())
          if (auto t = ts_seconds(*ts); t && std::isfinite(*t) && *t != 0)
            age = format_age(static_cast<double>(now_ms) / 1000.0 - *t);
      return "PR " + pr + " checks " + verdict + " (as of " + age + ")";
    }
  return "PR " + pr + " unknown (no cached row)";
}

// Failed claims do not stop the work: their error text ends up in the in-progress section and the
// other two are still filled. Rows that are not objects are dropped.
Json compute_board(const std::vector<Json>& rows, const std::optional<std::string>& project, const ClaimState& claims,
                   const std::optional<fs::path>& cache_dir, std::optional<std::int64_t> now) {
  const std::int64_t now_ms = now ? *now : clock_ms();
  // The blockers of on-deck rows are looked up across every project.
  // Copies only when a project narrows the rows; the whole graph is read as it is.
  std::vector<Json> narrowed;
  bool all_objects = true;
  for (const Json& r : rows) all_objects = all_objects && r.is_object();
  if (project || !all_objects)
    for (const Json& r : rows)
      if (r.is_object() && (!project || project_key(r) == *project)) narrowed.push_back(r);
  // The sections below keep pointers into this vector, so neither candidate may change from here
  // on.
  const std::vector<Json>& scoped = project || !all_objects ? narrowed : rows;

  std::optional<std::string> claim_note;
  IdSet claimed;
  if (claims)
    claimed = *claims;
  else
    claim_note = "live claim state unavailable (" + claims.error() + ")";
  const Board board(scoped, claimed, now);
  // When nothing was narrowed, the board's own index already covers the whole graph and is reused.
  // `lookup` may refer to `by_id`, so both must live to the end of the function.
  const backlog_ready::RowRefs by_id = &scoped == &rows ? backlog_ready::RowRefs() : backlog_ready::index_rows(rows);
  const backlog_ready::RowRefs& lookup = &scoped == &rows ? board.rows_by_id : by_id;

  Json doc = Json::object();
  {
    std::vector<std::pair<const Json*, std::optional<std::int64_t>>> done;
    for (const Json& r : scoped)
      if (truthy_at(r, "completed_at")) done.emplace_back(&r, completion_ms(r));
    // Dated rows come first, newest on top. Two undated rows compare as equal, and the stable sort
    // keeps their input order.
    std::stable_sort(done.begin(), done.end(), [](const auto& a, const auto& b) {
      if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
      return a.second && *a.second > *b.second;
    });
    std::vector<std::pair<const Json*, std::optional<std::int64_t>>> list;
    // A stamp in the future gives a negative difference and so counts as recent.
    for (const auto& d : done)
      if (d.second && saturating_sub(now_ms, *d.second) <= kRecentWindowMs) list.push_back(d);
    std::optional<std::string_view> note;
    if (list.empty()) {
      // With nothing finished in the last day, the newest few are shown under a note. This list
      // never exceeds the section limit, so `more` is 0; if nothing was ever finished there is no
      // note either.
      list.assign(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(std::min(done.size(), kSectionLimit)));
      if (!done.empty()) note = kFallbackNote;
    }
    Json shown = Json::array();
    for (std::size_t i = 0; i < list.size() && i < kSectionLimit; ++i) {
      const Json& r = *list[i].first;
      // The difference is in milliseconds and format_age wants seconds: 7200000 becomes 7200,
      // shown as "2h ago".
      const std::string age =
          list[i].second ? format_age(static_cast<double>(saturating_sub(now_ms, *list[i].second)) / 1000.0)
                         : "unknown age";
      std::string fact = truthy_at(r, "pr_number")
                             ? "PR " + py_str(*backlog_ready::row_member(r, "pr_number")) + " merged " + age
                             : "merged " + age;
      shown.push_back(board_row(r, std::move(fact)));
    }
    doc["just_finished"] = section(std::move(shown), overflow(list.size()), note, std::nullopt);
  }

  // Holds the ids of all rows in progress, not just the ones listed, so a row that did not fit
  // does not turn up on deck.
  IdSet in_progress;
  // Without claims a list could leave out claimed rows, so the section gives the reason in place
  // of a partial answer. The id set then stays empty.
  if (claim_note) {
    doc["in_progress"] = section(Json::array(), 0, std::nullopt, claim_note);
  } else {
    std::vector<const Json*> candidates;
    for (const Json& r : scoped) {
      const std::string* id = string_at(r, "id");
      if (!id || truthy_at(r, "completed_at")) continue;
      const std::string* status = string_at(r, "status");
      // A live claim, the stored status or an epic counted as in progress is each enough.
      if (claimed.count(*id) || (status && *status == "in_progress") || board.in_progress_epic_ids.count(*id))
        candidates.push_back(&r);
    }
    board.sort(candidates);
    Json shown = Json::array();
    for (const Json* r : candidates) {
      in_progress.insert(*string_at(*r, "id"));
      if (shown.size() < kSectionLimit) shown.push_back(board_row(*r, in_progress_fact(*r, now_ms, cache_dir)));
    }
    doc["in_progress"] = section(std::move(shown), overflow(candidates.size()), std::nullopt, std::nullopt);
  }

  {
    // The test of a row does not depend on its place, so the rows are kept
    // first and only the kept ones are ordered.
    std::vector<const Json*> kept;
    for (const Json& r : scoped) {
      const std::string* id = string_at(r, "id");
      if (!id || in_progress.count(*id) || board.in_progress_epic_ids.count(*id)) continue;
      // Matters when claims are unavailable: the id set is empty then, and this test alone keeps
      // rows with this status off the deck.
      if (const std::string* status = string_at(r, "status"); status && *status == "in_progress") continue;
      const auto column = board.column(r);
      if (!column || *column == "Done") continue;
      kept.push_back(&r);
    }
    // Only the rows that will be listed are put in order; `kept` retains its full size for the
    // overflow count.
    board.sort_first(kept, kSectionLimit);
    Json shown = Json::array();
    for (std::size_t i = 0; i < kept.size() && i < kSectionLimit; ++i) {
      const Json* r = kept[i];
      // Stays "ready" unless a listed blocker is found unfinished. Ids that match no row are
      // passed over, and the first open blocker is the one named.
      std::string fact = "ready";
      if (const Json* blockers = backlog_ready::row_member(*r, "blocked_by"); blockers && blockers->is_array())
        for (const Json& b : *blockers) {
          if (!b.is_string()) continue;
          auto hit = lookup.find(b.get_ref<const std::string&>());
          if (hit == lookup.end() || truthy_at(*hit->second, "completed_at")) continue;
          fact = "blocked by " + b.get<std::string>();
          break;
        }
      shown.push_back(board_row(*r, std::move(fact)));
    }
    doc["on_deck"] = section(std::move(shown), overflow(kept.size()), std::nullopt, std::nullopt);
  }
  return doc;
}

// Failures to connect and to query are both reduced to their message, which run_board places in
// the printed document.
Result<std::vector<Json>, std::string> live_rows(const fs::path& graph_path) {
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return Err(conn.error().message());
  auto rows = backlog::query_rows(*conn, backlog::RowQuery{}, backlog::RowReadMode::Strict);
  if (!rows) return Err(rows.error().message());
  return std::move(*rows);
}

Json unreadable_board(const std::string& reason) {
  Json doc = Json::object();
  for (const char* key : {"just_finished", "in_progress", "on_deck"})
    doc[key] = section(Json::array(), 0, std::nullopt, reason);
  return doc;
}

// Each lookup allows for a missing or oddly typed part, so a partial document still prints its
// three headings.
void emit_board(const Json& board, bool json) {
  std::string out;
  if (json) {
    render::write_json(board, false, 0, out);
    out += '\n';
  } else {
    static const std::pair<const char*, const char*> kSections[] = {
        {"just_finished", "Just finished"}, {"in_progress", "In progress"}, {"on_deck", "On deck"}};
    for (const auto& [key, title] : kSections) {
      out += title;
      out += '\n';
      const Json* sec = nullptr;
      if (board.is_object())
        if (auto it = board.find(key); it != board.end()) sec = &*it;
      auto member = [&](const char* name) -> const Json* {
        if (!sec || !sec->is_object()) return nullptr;
        auto it = sec->find(name);
        return it == sec->end() ? nullptr : &*it;
      };
      // A section with a reason prints nothing else; adding "(none)" would claim that it is empty.
      if (const Json* unknown = member("unknown"); backlog_ready::truthy(unknown)) {
        out += "  (unknown: " + py_str(*unknown) + ")\n\n";
        continue;
      }
      if (const Json* note = member("note"); backlog_ready::truthy(note)) out += "  (" + py_str(*note) + ")\n";
      const Json* rows = member("rows");
      if (!rows || !rows->is_array() || rows->empty()) {
        out += "  (none)\n";
      } else {
        for (const Json& r : *rows) {
          auto part = [&](const char* name) {
            if (r.is_object())
              if (auto it = r.find(name); it != r.end()) return py_str(*it);
            return std::string();
          };
          out += "  " + part("id") + "  " + part("title") + "   " + part("fact") + "\n";
        }
      }
      if (const Json* more = member("more"); more && more->is_number_integer()) {
        // Signed and unsigned values are read as their own type, since a very large unsigned count
        // read as signed would look negative.
        const bool positive = more->is_number_unsigned() ? more->get<std::uint64_t>() > 0 : more->get<std::int64_t>() > 0;
        if (positive) out += "  ... and " + more->dump() + " more\n";
      }
      out += '\n';
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Returns the exit code 2 so that callers can report and leave in one statement.
int unexpected_argument(std::string_view verb, std::string_view word) {
  std::fprintf(stderr, "jiv backlog %.*s: unexpected argument '%.*s' (see --help)\n", static_cast<int>(verb.size()),
               verb.data(), static_cast<int>(word.size()), word.data());
  return 2;
}

int run_board(const std::vector<std::string>& args) {
  if (internal::help_asked(args)) {
    std::fputs(kBoardUsage, stdout);
    return 0;
  }
  bool json = false;
  std::optional<std::string> project;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-J" || a == "--json") {
      json = true;
    } else if (a == "--project") {
      // The value must exist before the index moves on to it.
      if (i + 1 >= args.size()) return unexpected_argument("board", a);
      project = args[++i];
    } else if (a.size() >= 10 && a.compare(0, 10, "--project=") == 0) {
      // Skips the 10 characters of "--project=".
      project = a.substr(10);
    } else {
      return unexpected_argument("board", a);
    }
  }
  const std::string backend = migrations::active_backend_name();
  if (backend != "graph") {
    // The document is printed even on failure, so JSON readers get the usual three sections
    // alongside exit code 1.
    emit_board(unreadable_board("board is unavailable under the " + backend + " tracker backend"), json);
    return 1;
  }
  auto rows = live_rows(settings::graph_path());
  if (!rows) {
    emit_board(unreadable_board("graph unreadable (" + rows.error() + ")"), json);
    return 1;
  }
  // A project named on the command line wins; detection runs only without one.
  if (!project) project = triage::detect_project(*rows);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // If the working directory cannot be read, an empty path is passed on and the board is still
  // shown.
  if (ec) cwd.clear();
  const auto cache_dir = agents_config::pr_status_cache_dir(cwd);
  ClaimState claim_state = IdSet{};
  if (auto listed = claims::list("node:", std::nullopt, false)) {
    IdSet ids;
    // Drops the five characters of the prefix, leaving the id that rows carry: "node:ab-0001"
    // becomes "ab-0001".
    for (const auto& rec : *listed)
      if (rec.key.compare(0, 5, "node:") == 0) ids.insert(rec.key.substr(5));
    claim_state = std::move(ids);
  } else {
    // Not fatal: compute_board reports this in one section, and the exit code is still 0.
    claim_state = Err(listed.error());
  }
  emit_board(compute_board(*rows, project, claim_state, cache_dir), json);
  return 0;
}

}  // namespace jiv::backlog::projections
