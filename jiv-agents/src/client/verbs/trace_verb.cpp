#include "client/verbs/trace_verb.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/text/text.h"
#include "client/verbs/py_text.h"
#include "client/verbs/report_params.h"

namespace jiv::client_verbs {

namespace fs = std::filesystem;

namespace {

struct Row {
  std::string line;
  Json value;
};

const std::string* str(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string str_or(const Json& o, const char* key, std::string fallback) {
  const std::string* s = str(o, key);
  return s ? *s : fallback;
}

const std::string* receiver(const Json& o) {
  if (const std::string* to = str(o, "to_name")) return to;
  return str(o, "name");
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The first `n` characters of `s`, never cutting inside one.
std::string first_chars(std::string_view s, size_t n) {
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
  if (!f) return {};
  std::string out;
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
  if (parent.empty()) return "events.jsonl";
  return parent / "events.jsonl";
}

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
  if (args.name && !args.all) {
    auto rows = load_registry_entries(registry);
    if (!rows) return {"", "jiv agents trace: registry load failed: " + rows.error().message() + "\n", 12};
    auto found = find_agent_entry(*rows, *args.name);
    if (std::holds_alternative<NotFound>(found))
      return {"", "jiv agents trace: agent '" + *args.name + "' not found in registry\n", 13};
    if (auto* amb = std::get_if<Ambiguous>(&found)) return {"", "jiv agents trace: " + amb->message + "\n", 13};
    auto row = resolve_entry_with_heal_scoped(*rows, *args.name, registry, false, std::nullopt, heal);
    if (!row) return {"", "jiv agents trace: " + row.error().message() + "\n", 13};
    target = str_or(*row, "name", *args.name);
  }

  const std::string text = text::utf8_lossy(read_whole(events));
  std::vector<Row> rows;
  size_t malformed = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = text::trim(line, text::Blanks::Unicode);
    if (line.empty()) continue;
    auto v = json_text::parse(line);
    if (!v || !v->is_object()) {
      ++malformed;
      continue;
    }
    rows.push_back(Row{std::string(line), std::move(*v)});
  }

  std::vector<const Row*> kept;
  for (const auto& r : rows) {
    if (target && !args.all) {
      const std::string* to = receiver(r.value);
      if (!to || *to != *target) continue;
    }
    if (args.request_id) {
      const std::string* rid = str(r.value, "request_id");
      if (!rid || *rid != *args.request_id) continue;
    }
    if (args.since) {
      const std::string* ts = str(r.value, "ts");
      if (since_at) {
        if (ts) {
          auto at = parse_iso8601(*ts);
          if (at && *at < *since_at) continue;
        }
      } else if ((ts ? *ts : std::string()) < *args.since) {
        continue;
      }
    }
    kept.push_back(&r);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Row* a, const Row* b) {
    return str_or(a->value, "ts", "") < str_or(b->value, "ts", "");
  });

  std::set<std::string> open;
  if (!args.json) {
    std::set<std::string> finished;
    for (const Row* r : kept) {
      const std::string* rid = str(r->value, "request_id");
      if (rid && ends_with(str_or(r->value, "kind", ""), "_done")) finished.insert(*rid);
    }
    for (const Row* r : kept) {
      const std::string* rid = str(r->value, "request_id");
      if (rid && ends_with(str_or(r->value, "kind", ""), "_started") && !finished.count(*rid)) open.insert(*rid);
    }
  }

  const size_t count = kept.size();
  size_t keep = args.limit >= 0 ? std::min<uint64_t>(static_cast<uint64_t>(args.limit), count)
                                : static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(count) + args.limit));
  kept.resize(keep);

  if (malformed > 0)
    warnings += "jiv agents trace: skipped " + std::to_string(malformed) + " malformed line(s) in " + events.string() +
                "\n";
  if (kept.empty()) return {"no events yet\n", warnings, 0};

  std::vector<std::string> lines;
  if (args.json) {
    for (const Row* r : kept) lines.push_back(r->line);
  } else {
    std::set<std::string> sessions;
    for (const Row* r : kept)
      if (const std::string* s = str(r->value, "target_session_id")) sessions.insert(*s);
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
      const Json& o = r->value;
      const std::string* to = receiver(o);
      std::string rid = str_or(o, "request_id", "");
      std::string kind = str_or(o, "kind", "");
      lines.push_back(str_or(o, "ts", "") + "  " + kind + "  " + str_or(o, "from_name", "?") + " -> " +
                      (to ? *to : std::string("?")) + "  rid=" + first_chars(rid, 8) +
                      "  caller=" + str_or(o, "caller_kind", "-"));
      if (ends_with(kind, "_started") && open.count(rid)) lines.push_back(std::string(42, ' ') + "no _done received");
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return {out, warnings, 0};
}

int run_trace(const std::vector<std::string>& words, const paths::AgentsHome& home, const Healer& heal) {
  auto args = parse_trace_args(words);
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().c_str());
    return 2;
  }
  auto outcome = trace_logic(*args, trace_events_path(home), home.registry_json(), heal);
  if (!outcome.err.empty()) std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stderr);
  if (!outcome.out.empty()) std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fflush(stdout);
  return outcome.code;
}

}  // namespace jiv::client_verbs
