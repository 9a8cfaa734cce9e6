/*
 * Builds the display rows of one session by gathering journal events, then the registry row, then
 * the graph's session ends, and only afterwards ordering them. Folding compares neighbours only,
 * so it has to follow the sort; the sort is stable, so where two sources report the same time and
 * kind, the detail of the source read first survives. The ledger line is formatted on its own from
 * a single entry, with "unknown" filling the parts it cannot read.
 */
#include "history/agents_history/events.h"

#include <algorithm>

#include "base/text/lower.h"
#include "history/agents_history/match.h"
#include "history/agents_history/resolve.h"

namespace jiv::agents_history::render {

namespace {

// Matching is exact, case and spaces included; the null result makes event_rows drop the event.
const char* kind_of_type(std::string_view type) {
  if (type == "agent_spawned") return "spawn";
  if (type == "agent_resumed") return "resume";
  if (type == "agent_resume_failed") return "resume failed";
  if (type == "agent_removed") return "removed";
  if (type == "agent_row_reaped") return "reap";
  if (type == "agent_send_started") return "send";
  return nullptr;
}

std::string spawn_detail(const Json& event) {
  const Json* payload = &event;
  // A `data` member replaces the event as the place to read from even when it is not an object;
  // str_at then finds nothing and the detail stays empty.
  if (auto it = event.find("data"); it != event.end()) payload = &*it;
  std::string out = str_at(*payload, "name").value_or("");
  if (auto s = str_at(*payload, "substrate")) out += " (substrate " + *s + ")";
  if (auto by = str_at(*payload, "spawned_by")) out += "; spawned by " + first_chars(*by, 8);
  return out;
}

}  // namespace

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < s.size() && count < n; ++count) {
    // Takes one lead byte, then the continuation bytes (10xxxxxx) behind it, so a cut never splits
    // a character: a two-byte "é" counts once.
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(s.substr(0, at));
}

std::vector<DisplayEvent> event_rows(const Sources& sources, std::string_view session) {
  std::vector<DisplayEvent> out;
  for (const auto& ev : sources.events) {
    if (!ev.is_object()) continue;
    const auto sid = event_sid(ev);
    if (!sid || !eq(*sid, session)) continue;
    const auto type = str_at(ev, "type");
    const char* kind = type ? kind_of_type(*type) : nullptr;
    if (!kind) continue;
    out.push_back({kind, std::string_view(kind) == "spawn" ? spawn_detail(ev) : "", event_time(ev)});
  }
  if (const auto* reg = rows_of(sources.registry))
    for (const auto& row : *reg) {
      const auto id = str_at(row, "harness_session_id");
      if (!id || !eq(*id, session)) continue;
      const auto origin = row.is_object() ? row.find("origin") : row.end();
      const auto created = str_at(row, "created_at");
      if (origin != row.end() && origin->is_string() && *origin == "adopted" && created) {
        const auto by = str_at(row, "adopted_by_session");
        out.push_back({"adopt", by ? "adopted by " + first_chars(*by, 8) : "", created});
      }
      // The first row with this id settles the matter, whether or not it produced an adoption.
      break;
    }
  for (const Json* sr : resolve::graph_session_rows_for(sources, session)) {
    const auto at = str_at(*sr, "ended_at"), by = str_at(*sr, "ended_by");
    if (!at || !by) continue;
    const bool reap = text::ascii_lower(*by).find("reap") != std::string::npos;
    out.push_back({reap ? "reap" : "removed", *by, at});
  }
  std::stable_sort(out.begin(), out.end(), [](const DisplayEvent& a, const DisplayEvent& b) {
    // Times compare as plain text, so the order is chronological only among times written in one
    // format.
    if (a.time != b.time) return !a.time || (b.time && *a.time < *b.time);
    return a.kind < b.kind;
  });
  // Two missing times count as equal, so untimed rows of one kind also fold into one.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const DisplayEvent& a, const DisplayEvent& b) { return a.time == b.time && a.kind == b.kind; }),
            out.end());
  return out;
}

std::string ledger_line(const Json& entry) {
  auto node = str_at(entry, "graph_node_id");
  if (!node) node = str_at(entry, "node");
  std::string pr = "unknown";
  // A present `pr_number` is printed as its JSON text, whatever its type: "42" keeps its quotes
  // and null prints as null. The URL is tried only when the member is absent.
  if (entry.is_object() && entry.contains("pr_number"))
    pr = entry["pr_number"].dump();
  else if (auto url = str_at(entry, "pr_url"))
    if (auto n = resolve::parse_pr(*url)) pr = std::to_string(*n);
  std::string line = "ledger:     " + node.value_or("unknown") + " #" + pr + " " + str_at(entry, "status").value_or("unknown");
  auto done = str_at(entry, "completed");
  if (!done) done = str_at(entry, "completed_at");
  if (done) line += " (" + *done + ")";
  if (auto plan = str_at(entry, "plan_path")) line += " [plan " + *plan + "]";
  if (auto root = str_at(entry, "root_path")) line += " [worktree " + *root + "]";
  return line;
}

}  // namespace jiv::agents_history::render
