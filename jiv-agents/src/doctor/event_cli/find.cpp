// `jiv doctor event find`: the scan of its words, the journals folded in path
// order, their records merged into one answer, and an exit status that claims
// "nothing happened" only where the stores' coverage proves it.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "doctor/event_cli/event_cli.h"
#include "doctor/event_cli/internal/find_parts.h"
#include "journal/event_store/append.h"

namespace jiv::event_cli {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

using internal::kKindKeys;

// Filled word by word by scan, then checked by run_find. The --since value stays text here because
// it is resolved after the scan has ended, so a bad word further along is reported first and a
// later --since replaces an earlier one.
struct FindArgs {
  FindFilter filter;
  bool kinds = false, json = false;
  std::vector<std::string> events;  ///< byte for byte
  std::optional<std::string> since;
};

// Returns 2, so a caller can print the error and hand back the exit status in one statement; scan
// passes the same 2 through its optional.
int usage_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 2;
}

// "+"? digits, within 64 bits, not zero.
std::optional<std::uint64_t> positive_limit(std::string_view s) {
  // One sign at most is dropped. A lone "+" is then empty and refused, and "++5" fails on its
  // second sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // For 18446744073709551615 the last step is 1844674407370955161 * 10 + 5, which just fits; a
    // final digit of 6 would wrap, so the addition reports the overflow and the value is refused.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return v;
}

// Scans the words; an answer other than nothing is the exit status of a usage error.
std::optional<int> scan(std::span<const std::string> words, FindArgs& a) {
  bool have_kind = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A word that is not valid UTF-8 is skipped where a flag or KIND is expected, so it cannot
    // count as a KIND. The value after a flag is consumed further down and does not pass this
    // check.
    if (!text::valid_utf8(w)) continue;
    if (w == "--kinds") {
      a.kinds = true;
    } else if (w == "--json" || w == "-J") {
      a.json = true;
    } else if (w == "--events" || w == "--since" || w == "--limit" || w == "--field" || w == "--session-id" ||
               w == "--session") {
      // A value flag standing as the last word is ignored and ends the scan without an error; what
      // earlier words set stays in force.
      if (i + 1 >= words.size()) break;
      // The next word is taken as the value whatever it looks like, so "--limit -1" reaches the
      // number check instead of being refused as an unknown flag.
      const std::string& raw = words[++i];
      if (w == "--events") {
        // The path keeps its raw bytes, since a lossy conversion could name a different file. The
        // other values are made valid UTF-8 first.
        a.events.push_back(raw);
        continue;
      }
      std::string value = text::utf8_lossy(raw);
      if (w == "--since") {
        a.since = std::move(value);
      } else if (w == "--limit") {
        auto n = positive_limit(value);
        if (!n) return usage_error("error: --limit must be a positive integer");
        a.filter.limit = *n;
      } else if (w == "--field") {
        // Splits at the first "=", so "a=b=c" asks for field "a" with the value "b=c". A value
        // without "=" adds no condition.
        if (auto eq = value.find('='); eq != std::string::npos)
          a.filter.fields.emplace_back(value.substr(0, eq), value.substr(eq + 1));
      } else {
        a.filter.session_id = std::move(value);
      }
    } else if (!w.empty() && w[0] == '-') {
      return usage_error("error: unknown flag " + w);
    } else {
      // A second KIND gets the same message as KIND beside --kinds. That other clash is checked in
      // run_find once the scan is over, because the two may come in either order.
      if (have_kind) return usage_error("error: pass KIND or --kinds, not both");
      have_kind = true;
      a.filter.kind = w;
    }
  }
  return std::nullopt;
}

// Empty text is not digits; rotated relies on this for a name that ends in a dot.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The instant of a --since value, or the usage error's text.
Result<std::int64_t, std::string> resolve_since(std::string_view value, std::int64_t now_ms) {
  const std::string_view t = text::trim(value, text::Blanks::Unicode);
  const std::string prefix = "error: --since must be ISO-8601 or a duration such as 7d: ";
  // A duration is one or more digits and exactly one ASCII letter. Forms such as "7", "1.5h" and
  // "-7d" do not fit and go on to the date parser, whose error text is longer.
  if (t.size() >= 2 && all_digits(t.substr(0, t.size() - 1)) && ascii_letter(t.back())) {
    // The letter is passed on with its case kept, so "7D" is refused as an unknown unit although
    // "7d" is known.
    const auto unit = time_text::unit_seconds(t.back());
    if (!unit) return Err(prefix + json_text::quote(t, false));
    std::int64_t n = 0;
    for (char c : t.substr(0, t.size() - 1))
      if (__builtin_mul_overflow(n, std::int64_t{10}, &n) || __builtin_add_overflow(n, std::int64_t{c - '0'}, &n))
        return Err("error: --since: number too large to fit in a signed 64-bit integer");
    std::int64_t span = 0;
    // The second overflow check covers the conversion to milliseconds: 106751991167d is
    // 9223372036828800000 ms and fits, while one day more passes the largest signed 64-bit value,
    // 9223372036854775807.
    if (__builtin_mul_overflow(n, static_cast<std::int64_t>(*unit) * 1000, &span))
      return Err("error: --since: " + std::string(t) + " is more milliseconds than a signed 64-bit integer holds");
    // now is at least 0 and span at most the largest value, so this cannot wrap.
    return now_ms - span;
  }
  if (auto ms = event_store::parse_rfc3339_ms(t)) return *ms;
  return Err(prefix + json_text::quote(t, false) +
             ": not an RFC 3339 date-time with a UTC offset (such as 2026-12-01T00:00:00Z)");
}

// A path's components for ordering and for telling duplicates apart: a root
// first, then each name, with empty and "." components dropped and ".." before
// any name, as a component-wise path order has it.
struct PathKey {
  // False sorts before true, so absolute paths come ahead of relative ones, and the two kinds are
  // never equal even if they lead to the same file.
  bool relative = true;
  std::vector<std::pair<int, std::string>> parts;
  // Compares the fields in the order they are declared, so moving them would change the journal
  // order. The defaulted comparison also supplies the == that the duplicate check uses.
  auto operator<=>(const PathKey&) const = default;
};

// Works on the text alone, with no look at the disk: "./a", "a" and "a/" share a key, but "x/../a"
// keeps its ".." and stays distinct from "a".
PathKey key_of(const std::string& p) {
  PathKey k;
  k.relative = p.empty() || p[0] != '/';
  std::size_t at = 0;
  // Reaching p.size() is allowed so that a trailing slash yields one last empty component, which
  // is dropped; the next start lies past the end and stops the loop.
  while (at <= p.size()) {
    std::size_t slash = p.find('/', at);
    if (slash == std::string::npos) slash = p.size();
    std::string part = p.substr(at, slash - at);
    if (!part.empty() && part != ".") k.parts.emplace_back(part == ".." ? 0 : 1, std::move(part));
    at = slash + 1;
  }
  return k;
}

// Rotated: the file name's text after its last "." is digits.
bool rotated(const PathKey& k) {
  // An empty path, or one ending in "..", has no file name to test.
  if (k.parts.empty() || k.parts.back().first == 0) return false;
  const std::string name = text::utf8_lossy(k.parts.back().second);
  const auto dot = name.rfind('.');
  return dot != std::string::npos && all_digits(std::string_view(name).substr(dot + 1));
}

// Higher is worse. A text not listed here, "complete" and the empty one included, ranks 0.
int rank_of(const std::string& status) {
  if (status == "unreadable") return 3;
  if (status == "unknown") return 2;
  if (status == "partial") return 1;
  return 0;
}

// Reads a count leniently: a null, a text or a number stored as signed gives 0, so a missing
// member adds nothing to a total.
std::uint64_t u64_of(const Json& v) { return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0; }

// The pointer reaches into the given object, so it is good only while that object stays alive and
// unchanged.
const Json* text_member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &*it : nullptr;
}

std::string text_or(const Json& o, const char* key, const std::string& fallback) {
  const Json* v = text_member(o, key);
  return v ? v->get<std::string>() : fallback;
}

const char* kind_key_name(const Json& envelope) {
  const int k = internal::kind_key_of(envelope);
  return k < 0 ? "unknown" : kKindKeys[k];
}

// One kind's totals over the journals. The slots of by_key run parallel to kKindKeys, and files
// maps a journal's path to its own count.
struct MergedKind {
  std::string name;
  std::uint64_t count = 0, by_key[3] = {0, 0, 0};
  Json files = Json::object();
};

// Writes by length, so a NUL byte inside the text does not cut the line short.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

// Usage errors come in a fixed order: those of the scan, KIND beside --kinds, a bad --since, and
// last a missing --events. No journal is folded until these checks have passed.
int run_find(std::span<const std::string> words) {
  FindArgs a;
  if (auto stop = scan(words, a)) return *stop;
  if (a.filter.kind && a.kinds) return usage_error("error: pass KIND or --kinds, not both");
  if (a.since) {
    // The clock is clamped at 0 here, which is what resolve_since relies on when it subtracts a
    // span without an overflow check.
    auto ms = resolve_since(*a.since, std::max<std::int64_t>(0, time_text::now_unix_ms()));
    if (!ms) return usage_error(ms.error());
    a.filter.since_ms = *ms;
  }
  if (a.events.empty()) return usage_error("error: --events <events.jsonl> is required (repeatable)");

  std::vector<std::pair<PathKey, std::string>> journals;
  for (const auto& e : a.events) journals.emplace_back(key_of(e), e);
  // The sort must be stable and come before unique: equal keys end up side by side in the order
  // they were given, so the first spelling survives.
  std::stable_sort(journals.begin(), journals.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  journals.erase(std::unique(journals.begin(), journals.end(),
                             [](const auto& x, const auto& y) { return x.first == y.first; }),
                 journals.end());

  std::uint64_t journal_count = 0, rotated_count = 0, row_total = 0, match_total = 0;
  std::int64_t occurrence_total = 0;
  Json files = Json::array(), combined = Json::array(), unreadable_files = Json::array();
  std::vector<MergedKind> merged;
  for (const auto& [key, path] : journals) {
    ++(rotated(key) ? rotated_count : journal_count);
    // Each journal is folded even when the limit is already filled, because the totals, kinds and
    // coverage describe the whole search.
    Json record = fold_journal(fs::path(path), a.filter);
    // An unreadable journal is listed apart and adds nothing to the row and match totals, yet its
    // record still joins files below.
    if (record["status"] == "unreadable") {
      Json u = Json::object();
      json_text::members(u).emplace_back("path", record["path"]);
      json_text::members(u).emplace_back("status", record["status"]);
      json_text::members(u).emplace_back("error", text_or(record, "error", ""));
      unreadable_files.push_back(std::move(u));
    } else {
      row_total += u64_of(record["rows"]);
      match_total += u64_of(record["matches"]);
      occurrence_total = internal::saturating_add(occurrence_total, json_text::i64_member(record, "occurrence_count").value_or(0));
      for (auto& e : record["matching_rows"]) {
        // The limit spans the journals together and fills in path order, not by time; match_total
        // has already counted the rows left out.
        if (combined.size() >= a.filter.limit) break;
        combined.push_back(e);
      }
    }
    const std::string path_text = text_or(record, "path", "");
    for (const auto& [name, entry] : record["kind_counts"].items()) {
      MergedKind* m = nullptr;
      // A linear search keeps the kinds in the order they were first met, which is the order of
      // the output. The pointer must not outlive this pass, since emplace_back may move the
      // elements.
      for (auto& k : merged)
        if (k.name == name) m = &k;
      if (!m) m = &merged.emplace_back(MergedKind{name});
      const std::uint64_t n = u64_of(entry["count"]);
      m->count += n;
      for (int k = 0; k < 3; ++k) m->by_key[k] += u64_of(entry["keys"][kKindKeys[k]]);
      m->files[path_text] = n;
    }
    files.push_back(std::move(record));
  }

  // The overall coverage: the worst status of the journals that have one.
  std::string worst;
  // Starts below each real rank, so that even a "complete" coverage of rank 0 is taken up, and a
  // negative value afterwards means no record had one.
  int worst_rank = -1;
  std::optional<std::string> complete_since, observed_first, observed_last;
  const Json* first_unknown = nullptr;
  for (const auto& record : files) {
    auto c = record.find("coverage");
    if (c == record.end()) continue;
    const std::string status = text_or(*c, "status", "");
    if (rank_of(status) > worst_rank) {
      worst_rank = rank_of(status);
      worst = status;
    }
    // Points into files, so it has to be used before files is moved into the answer.
    if (status == "unknown" && !first_unknown) first_unknown = &*c;
    // Takes the latest start, since the merged answer is complete only from where the last journal
    // becomes so. Comparing as text follows time as long as the stamps share one fixed-width UTC
    // form.
    if (const Json* t = text_member(*c, "complete_since"))
      if (!complete_since || t->get_ref<const std::string&>() > *complete_since) complete_since = t->get<std::string>();
    if (const Json* t = text_member(*c, "observed_first"))
      if (!observed_first || t->get_ref<const std::string&>() < *observed_first) observed_first = t->get<std::string>();
    if (const Json* t = text_member(*c, "observed_last"))
      if (!observed_last || t->get_ref<const std::string&>() > *observed_last) observed_last = t->get<std::string>();
  }
  if (worst_rank < 0) worst = "unknown";
  const bool any_unreadable = !unreadable_files.empty();
  const bool complete = worst == "complete" && !any_unreadable;
  Json reason = nullptr;
  // An "unreadable" coverage may come from a journal whose record is not itself unreadable, such
  // as an absent one. With no error text to quote, the reason then stays null.
  if (worst == "unreadable" && any_unreadable) reason = unreadable_files[0]["error"];
  else if (worst == "unknown" && first_unknown)
    if (const Json* t = text_member(*first_unknown, "reason")) reason = *t;
  auto opt_text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json coverage = internal::coverage_object(worst, opt_text(complete_since),
                                            a.filter.since_ms ? Json(rfc3339(*a.filter.since_ms)) : Json(nullptr),
                                            opt_text(observed_first), opt_text(observed_last), reason);

  Json kind_counts = Json::object();
  for (auto& k : merged) {
    Json keys = Json::object();
    for (int i = 0; i < 3; ++i) json_text::members(keys).emplace_back(kKindKeys[i], k.by_key[i]);
    Json entry = Json::object();
    json_text::members(entry).emplace_back("count", k.count);
    json_text::members(entry).emplace_back("keys", std::move(keys));
    json_text::members(entry).emplace_back("files", std::move(k.files));
    json_text::members(kind_counts).emplace_back(k.name, std::move(entry));
  }

  const std::uint64_t file_count = journals.size();
  // An unreadable journal gives 3 even beside matches. Otherwise a match gives 0 under whatever
  // coverage, while no match gives 0 only if the worst status is "complete".
  const int code = any_unreadable ? 3 : (match_total > 0 || worst == "complete") ? 0 : 3;
  if (a.json) {
    Json out = Json::object();
    // Members appear in the order they are appended, and the tests pin that order.
    auto& m = json_text::members(out);
    m.emplace_back("kind", a.filter.kind ? Json(*a.filter.kind) : Json(nullptr));
    m.emplace_back("kinds", a.kinds);
    m.emplace_back("match_count", match_total);
    m.emplace_back("returned_count", combined.size());
    m.emplace_back("row_count", row_total);
    m.emplace_back("file_count", file_count);
    m.emplace_back("journal_count", journal_count);
    m.emplace_back("rotated_count", rotated_count);
    Json span = nullptr;
    if (observed_first || observed_last) {
      span = Json::object();
      json_text::members(span).emplace_back("earliest", opt_text(observed_first));
      json_text::members(span).emplace_back("latest", opt_text(observed_last));
    }
    m.emplace_back("observed_span", std::move(span));
    m.emplace_back("fields_searched", Json::array({"type", "kind", "event"}));
    m.emplace_back("files", std::move(files));
    m.emplace_back("matches", std::move(combined));
    m.emplace_back("kind_counts", std::move(kind_counts));
    m.emplace_back("unreadable_files", std::move(unreadable_files));
    m.emplace_back("occurrence_count", occurrence_total);
    // The count is claimed as a number only when coverage is complete and each journal was
    // readable; null means it proves nothing.
    m.emplace_back("complete_count", complete ? Json(match_total) : Json(nullptr));
    m.emplace_back("coverage", std::move(coverage));
    print_result(out);
    return code;
  }

  for (const auto& u : unreadable_files)
    print_line("unreadable: " + text_or(u, "path", "") + ": " + text_or(u, "error", ""));
  if (a.kinds) {
    if (merged.empty()) {
      print_line("event kinds: none");
    } else {
      print_line("event kinds:");
      for (const auto& k : merged) print_line("  " + k.name + ": " + std::to_string(k.count));
    }
  } else if (combined.empty()) {
    print_line("no matches");
  } else {
    for (const auto& e : combined)
      print_line(std::string("match (key: ") + kind_key_name(e) + "): " + json_text::compact_dumps(e, false));
  }
  const std::string since_text = complete_since.value_or("?");
  if (worst == "complete")
    print_line("complete since " + since_text + "; earlier unknown");
  else if (match_total > 0)
    print_line("coverage " + worst + ": " + (reason.is_string() ? reason.get<std::string>() : "unknown"));
  else if (worst == "partial")
    print_line("count refused: no rows, and nothing before " + since_text + " is proven");
  else
    print_line("count refused: no rows, and " +
               (reason.is_string() ? reason.get<std::string>() : "the store predates the coverage epoch"));
  // These are totals from before the limit, so the number can exceed the match lines printed
  // above.
  print_line(std::to_string(match_total) + " matches in " + std::to_string(row_total) + " rows across " +
             std::to_string(file_count) + " files");
  std::fflush(stdout);
  return code;
}

}  // namespace jiv::event_cli
