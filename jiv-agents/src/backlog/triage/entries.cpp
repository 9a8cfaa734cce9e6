/*
 * Turns loosely typed backlog rows into the ordered candidate records used for triage.
 * collect_candidates filters the rows by roadmap and kind, sorts the kept copies, and has
 * candidate_record build each result, reading the start of the plan file in deep mode. Members are
 * looked up through a helper that gives null for an absent key, and most values of the wrong type
 * fall back to a default. A failed read of the store is returned as an error, while an unreadable
 * plan just becomes empty text.
 */
#include "backlog/triage/entries.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::triage {

namespace {

// The pointer leads into `o`, so it must not outlive that object.
const Json* member(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

bool is_roadmap(const Json& e) {
  const Json* t = member(e, "type");
  return t && t->is_string() && t->get_ref<const std::string&>() == "roadmap";
}

// A present member is copied as it is (null included); only an absent one takes `fallback`.
Json copied(const Json& e, std::string_view key, Json fallback = nullptr) {
  const Json* v = member(e, key);
  return v ? *v : fallback;
}

// Enough of a plan for 150 lines of any sensible width.
constexpr std::size_t kPlanHead = safe_read::kMiB;

}  // namespace

Result<Entries, std::string> triage_entries() {
  auto rows = graph_store::read_rows(settings::graph_path());
  if (!rows) return Err(rows.error().message());
  return std::move(*rows);
}

// Completion is tested before status, so a ready entry with a completion text is not pending. A
// `completed_at` that is not text is ignored here.
bool is_pending(const Json& e) {
  if (is_roadmap(e)) return false;
  if (const Json* c = member(e, "completed_at"); c && c->is_string() && !c->get_ref<const std::string&>().empty())
    return false;
  const Json* s = member(e, "status");
  if (!s || !s->is_string()) return true;
  const auto& st = s->get_ref<const std::string&>();
  return st == "ready" || st == "blocked";
}

bool is_idea(const Json& e) {
  if (is_roadmap(e)) return false;
  // Unlike the pending test, an empty `completed_at` text already disqualifies.
  if (const Json* c = member(e, "completed_at"); c && !c->is_null()) return false;
  const Json* s = member(e, "status");
  return s && s->is_string() && s->get_ref<const std::string&>() == "idea";
}

int64_t priority_rank(const Json& p) {
  if (p.is_string()) {
    const auto& t = p.get_ref<const std::string&>();
    // The match is exact: "P0" and "p4" both fall through to rank 2, the same as a missing
    // priority.
    if (t.size() == 2 && t[0] == 'p' && t[1] >= '0' && t[1] <= '3') return t[1] - '0';
  }
  return 2;
}

void sort_entries_by_priority_created(Entries& entries) {
  auto created = [](const Json& e) -> std::string_view {
    const Json* c = member(e, "created_at");
    return c && c->is_string() ? std::string_view(c->get_ref<const std::string&>()) : std::string_view();
  };
  auto rank = [](const Json& e) {
    const Json* p = member(e, "priority");
    return p ? priority_rank(*p) : int64_t{2};
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const Json& a, const Json& b) {
    const int64_t ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return created(a) < created(b);
  });
}

std::string plan_excerpt(const std::string& path, std::size_t limit) {
  if (path.empty()) return {};
  auto text = safe_read::read_regular_prefix(path, kPlanHead);
  if (!text) return {};
  std::string body = std::move(*text);
  // A head cut at the cap ends inside a line (maybe inside a character): keep whole lines only.
  if (body.size() == kPlanHead) {
    const auto nl = body.rfind('\n');
    body.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  // This must follow the trimming, or a character split by the cap would void the excerpt. The
  // whole head is checked, so a bad byte beyond the last wanted line also gives empty text.
  if (!text::valid_utf8(body)) return {};
  std::string out;
  std::size_t lines = 0, at = 0;
  while (at < body.size() && lines < limit) {
    auto nl = body.find('\n', at);
    std::string_view line(body.data() + at, (nl == std::string::npos ? body.size() : nl) - at);
    // One carriage return is removed, and only when a newline followed it.
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(line);
    out += '\n';
    ++lines;
    at = nl == std::string::npos ? body.size() : nl + 1;
  }
  return out;
}

Json candidate_record(const Json& e, bool deep) {
  Json r = Json::object();
  r["id"] = copied(e, "id");
  r["title"] = copied(e, "title");
  r["priority"] = copied(e, "priority", "p2");
  r["blocked_by"] = copied(e, "blocked_by", Json::array());
  r["plan_path"] = copied(e, "plan_path");
  // Absent members are written as null, so these keys appear in every record.
  for (const char* k : {"roadmap_id", "created_at", "source", "status", "size", "domain", "details"})
    r[k] = copied(e, k);
  int64_t count = 0;
  double total = 0;
  if (const Json* cs = member(e, "cost_sessions"); cs && cs->is_array())
    for (const Json& s : *cs)
      if (const Json* c = member(s, "cost_usd"); c && c->is_number()) {
        total += c->get<double>();
        ++count;
      }
  Json history = Json::object();
  history["session_count"] = count;
  // Rounds to cents: 1.234 + 2.5 = 3.734 becomes 373.4, then 373, then 3.73.
  const double cents = std::round(total * 100) / 100;
  // JSON has no infinity, so a total that overflows is stored as null.
  history["total_cost_usd"] = std::isfinite(cents) ? Json(cents) : Json(nullptr);
  // Presence decides, not value: a null `locked_at` still hides `claimed_at`.
  if (const Json* l = member(e, "locked_at")) history["last_locked_at"] = *l;
  else history["last_locked_at"] = copied(e, "claimed_at");
  r["claim_history"] = std::move(history);
  Json ship = Json::object();
  ship["pr_number"] = copied(e, "pr_number");
  ship["merge_status"] = copied(e, "merge_status");
  r["ship_state"] = std::move(ship);
  if (deep)
    if (const Json* p = member(e, "plan_path"); p && p->is_string() && !p->get_ref<const std::string&>().empty())
      r["plan_excerpt"] = plan_excerpt(p->get<std::string>(), 150);
  return r;
}

std::vector<Json> collect_candidates(const Entries& entries, const std::optional<std::string>& roadmap_id, bool deep,
                                     bool ideas) {
  // Sorting works on copies, which leaves the caller's entries in their own order.
  Entries kept;
  for (const Json& e : entries) {
    if (roadmap_id && !roadmap_id->empty()) {
      const Json* r = member(e, "roadmap_id");
      if (!r || !r->is_string() || r->get_ref<const std::string&>() != *roadmap_id) continue;
    }
    if (ideas ? is_idea(e) : is_pending(e)) kept.push_back(e);
  }
  sort_entries_by_priority_created(kept);
  std::vector<Json> out;
  out.reserve(kept.size());
  for (const Json& e : kept) out.push_back(candidate_record(e, deep));
  return out;
}

}  // namespace jiv::backlog::triage
