/*
 * Counts a node's latest unbroken run of failures across up to three event journals and, at the
 * configured limit, defers the node and refuses another worker. refuse_repeated_dead_dispatch
 * drives it: it reads the limit, collects each journal's rows, merges them into one history
 * ordered by time, counts back from the newest row and then runs this program's own defer command
 * as a child. The same event may stand in several journals, so the merge must come before the
 * count or one failure would be counted more than once. Reading prefers the event store and falls
 * back to the plain file.
 */
#include "backlog/advance_base/dead_dispatch.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/result.h"
#include "backlog/advance_base/settings.h"
#include "backlog/advance_base/spawn_failure.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "evidence/scrape/scrape.h"
#include "feed/operator_notice/operator_notice.h"
#include "graph/nodes/node_ref.h"
#include "home/paths/paths.h"
#include "journal/event_store/query.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::advance {

namespace {

const std::string* text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The defaults apply whenever the setting is absent or unusable: a limit of 3, switched on.
struct Limit {
  std::int64_t value = 3;
  bool off = false;
};

Limit failure_limit(const std::optional<fs::path>& root) {
  Json merged = advance_settings::load_merged(root);
  auto ab = merged.find("active_backlog");
  if (ab == merged.end() || !ab->is_object()) return {};
  auto v = ab->find("failure_limit");
  if (v == ab->end() || !v->is_number_integer()) return {};
  // A value above the signed range would turn negative in the conversion below and switch the
  // limit off; it gets the default limit instead.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
  Limit l{v->get<std::int64_t>(), false};
  if (l.value < 1) {
    // A limit every node reaches at once (a typo of 0) would defer the whole
    // backlog at its first dispatch; below 1 turns the limit off instead.
    std::fprintf(stderr, "advance: WARNING: active_backlog.failure_limit %lld is below 1; the dead-dispatch limit is off\n",
                 static_cast<long long>(l.value));
    l.off = true;
  }
  return l;
}

}  // namespace

// advance_failed rows are fetched too, but classify_streak_row gives none for them, so they
// neither lengthen nor reset a streak.
const std::vector<std::string>& failure_event_types() {
  static const std::vector<std::string> types{"node_failed", "node_undeferred", "node_closed", "advance_failed"};
  return types;
}

namespace {

// One journal's envelopes, keeping only lines that hold `needle` when one is
// given: a line that does not hold a node's id as plain text cannot be a row
// of that node (node ids are written unescaped), so the check parses only the
// rows that can count.
std::vector<Json> read_lines(const fs::path& journal, const std::vector<std::string>& types,
                             std::optional<std::string_view> needle) {
  std::vector<Json> out;
  // The needle may match anywhere in the line, for instance in another field, so this only narrows
  // the rows; classify_streak_row still decides whose row it is.
  auto keep = [&](std::string_view line) { return !needle || line.find(*needle) != std::string_view::npos; };
  auto rows = event_store::query_events(journal, event_store::EventQuery::of_types(types));
  // An empty answer from the store is final. The file is read only when the query itself fails,
  // and an unreadable file then yields an empty list.
  if (rows) {
    for (const auto& r : *rows)
      if (keep(r.line))
        if (auto j = json_text::parse(r.line)) out.push_back(std::move(*j));
    return out;
  }
  auto text = safe_read::read_regular(journal, safe_read::kConfigCap * 16);
  if (!text) return out;
  std::string_view all = *text;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    // The last line may lack a newline, in which case it runs to the end of the text.
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (keep(line))
      if (auto j = json_text::parse(line)) out.push_back(std::move(*j));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<fs::path> failure_journals(const std::optional<fs::path>& project_root) {
  std::vector<fs::path> journals;
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) here.clear();
  if (auto state = agents_config::state_dir(here)) journals.push_back(*state / "events.jsonl");
  if (auto home = paths::AgentsHome::from_env_opt(); home && home->path().has_parent_path())
    journals.push_back(home->path().parent_path() / "events.jsonl");
  // unique removes only neighbouring duplicates, which is enough for the two entries possible
  // here. The project's journal, added later, may repeat one of them; the merge counts an envelope
  // by its highest count in one list, so a repeated journal adds nothing.
  journals.erase(std::unique(journals.begin(), journals.end()), journals.end());
  if (project_root) {
    fs::path project = *project_root / ".jiv" / "events.jsonl";
    if (fs::is_regular_file(project, ec)) journals.push_back(project);
  }
  return journals;
}

// Letters, digits, "-" and "_" look the same inside JSON text, so such an id can be searched for
// in raw lines. Any other id is read without the filter, as is an empty one.
bool plain_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace

std::vector<Json> read_events_types(const fs::path& journal, const std::vector<std::string>& types) {
  return read_lines(journal, types, std::nullopt);
}

std::vector<Json> merge_event_histories(const std::vector<std::vector<Json>>& lists) {
  std::map<std::string, std::size_t> overall;
  // Holds pointers into the caller's lists, so envelopes are copied only once the order is
  // settled.
  std::vector<std::pair<std::size_t, const Json*>> picked;
  for (const auto& list : lists) {
    std::map<std::string, std::size_t> here;
    for (const auto& env : list) {
      std::string key;
      try {
        key = json_text::compact_dumps(env);
      } catch (const nlohmann::json::exception&) {
        key.clear();
      }
      std::size_t n = ++here[key];
      auto it = overall.find(key);
      // Takes an envelope only when this list has now shown it more often than any earlier list
      // did. If the first journal holds it twice and the second three times, the first adds two
      // and the second adds one, giving three.
      if (n > (it == overall.end() ? 0 : it->second)) picked.emplace_back(picked.size(), &env);
    }
    for (const auto& [k, n] : here) overall[k] = std::max(overall[k], n);
  }
  auto ts_of = [](const Json* e) -> std::string_view {
    const std::string* t = text_member(*e, "ts");
    return t ? std::string_view(*t) : std::string_view();
  };
  // Timestamps are compared as text, which follows time only while they share one format and zone.
  // Rows without a ts sort as oldest, and equal ones keep the order in which they were picked.
  std::stable_sort(picked.begin(), picked.end(), [&](const auto& a, const auto& b) {
    auto ta = ts_of(a.second), tb = ts_of(b.second);
    if (ta != tb) return ta < tb;
    return a.first < b.first;
  });
  std::vector<Json> out;
  out.reserve(picked.size());
  for (const auto& [seq, env] : picked) out.push_back(*env);
  return out;
}

std::optional<std::pair<std::string, bool>> classify_streak_row(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  std::string kind;
  // A non-empty type wins over kind; a row with neither as a string is not a streak row.
  if (const std::string* t = text_member(row, "type"); t && !t->empty())
    kind = *t;
  else if (const std::string* k = text_member(row, "kind"))
    kind = *k;
  else
    return std::nullopt;
  auto d = row.find("data");
  // The fields may sit under data or directly on the row, so the row itself stands in when data is
  // not an object.
  const Json& payload = d != row.end() && d->is_object() ? *d : row;
  std::optional<std::string> node;
  // The first non-empty id in this order names the node.
  for (const char* key : {"unit_id", "node_id", "graph_node_id"}) {
    if (const std::string* v = text_member(payload, key); v && !v->empty()) {
      node = *v;
      break;
    }
  }
  if (!node) return std::nullopt;
  if (kind == "node_failed") return std::make_pair(*node, false);
  if (kind == "node_undeferred") return std::make_pair(*node, true);
  // A close counts both ways: "parked" is a failure and "closed" is a reset, while any other value
  // leaves the streak alone.
  if (kind == "node_closed") {
    const std::string* close = text_member(payload, "close");
    if (close && *close == "parked") return std::make_pair(*node, false);
    if (close && *close == "closed") return std::make_pair(*node, true);
  }
  return std::nullopt;
}

// Expects rows oldest first, as merge_event_histories returns them. For fail, reset, fail, another
// node's fail, fail, the count is 2: the other node's row is passed over and the reset ends the
// walk.
std::int64_t consecutive_failures(const std::string& node_id, const std::vector<Json>& rows) {
  std::int64_t n = 0;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    auto c = classify_streak_row(*it);
    if (!c || c->first != node_id) continue;
    if (c->second) break;
    ++n;
  }
  return n;
}

std::vector<Json> read_failure_events(const std::optional<fs::path>& project_root) {
  std::vector<std::vector<Json>> lists;
  for (const auto& j : failure_journals(project_root)) lists.push_back(read_events_types(j, failure_event_types()));
  return merge_event_histories(lists);
}

std::optional<std::string> refuse_repeated_dead_dispatch(const std::string& node_id,
                                                         const std::optional<fs::path>& project_root) {
  Limit limit = failure_limit(project_root);
  if (limit.off) return std::nullopt;
  std::vector<std::vector<Json>> lists;
  const std::optional<std::string_view> needle =
      plain_id(node_id) ? std::optional<std::string_view>(node_id) : std::nullopt;
  for (const auto& j : failure_journals(project_root)) lists.push_back(read_lines(j, failure_event_types(), needle));
  std::int64_t streak = consecutive_failures(node_id, merge_event_histories(lists));
  // With a limit of 3, a streak of 2 still lets the dispatch go on and the third failure refuses
  // it.
  if (streak < limit.value) return std::nullopt;
  std::string reason =
      "auto-failure: " + std::to_string(streak) + " consecutive dead dispatches (worker reaped without termination)";
  auto program = own_program();
  // Without a path to its own program no defer can be run, so the node is refused at once, with no
  // event and no notice.
  if (!program) return std::string("defer-failed");
  // Starts as a failure, so a child that could not be run, or was never tried, ends as
  // "defer-failed".
  std::int32_t code = 1;
  std::string excerpt;
  bool notify = true;
  if (!node_ref::is_wellformed_node_id(node_id)) {
    // An id that begins with "-" would be read as an option by both children.
    excerpt = "not a well-formed node id";
    notify = false;
  } else {
    std::vector<std::string> args{"backlog", "defer", node_id, "--reason", reason};
    if (project_root) {
      args.push_back("--cwd");
      args.push_back(project_root->string());
    }
    auto run = bounded_command_env(*program, args, child_bounds().defer, {});
    if (run) {
      code = run->code;
      // Prefers the child's error text and uses its normal output only when that is blank; it is
      // cut to 200 characters for the message below.
      excerpt = first_chars(text::trim(run->err).empty() ? text::trim(run->out) : text::trim(run->err), 200);
    }
  }
  // Both words refuse the worker; they differ only in whether the node was really deferred.
  std::string action = code == 0 ? "auto-deferred" : "defer-failed";
  advance_emit("dispatch_dead_failure_limit",
               Json{{"node_id", node_id},
                    {"consecutive_failures", streak},
                    {"failure_limit", limit.value},
                    {"action", action}},
               std::nullopt);
  if (notify)
    (void)operator_notice::notify_operator_with(scrape::jiv_bin(), "jivane: dead dispatch limit",
                                                node_id + ": " + std::to_string(streak) + " dead dispatches; " +
                                                    action + ". No worker launched.",
                                                std::nullopt);
  if (code != 0)
    std::fprintf(stderr, "dead-dispatch limit reached for %s; defer failed (exit %d: %s); refusing another worker\n",
                 node_id.c_str(), code, excerpt.c_str());
  return action;
}

}  // namespace jiv::backlog::advance
