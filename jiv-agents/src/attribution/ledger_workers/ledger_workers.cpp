/*
 * Turns the agent roster into the HTML worker rows of a node. read runs the command and hands its
 * output to from_roster, which checks every row and files live workers by node and live session
 * ids by harness. node_rows then writes one worker_row per filed worker and lists as former those
 * recorded sessions whose id is not among the live ones. A value that is missing or unusable
 * becomes the word "unmeasured" and does not fail the page. The formatters return raw text, and
 * escaping happens once, where that text is placed into the HTML.
 */
#include "attribution/ledger_workers/ledger_workers.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/fold/org_fold.h"
#include "checkin/readers/questions.h"
#include "checkin/records/jiv_verb.h"

namespace jiv::ledger_workers {

namespace {

using org_fold::esc;

constexpr const char* kDot = " \xc2\xb7 ";  // " · "

// The pointer leads into `row` and is valid only while that object lives unchanged. A value that
// is not an object has no members, so callers may pass numbers, strings or null.
const Json* member(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool absent_or_null(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  return v == nullptr || v->is_null();
}

// A non-negative integer, however the reader stored it.
std::optional<std::uint64_t> unsigned_of(const Json& v) {
  // The unsigned check comes first because is_number_integer is also true for unsigned values, and
  // one above the int64 range would not survive the signed read. Fractions and numeric strings
  // give nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Either field is enough, so a row whose status says something else still counts as exited when
// stored_status says so.
bool exited(const Json& row) {
  for (const char* key : {"status", "stored_status"})
    if (const std::string* s = string_member(row, key); s != nullptr && *s == "exited") return true;
  return false;
}

}  // namespace

std::string text(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  if (v == nullptr || v->is_null()) return "unmeasured";
  // An empty string falls through to the JSON form and shows as two quote marks, which keeps it
  // apart from "unmeasured".
  if (v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return json_text::compact_dumps(*v, false);
}

std::string age(std::string_view stamp, std::string_view now) {
  auto at = time_text::parse_rfc3339(stamp);
  auto to = time_text::parse_rfc3339(now);
  if (!at || !to) return "unmeasured";
  // The cast drops fractions, so 59.5 seconds gives 59s. Hours are the largest unit: 3599 seconds
  // is 59m, 3600 is 1h and two days is 48h. A stamp later than `now` gives 0s.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*to - *at).count();
  if (secs >= 3600) return fmt::format("{}h", secs / 3600);
  if (secs >= 60) return fmt::format("{}m", secs / 60);
  return fmt::format("{}s", secs < 0 ? 0 : secs);
}

// Only a status with no status_basis member borrows `basis`. One that is present but null does
// not, and shows as "unmeasured".
std::string based(const Json& row, std::string_view key) {
  const std::string basis_key = std::string(key) + "_basis";
  // A row that carries one basis for its status names it `basis`.
  const std::string basis =
      key == "status" && member(row, basis_key) == nullptr ? text(row, "basis") : text(row, basis_key);
  return text(row, key) + " (" + basis + ")";
}

std::string tokens(const Json& value) {
  const auto n = unsigned_of(value);
  if (!n) return "unmeasured";
  const std::string digits = std::to_string(*n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when the digits still to come are a multiple of three. For 1234567 that is
    // at i = 1 (six left) and i = 4 (three left), giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

Result<Workers, std::string> from_roster(std::string_view printed) {
  std::string why;
  auto parsed = json_text::parse(text::trim(printed, text::Blanks::Unicode), &why);
  if (!parsed) return Err("roster JSON unreadable: " + why);
  const Json* rows = &*parsed;
  if (!rows->is_array()) {
    rows = member(*parsed, "agents");
    if (rows == nullptr || !rows->is_array()) return Err(std::string("roster has no agents array"));
  }
  // The whole roster is checked before any row is used: a page never shows half of one.
  for (const auto& row : *rows) {
    // Rows that are not objects fail here too. The name lookups further down dereference without a
    // check and depend on this loop.
    const std::string* name = string_member(row, "name");
    if (name == nullptr || name->empty()) return Err(std::string("roster contains a row without a name"));
  }
  Workers w;
  for (const auto& row : *rows) {
    if (exited(row)) continue;
    const std::string harness = text(row, "harness");
    for (const char* key : {"harness_session_id", "session_id", "short_id"})
      if (const std::string* id = string_member(row, key); id != nullptr && !id->empty())
        w.live_ids.emplace(harness, *id);
    // Ids are recorded before this test, so a lead's running session is never listed as former
    // even though the lead gets no worker row.
    if (!absent_or_null(row, "role") || !absent_or_null(row, "role_scope")) continue;
    std::optional<std::string> node;
    if (const std::string* own = string_member(row, "node"); own != nullptr && !own->empty())
      node = *own;
    else
      node = lead_answers::node_from_name(*string_member(row, "name"));
    // A worker with neither a node of its own nor one found in its name gets no row, but its ids
    // stay in live_ids.
    if (!node) continue;
    w.by_node[*node].push_back(row);
  }
  // Comparison is by bytes, so "B-w" sorts before "w-b". The stable sort keeps roster order
  // between equal names.
  for (auto& [id, list] : w.by_node)
    std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
      return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
    });
  return w;
}

Result<Workers, std::string> read() {
  auto ran = lead_checkin::jiv_verb({"agents", "list", "--json"});
  if (!ran) return Err(ran.error());
  if (ran->code != 0)
    return Err(fmt::format("jiv exited {}: {}", ran->code, text::trim(ran->err, text::Blanks::Unicode)));
  return from_roster(ran->out);
}

std::string worker_row(const Json& row, std::string_view now) {
  std::string pct = "- (unmeasured)", meter;
  const Json* p = member(row, "context_used_pct");
  if (auto used = p ? unsigned_of(*p) : std::nullopt) {
    const std::uint64_t n = *used;
    pct = fmt::format("{}%", n);
    // Only the meter is capped at its maximum: a reading of 150 draws a full bar while the text
    // still says 150%.
    meter = fmt::format(R"( <meter min="0" max="100" value="{}" aria-label="context used"></meter>)",
                        std::min<std::uint64_t>(n, 100));
  }
  std::string model;
  const Json* observed = member(row, "observed_model");
  if (const std::string* m = observed ? string_member(*observed, "model") : nullptr) {
    const std::string* kind = string_member(*observed, "kind");
    model = *m + " (" + (kind ? *kind : std::string("observed")) + ")";
  } else {
    model = based(row, "model");
  }
  const std::string* progress = string_member(row, "progress");
  const std::string needs =
      progress != nullptr && *progress == "awaiting-operator" ? text(row, "last_message") : "nothing";
  const std::string activity = text(row, "last_event_at") + kDot + text(row, "last_activity_age_s") +
                               " seconds old (" + text(row, "last_activity_basis") + ")";
  // A missing stamp arrives as "unmeasured", which is not a valid time, so age returns the same
  // word.
  const std::string measured_age = age(text(row, "context_measured_at"), now);
  const std::string up = age(text(row, "created_at"), now);
  const std::string status = based(row, "status");
  const std::string last_message = text(row, "last_message");
  // Kept as raw text until it is escaped below. The message is cut to 120 code points before that,
  // so an entity such as &amp; is never cut in half.
  const std::string summary = text(row, "name") + kDot + text(row, "harness") + kDot + model + kDot + "ctx " + pct +
                              " (" + measured_age + " old)" + kDot + status + kDot + "up " + up + kDot + "unread " +
                              text(row, "mail_unread") + kDot +
                              std::string(text::first_code_points(last_message, 120));
  const Json* used = member(row, "context_used_tokens");
  const Json* window = member(row, "context_window_tokens");
  const std::string details =
      "<p>" + meter + " " + esc(pct) + " used" + kDot + esc(tokens(used ? *used : Json())) + " of " +
      esc(tokens(window ? *window : Json())) + " tokens" + kDot + "measured " + esc(text(row, "context_measured_at")) +
      " (" + esc(measured_age) + " old)</p><p>Activity: " + esc(status) + "; last activity: " + esc(activity) +
      "; progress: " + esc(based(row, "progress")) + "</p><p>Runtime: up " + esc(up) + kDot + "Queue: " +
      esc(text(row, "mail_unread")) + " unread</p><p>Needs-you: " + esc(needs) + "</p>";
  return R"(<tr class="worker-row"><td colspan="5"><details class="worker"><summary>)" + esc(summary) +
         "</summary>" + details + "</details></td></tr>";
}

std::string node_rows(const Json& node, const Json& graph, const Workers& workers, std::string_view now) {
  const std::string* own_id = string_member(node, "id");
  const std::string id = own_id ? *own_id : std::string();
  std::string out;
  if (auto it = workers.by_node.find(id); it != workers.by_node.end())
    for (const auto& row : it->second) out += worker_row(row, now);

  // The graph's record of the node's sessions wins over the node's own copy.
  const Json* sessions = nullptr;
  // A graph record whose sessions member is not an array still wins: no former sessions are
  // listed, and the node's own copy is not read.
  if (const Json* in_graph = member(graph, "sessions"))
    sessions = in_graph->is_array() ? in_graph : nullptr;
  else if (const Json* in_node = member(node, "sessions"); in_node != nullptr && in_node->is_array())
    sessions = in_node;
  std::string items;
  if (sessions != nullptr)
    for (const auto& s : *sessions) {
      std::optional<std::string> sid;
      if (s.is_string())
        sid = s.get<std::string>();
      else if (const std::string* inner = string_member(s, "session_id"))
        sid = *inner;
      if (sid) {
        // With a harness, both harness and id must match a live pair. Without one, as for a
        // session given as a bare string, the id alone under any harness is enough to leave it
        // out.
        const std::string* harness = string_member(s, "harness");
        const bool live =
            harness != nullptr ? workers.live_ids.contains({*harness, *sid})
                               : std::any_of(workers.live_ids.begin(), workers.live_ids.end(),
                                             [&](const auto& pair) { return pair.second == *sid; });
        if (live) continue;
      }
      // A session without an id says so whole rather than as a cut-off word.
      const std::string shown_id =
          sid ? std::string(text::first_code_points(*sid, 8)) : text(s, "session_id");
      std::string model;
      const Json* observed = member(s, "observed_model");
      if (const std::string* m = observed ? string_member(*observed, "model") : nullptr)
        model = *m;
      else if (observed != nullptr && observed->is_string())
        model = observed->get<std::string>();
      else
        model = text(s, "model");
      items += "<li>" + esc(text(s, "phase")) + kDot + esc(text(s, "harness")) + kDot + esc(shown_id) + kDot +
               esc(model) + kDot + "ended " + esc(text(s, "ended_at")) + "</li>";
    }
  if (!items.empty())
    out += R"(<tr class="former-row"><td colspan="5"><details><summary>former sessions</summary><ul>)" + items +
           "</ul></details></td></tr>";
  return out;
}

}  // namespace jiv::ledger_workers
