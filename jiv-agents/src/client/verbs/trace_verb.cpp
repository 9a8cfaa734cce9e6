/*
 * Builds the trace of an agents journal, for one agent or for all. run_trace parses the words,
 * passes the paths to trace_logic and writes out the texts and exit code it returns. trace_logic
 * resolves the name, reads the journal into one string, then filters, sorts and cuts a list of
 * pointers to its rows. Rows view that string and the list points into the rows, so neither may
 * change or move once the next stage has begun.
 */
#include "client/verbs/trace_verb.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "base/text/text.h"
#include "client/verbs/py_text.h"
#include "client/verbs/report_params.h"

namespace jiv::client_verbs {

namespace fs = std::filesystem;

namespace {

// A journal row: its trimmed line (a view into the journal's text) and the
// members the trace reads, taken out once so the parsed value need not be kept.
struct Row {
  std::string_view line;
  std::optional<std::string> ts, kind, from, to, rid, caller, session;
};

std::optional<std::string> opt_str(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The string member `key`, moved out of the parsed row (which is dropped next).
std::optional<std::string> take_str(Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

// Empties the members it reads out of `o`, so the caller must have no further use for them. `line`
// has to view the journal text, not `o`.
Row row_of(std::string_view line, Json& o) {
  Row r;
  r.line = line;
  r.ts = take_str(o, "ts");
  r.kind = take_str(o, "kind");
  r.from = take_str(o, "from_name");
  r.to = take_str(o, "to_name");
  // Events without a `to_name` are matched and shown by their `name` instead.
  if (!r.to) r.to = take_str(o, "name");
  r.rid = take_str(o, "request_id");
  r.caller = take_str(o, "caller_kind");
  r.session = take_str(o, "target_session_id");
  return r;
}

// The result views the optional's own string, so it must not outlive `s`; the callers pass members
// of rows that stay in place.
std::string_view view_or(const std::optional<std::string>& s, std::string_view fallback) {
  return s ? std::string_view(*s) : fallback;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The first `n` characters of `s`, never cutting inside one.
std::string first_chars(std::string_view s, size_t n) {
  // UTF-8 continuation bytes have the top bits 10, so the inner loop carries `i` past them. For
  // "éab" and n = 2 it steps over two bytes, then one, and returns the three bytes of "éa".
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string read_whole(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  // A journal that cannot be opened reads as empty, which later ends in "no events yet" rather
  // than an error.
  if (!f) return {};
  std::string out;
  std::error_code ec;
  // The size is only a hint for the allocation. The loop reads to the end of the file, so growth
  // in between does no harm.
  if (auto size = std::filesystem::file_size(p, ec); !ec) out.reserve(size);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

Result<TraceArgs, std::string> parse_trace_args(const std::vector<std::string>& raw) {
  const auto words = expand_eq(raw);
  TraceArgs a;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-A" || w == "--all") {
      a.all = true;
    } else if (w == "-J" || w == "--json") {
      a.json = true;
    } else if (w == "--since" || w == "--limit" || w == "--request-id") {
      if (i + 1 >= words.size()) return Err("jiv-agents: " + w + " needs a value");
      // The next word is taken as the value whatever it looks like, so `--limit -2` gives minus
      // two and not an unknown flag.
      const std::string& v = words[++i];
      if (w == "--since") {
        a.since = v;
      } else if (w == "--request-id") {
        a.request_id = v;
      } else {
        auto n = text::parse_decimal<int64_t>(v, {.plus = true, .minus = true});
        if (!n) return Err("jiv-agents: --limit needs an integer (got: " + v + ")");
        a.limit = *n;
      }
    } else if (w.rfind("--", 0) == 0) {
      return Err("jiv-agents: unknown trace flag: " + w);
    } else if (!a.name) {
      a.name = w;
    } else {
      return Err("jiv-agents: trace takes one NAME (got extra: " + echo_extra(w) + ").");
    }
  }
  return a;
}

fs::path trace_events_path(const paths::AgentsHome& home) {
  fs::path parent = home.path().parent_path();
  // A relative home with a single component has an empty parent, and the journal is then looked
  // for in the working directory.
  if (parent.empty()) return "events.jsonl";
  return parent / "events.jsonl";
}

// Returns the texts for both streams with an exit code: 2 when neither a name nor --all is given,
// 12 when the registry does not load, 13 when the name does not resolve, and 0 otherwise, even if
// there is nothing to show.
TraceOutcome trace_logic(const TraceArgs& args, const fs::path& events, const fs::path& registry,
                         const Healer& heal) {
  if (!args.name && !args.all) return {"", "jiv agents trace: agent NAME is required unless --all is set\n", 2};
  std::string warnings;
  std::optional<time_text::Clock::time_point> since_at;
  if (args.since) {
    since_at = parse_iso8601(*args.since);
    if (!since_at)
      warnings += "jiv agents trace: warn: --since '" + *args.since +
                  "' did not parse as ISO8601; falling back to raw-string compare\n";
  }
  std::optional<std::string> target;
  // --all wins over a name: the registry is not read and the name is ignored.
  if (args.name && !args.all) {
    auto rows = load_registry_entries(registry);
    if (!rows) return {"", "jiv agents trace: registry load failed: " + rows.error().message() + "\n", 12};
    // The registry is searched first so that an unknown or ambiguous name gets the trace's own
    // wording. Only a token with one match goes on to the heal.
    auto found = find_agent_entry(*rows, *args.name);
    if (std::holds_alternative<NotFound>(found))
      return {"", "jiv agents trace: agent '" + *args.name + "' not found in registry\n", 13};
    if (auto* amb = std::get_if<Ambiguous>(&found)) return {"", "jiv agents trace: " + amb->message + "\n", 13};
    auto row = resolve_entry_with_heal_scoped(*rows, *args.name, registry, false, std::nullopt, heal);
    if (!row) return {"", "jiv agents trace: " + row.error().message() + "\n", 13};
    // The journal is filtered by the row's name, because the token given may have been a short id
    // or a session id.
    target = opt_str(*row, "name").value_or(*args.name);
  }

  std::string text = read_whole(events);
  // Has to happen before any row is made, since replacing the text would leave earlier views
  // dangling.
  if (!text::valid_utf8(text)) text = text::utf8_lossy(text);
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t malformed = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // On a last line without a newline `nl` is npos, and substr then takes all that is left.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = text::trim(line, text::Blanks::Unicode);
    if (line.empty()) continue;
    auto v = json_text::parse(line);
    // Blank lines were passed over above and do not count as malformed; valid JSON that is not an
    // object does.
    if (!v || !v->is_object()) {
      ++malformed;
      continue;
    }
    rows.push_back(row_of(line, *v));
  }

  std::vector<const Row*> kept;
  for (const auto& r : rows) {
    // A row without a recipient never equals a set target, so it is left out.
    if (target && !args.all && r.to != target) continue;
    if (args.request_id && (!r.rid || *r.rid != *args.request_id)) continue;
    if (args.since) {
      if (since_at) {
        if (r.ts) {
          auto at = parse_iso8601(*r.ts);
          // A row whose time is missing or does not parse is kept, as it cannot be shown to be too
          // old. In the raw comparison below a missing time counts as empty text instead and sorts
          // before any non-empty --since.
          if (at && *at < *since_at) continue;
        }
      } else if (view_or(r.ts, "") < std::string_view(*args.since)) {
        continue;
      }
    }
    kept.push_back(&r);
  }
  // Compares the raw text, so rows without a time come first. The stable sort leaves rows with
  // equal times in journal order.
  const auto by_ts = [](const Row* a, const Row* b) { return view_or(a->ts, "") < view_or(b->ts, ""); };
  // A journal is appended in time order, so it is mostly sorted already.
  if (!std::is_sorted(kept.begin(), kept.end(), by_ts)) std::stable_sort(kept.begin(), kept.end(), by_ts);

  // The pairing runs over every kept row, the limit only cuts what is shown: a
  // shown start is open when no kept row finished its request. A start without
  // a request id shows under the empty id, open when a start names that id and
  // nothing finished it.
  std::unordered_set<std::string_view> finished;
  bool started_empty = false;
  // The JSON form prints no "no _done received" lines, so it skips the pairing.
  if (!args.json) {
    finished.reserve(kept.size() / 2 + 1);
    for (const Row* r : kept) {
      if (!r->rid) continue;
      std::string_view kind = view_or(r->kind, "");
      if (ends_with(kind, "_done"))
        finished.insert(*r->rid);
      else if (r->rid->empty() && ends_with(kind, "_started"))
        started_empty = true;
    }
  }
  const auto is_open = [&](const Row* r) {
    if (!r->rid && !started_empty) return false;
    return !finished.count(view_or(r->rid, ""));
  };

  const size_t count = kept.size();
  // A limit of zero or more keeps that many rows from the front. A negative one drops rows from
  // the end: with five rows, 3 keeps three, -2 also keeps three, and -7 gives -2, which is raised
  // to zero.
  size_t keep = args.limit >= 0 ? std::min<uint64_t>(static_cast<uint64_t>(args.limit), count)
                                : static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(count) + args.limit));
  kept.resize(keep);

  // Comes before the early return so that a journal with nothing but malformed lines still reports
  // them.
  if (malformed > 0)
    warnings += "jiv agents trace: skipped " + std::to_string(malformed) + " malformed line(s) in " + events.string() +
                "\n";
  if (kept.empty()) return {"no events yet\n", warnings, 0};

  std::vector<std::string> lines;
  if (args.json) {
    // Prints the journal's own line rather than writing the value anew, so the order of keys and
    // unknown members survive.
    for (const Row* r : kept) lines.emplace_back(r->line);
  } else {
    // The set gives each session once and in sorted order. It is filled after the cut, so it names
    // only sessions of rows that are shown.
    std::set<std::string> sessions;
    for (const Row* r : kept)
      if (r->session) sessions.insert(*r->session);
    if (!sessions.empty()) {
      std::string header = "target_session: ";
      bool first = true;
      for (const auto& s : sessions) {
        if (!first) header += ", ";
        header += s;
        first = false;
      }
      lines.push_back(std::move(header));
    }
    for (const Row* r : kept) {
      std::string_view rid = view_or(r->rid, ""), kind = view_or(r->kind, "");
      std::string line;
      line.append(view_or(r->ts, "")).append("  ").append(kind).append("  ").append(view_or(r->from, "?"));
      line.append(" -> ").append(view_or(r->to, "?")).append("  rid=").append(first_chars(rid, 8));
      line.append("  caller=").append(view_or(r->caller, "-"));
      lines.push_back(std::move(line));
      if (ends_with(kind, "_started") && is_open(r)) lines.push_back(std::string(42, ' ') + "no _done received");
    }
  }
  std::string out;
  size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  out.reserve(size);
  for (const auto& l : lines) out.append(l).push_back('\n');
  return {out, warnings, 0};
}

int run_trace(const std::vector<std::string>& words, const paths::AgentsHome& home, const Healer& heal) {
  auto args = parse_trace_args(words);
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().c_str());
    return 2;
  }
  auto outcome = trace_logic(*args, trace_events_path(home), home.registry_json(), heal);
  // The warnings are written and flushed first, so they stand ahead of the trace when both streams
  // go to the same place.
  if (!outcome.err.empty()) std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stderr);
  if (!outcome.out.empty()) std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fflush(stdout);
  return outcome.code;
}

}  // namespace jiv::client_verbs
