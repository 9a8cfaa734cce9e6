/*
 * Reads event journals, sorts their rows by time and counts why agent sessions stalled, one cause
 * at most for each row. Control runs from run_stalls through read_rows, sort_rows and fold_rows,
 * and the result leaves through print_table or table_json. The order matters: the fold matches a
 * termination to an earlier loop_check of its session by list position, so it needs sorted rows.
 * Row::from_event and internal::day_of also serve the line readers that read_rows calls through
 * internal::read_line.
 */
#include "feed/stalls/stalls.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <unordered_set>

#include <fmt/format.h>

#include "base/std_streams/std_streams.h"
#include "client/verbs/py_text.h"
#include "base/text/text.h"
#include "evals/evals_macro/values.h"
#include "feed/stalls/internal/line_event.h"
#include "journal/event_store/journal_text.h"

namespace jiv::stalls {

namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;

// The pointer looks into `obj` and lasts no longer than it does. A value that is no object is
// treated like an absent key, so callers may pass a null `data` without a check.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> str_of(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// The envelope's field, or the data's when the envelope has none; a present
// envelope field of another kind is not replaced.
std::optional<std::string> envelope_or_data(const Json& event, const Json& data, std::string_view key) {
  if (const Json* v = member(event, key)) {
    if (v->is_string()) return v->get<std::string>();
    return std::nullopt;
  }
  return str_of(data, key);
}

// Floors instead of cutting toward zero, so times before 1970 also round to the earlier
// millisecond: -0.5 ms becomes -1, not 0.
std::int64_t to_ms(time_text::Clock::time_point t) {
  return chr::floor<chr::milliseconds>(t.time_since_epoch()).count();
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// `cause` must be a key of Folded::causes, since fold_rows looks it up with at(), which adds no
// missing entry.
struct Classified {
  std::string cause;
  std::optional<std::string> detail;
  // True when the red check was taken from a loop_check row of the same session, not from the
  // termination itself.
  bool joined = false;
};

using LoopIndex = std::map<std::string, std::vector<std::pair<std::optional<time_text::Clock::time_point>, std::string>>>;

// Gives no value for a row that is no stall. `counted_noprogress` is reset on entry and set for a
// NoProgress termination whichever cause it ends in, so the caller can keep a total apart from the
// causes.
std::optional<Classified> classify(const Row& row, const LoopIndex& index, bool& counted_noprogress) {
  counted_noprogress = false;
  if (!row.type) return std::nullopt;
  const std::string& type = *row.type;
  if (type == "termination") {
    if (row.fields[kReason] != std::optional<std::string>("NoProgress")) return std::nullopt;
    counted_noprogress = true;
    // The termination's own `ci` settles the matter even when it is not red: with "SUCCESS" there
    // the row is noprogress_other and the loop_check index is not consulted.
    if (const auto& ci = row.fields[kCi]) {
      if (auto red = red_ci(*ci, row.fields[kRedCheck])) return Classified{"noprogress_ci_red", red};
      return Classified{"noprogress_other", std::nullopt};
    }
    if (!row.session) return Classified{"noprogress_other", std::nullopt};
    auto it = index.find(*row.session);
    if (it == index.end() || it->second.empty()) return Classified{"noprogress_other", std::nullopt};
    // Each match overwrites the one before, so the last fitting check in sorted order wins. With
    // checks at 10:00 and 10:05, a termination at 10:03 takes the one from 10:00. A check without
    // a time fits too.
    const std::string* candidate = nullptr;
    if (row.at) {
      for (const auto& [at, ci] : it->second)
        if (!at || *at <= *row.at) candidate = &ci;
    } else {
      // A termination without a time cannot be compared, so it takes the session's last listed
      // check; the list was tested for emptiness above.
      candidate = &it->second.back().second;
    }
    // The index keeps only the `ci` text, so there is no red_check to pass, and a bare "FAILURE"
    // gets the detail "unknown".
    if (candidate)
      if (auto red = red_ci(*candidate, std::nullopt)) return Classified{"noprogress_ci_red", red, true};
    return Classified{"noprogress_other", std::nullopt};
  }
  if (type == "sandbox_denial") {
    const std::string harness = row.fields[kHarness].value_or("unknown");
    const std::string cls = row.fields[kClass].value_or("");
    // A row without a harness became "unknown" above and so lands in unattributed; with no class
    // either, its detail reads "unknown:".
    const char* cause = harness == "claude" ? "claude_classifier" : harness == "codex" ? "codex_sandbox" : "unattributed";
    return Classified{cause, harness + ":" + cls};
  }
  if (type == "loop_check_gh_error") {
    const auto& outcome = row.fields[kOutcome];
    const std::string tail = row.fields[kStderrTail].value_or("");
    // The order of these tests decides rows that fit several: a tail with both "gh budget:" and
    // "rate limit" counts as a budget refusal.
    if (outcome == std::optional<std::string>("budget_refused") || contains(tail, "gh budget:"))
      return Classified{"gh_budget_refusal", std::nullopt};
    // Tested before the timeout, so a row whose outcome is "timeout" but whose tail says "HTTP
    // 429" counts as a secondary limit. The text matches are case-sensitive.
    if (row.fields[kRateLimitClass] == std::optional<std::string>("secondary") ||
        contains(tail, "HTTP 403") || contains(tail, "HTTP 429") || contains(tail, "secondary rate limit") ||
        contains(tail, "rate limit"))
      return Classified{"gh_secondary_limit", std::nullopt};
    if (outcome == std::optional<std::string>("timeout"))
      return Classified{"gh_timeout", row.fields[kWaitedOn].value_or("unknown")};
    return Classified{"unattributed", std::nullopt};
  }
  if (type == "loop_check_graphql_standdown") return Classified{"graphql_standdown", std::nullopt};
  return std::nullopt;
}

void usage_error(std::ostream& err, const std::string& first_line) {
  err << first_line << "\n" << "usage: " << kUsage << "\n";
}

}  // namespace

// Floors to the day, so 2024-04-30T23:59:59.999Z is still 2024-04-30, and a time before 1970 falls
// on its own date, not the next.
std::string internal::day_of(time_text::Clock::time_point t) {
  const chr::year_month_day ymd{chr::floor<chr::days>(t)};
  const int year = static_cast<int>(ymd.year());
  // Every row has a day: the four-digit years (all the clock holds) are written
  // without the formatter.
  if (year >= 0 && year <= 9999) {
    // Each digit is cut out by division: 2024 gives 2024/1000 = 2, 2024/100%10 = 0, 2024/10%10 = 2
    // and 2024%10 = 4.
    const auto month = static_cast<unsigned>(ymd.month());
    const auto day = static_cast<unsigned>(ymd.day());
    const char text[10] = {static_cast<char>('0' + year / 1000), static_cast<char>('0' + year / 100 % 10),
                           static_cast<char>('0' + year / 10 % 10), static_cast<char>('0' + year % 10), '-',
                           static_cast<char>('0' + month / 10), static_cast<char>('0' + month % 10), '-',
                           static_cast<char>('0' + day / 10), static_cast<char>('0' + day % 10)};
    // The array has no closing zero byte, so the length must be passed.
    return std::string(text, sizeof text);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Must agree field by field with internal::read_plain, because read_line may take either road for
// a line. A change to a key, its fallback or its precedence belongs in both.
Row Row::from_event(const Json& event) {
  Row row;
  // Stands in for a `data` that is absent or no object. Being a const Json like the other arm of
  // the conditional below, it lets `data` bind as a reference without copying the tree.
  static const Json kNone = nullptr;
  const Json* data_member = member(event, "data");
  const Json& data = data_member && data_member->is_object() ? *data_member : kNone;
  for (std::size_t k = 0; k < kDataKeys.size(); ++k) row.fields[k] = str_of(data, kDataKeys[k]);
  const Json* when = member(event, "ts");
  // Only an absent or null `ts` gives way to `timestamp`. With "ts":5 the row stays without a
  // time, even beside a readable `timestamp`.
  if (!when || when->is_null()) when = member(event, "timestamp");
  if (when && when->is_string()) {
    if (auto t = client_verbs::parse_iso8601(when->get_ref<const std::string&>())) {
      row.at = *t;
      row.day = internal::day_of(*t);
    }
  }
  row.type = str_of(event, "type");
  // For the session the data's field wins over the envelope's, the reverse of the node lookup
  // below.
  row.session = str_of(data, "session_id");
  if (!row.session) row.session = str_of(event, "session_id");
  row.node = envelope_or_data(event, data, "node_id");
  if (!row.node) row.node = envelope_or_data(event, data, "graph_node_id");
  // Last resort: a data key such as "node:n-9" yields "n-9", while "pr:12" leaves the row without
  // a node.
  if (!row.node)
    if (auto key = str_of(data, "key"); key && key->starts_with("node:")) row.node = key->substr(5);
  return row;
}

// Gives each name in kCauses an entry, so a cause that no row hit can still be looked up and shown
// with zero counts.
std::map<std::string, CauseRow> empty_table() {
  std::map<std::string, CauseRow> table;
  for (auto c : kCauses) table.emplace(std::string(c), CauseRow{});
  return table;
}

// Puts dated rows first in ascending time and undated ones last. Rows that compare equal keep the
// order they were read in.
void sort_rows(std::vector<Row>& rows) {
  const auto before = [](const Row& x, const Row& y) {
    if (x.at.has_value() != y.at.has_value()) return x.at.has_value();
    // Two undated rows compare false both ways, that is as equal, which the sort needs for a
    // consistent order.
    return x.at && *x.at < *y.at;
  };
  // A store answers in append order, mostly the order of time already.
  if (std::is_sorted(rows.begin(), rows.end(), before)) return;
  // The order is found over indices, so each row moves once.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // For times 30, 10, 20 the indices become 1, 2, 0. Stability is what keeps equal rows in reading
  // order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(rows[a], rows[b]); });
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// Returns the name of the failed check, or nothing when `ci` is not red. "FAILURE:e2e" gives
// "e2e"; a bare "FAILURE" gives `red_check`, or "unknown" without one. The prefix with the colon
// must be tested first, since the shorter one matches it too.
std::optional<std::string> red_ci(std::string_view ci, const std::optional<std::string>& red_check) {
  if (ci.starts_with("FAILURE:")) return std::string(ci.substr(8));
  if (ci.starts_with("FAILURE")) return red_check.value_or("unknown");
  return std::nullopt;
}

event_store::EventQuery window_query(std::int64_t since_ms, std::int64_t until_ms) {
  event_store::EventQuery q;
  for (auto t : kStallTypes) q.types.emplace_back(t);
  q.since_ms = since_ms;
  q.until_ms = until_ms;
  return q;
}

// Merges the journals and keeps the first copy of an event that occurs more than once, within a
// journal or across them. A journal that cannot be read adds one to `skipped`, as a malformed line
// does, and the others are still read.
ReadOut read_rows(const std::vector<fs::path>& journals, std::int64_t since_ms, std::int64_t until_ms) {
  ReadOut out;
  // The canonical texts of the kept events, copied into blocks that never
  // move, so the set can hold views of them.
  std::vector<std::unique_ptr<char[]>> blocks;
  char* next = nullptr;
  std::size_t left = 0;
  const auto keep = [&](std::string_view text) {
    // A text that does not fit starts a new block and leaves the rest of the old one unused.
    // Blocks hold 1 MiB, or the text's size if larger: a 300-byte text with 200 bytes left opens a
    // block of 1,048,576 and leaves 1,048,276.
    if (text.size() > left) {
      left = std::max<std::size_t>(1u << 20, text.size());
      blocks.push_back(std::make_unique_for_overwrite<char[]>(left));
      next = blocks.back().get();
    }
    std::copy(text.begin(), text.end(), next);
    const std::string_view kept(next, text.size());
    next += text.size();
    left -= text.size();
    return kept;
  };
  std::unordered_set<std::string_view> seen;
  const auto query = window_query(since_ms, until_ms);
  json_text::PlainDoc doc;
  std::string canonical;
  for (const auto& journal : journals) {
    auto text = event_store::journal_text_checked(journal, query);
    if (!text) {
      ++out.skipped;
      continue;
    }
    // Lines end at a byte no UTF-8 sequence holds: when the text is UTF-8, so
    // is each line, and the one-pass reader need not check each again.
    const bool known_utf8 = text::valid_utf8(*text);
    // One more than the newlines, for a last line that has none. This bounds the rows this journal
    // can add, so the vector does not grow inside the loop.
    const auto lines = static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) + 1;
    seen.reserve(seen.size() + lines);
    out.rows.reserve(out.rows.size() + lines);
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // A final newline leaves `rest` empty and ends the loop, with no extra empty line. A blank
      // line in the middle is still read, is no object, and counts as skipped.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The row is read in its place, and given back when it is not kept.
      Row& row = out.rows.emplace_back();
      if (!internal::read_line(line, doc, known_utf8, canonical, row)) {
        out.rows.pop_back();
        ++out.skipped;
        continue;
      }
      // A repeated event is dropped without adding to `skipped`, which counts only what could not
      // be read.
      if (seen.contains(canonical)) {
        out.rows.pop_back();
        continue;
      }
      // The set must view the kept copy, since `canonical` is overwritten by the next line.
      seen.insert(keep(canonical));
    }
  }
  return out;
}

// Expects rows in sort_rows order. The checks are indexed in a pass of their own so that a
// termination also finds one listed after it, as happens with equal times or when the termination
// has no time.
Folded fold_rows(const std::vector<Row>& sorted) {
  Folded f;
  LoopIndex index;
  for (const auto& row : sorted) {
    if (row.type != std::optional<std::string>("loop_check") || !row.session) continue;
    if (const auto& ci = row.fields[kCi]) index[*row.session].emplace_back(row.at, *ci);
  }
  for (const auto& row : sorted) {
    bool noprogress = false;
    auto c = classify(row, index, noprogress);
    if (noprogress) ++f.noprogress_total;
    if (!c) continue;
    if (c->joined) ++f.joined;
    CauseRow& agg = f.causes.at(c->cause);
    ++agg.rows;
    if (row.session) agg.sessions.insert(*row.session);
    if (row.node) agg.nodes.insert(*row.node);
    if (row.day) {
      // Days are "YYYY-MM-DD" text, so comparing the strings compares the dates.
      if (!agg.first || *agg.first > *row.day) agg.first = row.day;
      if (!agg.last || *agg.last < *row.day) agg.last = row.day;
    }
    if (c->detail) ++agg.detail[*c->detail];
  }
  return f;
}

std::string detail_text(const CauseRow& c) {
  std::string out;
  for (const auto& [k, n] : c.detail) out += fmt::format("{}{}={}", out.empty() ? "" : ",", k, n);
  return out;
}

// Lists the nodes in full, where print_table shows two at most, and writes a missing day as null.
Json cause_json(std::string_view cause, const CauseRow& c) {
  Json o = Json::object();
  o["cause"] = cause;
  o["rows"] = c.rows;
  o["sessions"] = c.sessions.size();
  o["first_day"] = c.first ? Json(*c.first) : Json(nullptr);
  o["last_day"] = c.last ? Json(*c.last) : Json(nullptr);
  o["nodes"] = Json::array();
  for (const auto& n : c.nodes) o["nodes"].push_back(n);
  o["detail"] = Json::object();
  for (const auto& [k, n] : c.detail) o["detail"][k] = n;
  return o;
}

std::string print_table(const Folded& f, std::string_view since_text, std::uint64_t skipped) {
  std::string out = fmt::format("stalls: window starts {}; {} journal line(s) skipped\n", since_text, skipped);
  out += "cause                  rows  sessions  first       last        nodes      detail\n";
  for (auto cause : kCauses) {
    const CauseRow& c = f.causes.at(std::string(cause));
    std::string nodes;
    int shown = 0;
    for (const auto& n : c.nodes) {
      // The count is tested before it rises, so two nodes are added and the third ends the loop.
      if (shown++ == 2) break;
      nodes += (nodes.empty() ? "" : ",") + n;
    }
    const std::string detail = detail_text(c);
    // The widths are minimums: a longer node list is not cut but pushes the detail to the right.
    out += fmt::format("{:<22} {:>4}  {:>8}  {:<10}  {:<10}  {:<9}  {}\n", cause, c.rows, c.sessions.size(),
                       c.first.value_or("-"), c.last.value_or("-"), nodes.empty() ? "-" : nodes,
                       detail.empty() ? "-" : detail);
  }
  return out;
}

Json table_json(const Folded& f, std::string_view since_text, std::uint64_t skipped) {
  Json o = Json::object();
  o["since"] = since_text;
  o["malformed_lines"] = skipped;
  o["noprogress"] = Json::object();
  o["noprogress"]["total"] = f.noprogress_total;
  // Includes the joined rows: 5 here with 2 joined means 3 terminations carried their own red
  // `ci`.
  o["noprogress"]["ci_red"] = f.causes.at("noprogress_ci_red").rows;
  o["noprogress"]["joined_from_loop_check"] = f.joined;
  o["causes"] = Json::array();
  for (auto cause : kCauses) o["causes"].push_back(cause_json(cause, f.causes.at(std::string(cause))));
  return o;
}

// Returns 0 on success or help, 2 for a usage error and 1 for a window that cannot be used.
// Arguments are handled left to right, so help or an error ends the run before later ones are
// looked at. Repeated --events add up, while the last --since or --until wins.
int run_stalls(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<fs::path> journals;
  std::string since = "7d";
  std::optional<std::string> until;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Splits at the first '=', so "--events=a=b" names the path "a=b".
    const auto eq = arg.find('=');
    const std::string flag = eq == std::string::npos ? arg : arg.substr(0, eq);
    const std::optional<std::string> inline_value =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(eq + 1));
    // Prefers the text after '='; otherwise it takes the next argument and advances the loop's own
    // `i`, so that argument is not read again as a flag. An empty result means the usage error is
    // already printed.
    auto value = [&](const char* missing) -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      usage_error(err, missing);
      return std::nullopt;
    };
    if (flag == "--events") {
      auto v = value("stalls: --events needs a path");
      if (!v) return 2;
      journals.emplace_back(*v);
    } else if (flag == "--since") {
      auto v = value("stalls: --since needs a value");
      if (!v) return 2;
      since = *v;
    } else if (flag == "--until") {
      auto v = value("stalls: --until needs a value");
      if (!v) return 2;
      until = *v;
    } else if (flag == "--json" || flag == "-J") {
      json = true;
    } else if (flag == "--help" || flag == "-h") {
      out << kUsage << "\n";
      return 0;
    } else {
      usage_error(err, "stalls: unknown flag " + json_text::quote(flag, false));
      return 2;
    }
  }
  if (journals.empty()) {
    usage_error(err, "stalls: at least one --events path is required; the Python surface resolves the journal defaults");
    return 2;
  }
  const auto now = time_text::Clock::now();
  auto start = evals_macro::parse_since(since);
  if (!start) {
    err << "error: " << start.error() << "\n";
    return 1;
  }
  const std::int64_t since_ms = chr::floor<chr::milliseconds>(start->time_since_epoch()).count();
  // An --until that names no time leaves the end at now.
  auto end_at = now;
  if (until)
    if (auto end = client_verbs::parse_iso8601(*until)) end_at = *end;
  // A start equal to the end passes.
  if (end_at < *start) {
    err << "error: --until is before --since\n";
    return 1;
  }
  const std::int64_t until_ms = to_ms(end_at);
  auto read = read_rows(journals, since_ms, until_ms);
  std::vector<Row> rows = std::move(read.rows);
  // Needed even when each journal is in order, because read_rows appends one journal after the
  // other.
  sort_rows(rows);
  const Folded folded = fold_rows(rows);
  // Both forms show `since` as it was given, so the default prints as "7d" and not as a computed
  // time.
  if (json)
    out << json_text::indented_dumps(table_json(folded, since, read.skipped), 2, false) << "\n";
  else
    out << print_table(folded, since, read.skipped);
  return 0;
}

int run_stalls(const std::vector<std::string>& args) {
  return run_stalls(args, std_streams::out(), std_streams::err());
}

}  // namespace jiv::stalls
