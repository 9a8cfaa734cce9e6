/*
 * Turns one org payload into findings about teams that have ready work but no lead, with the
 * operator notice store as memory between passes. The org read runs `jiv` under a time bound and
 * gives back parsed JSON or one error text. evaluate then refuses a payload it cannot judge, walks
 * the teams, and starts, reads or drops a clock in the store for each usable scope. A team past
 * its grace goes through empty_team_finding; one still inside it adds to the note. The caller
 * supplies `now`, and passes must share the same store for the clocks to run on.
 */
#include "arms/team_alarm/team_alarm.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/text/text.h"
#include "board/fold/org_fold.h"
#include "checkin/records/jiv_verb.h"
#include "evidence/scrape/scrape.h"
#include "feed/operator_notice/notice_store.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/machine/machine.h"

namespace jiv::team_alarm {

namespace fs = std::filesystem;
using json_text::str_member;

namespace {

// Used for the store keys and for the finding ids. Clocks stored under another prefix would no
// longer be found or cleaned up, so a change here strands the ones already on disk.
constexpr const char* kKeyPrefix = "team_empty:";
constexpr std::uint64_t kDefaultThresholdMinutes = 60;

// A member along `pointer` through objects only; none where a step is missing
// or not an object (outside input, so no step may throw).
const Json* at_pointer(const Json& v, std::string_view pointer) {
  // For "/summary/reason" the loop takes "summary", keeps "/reason", takes "reason" and ends with
  // an empty rest. An empty pointer gives back `v` itself. The result points into `v` and lives no
  // longer than it does.
  const Json* at = &v;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);
    const auto slash = pointer.find('/');
    const std::string step(pointer.substr(0, slash));
    pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
    if (!at->is_object()) return nullptr;
    auto it = at->find(step);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Strict on purpose of type: a missing member, the string "yes" or the number 1 all count as not
// true.
bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }


}  // namespace

std::uint64_t org_deadline_s(std::optional<double> load_1m, unsigned processors) {
  return machine::load_scaled_secs(load_1m, processors, 30, 150);
}

std::uint64_t org_deadline_s() { return machine::load_scaled_secs(30, 150); }

Result<Json, std::string> read_org_payload_within(const fs::path& root, std::uint64_t deadline_s) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"agents", "org", "--nodes"});
  cmd.cwd = root;
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), deadline_s);
  const std::string d = std::to_string(deadline_s);
  if (!r || r->timed_out) return Err("the org read timed out after " + d + "s");
  if (r->signal()) return Err("the org read was killed at its " + d + "s load-scaled bound");
  // A plain failure is named by its stderr: "first", "registry locked" and blank lines give
  // "registry locked", and an empty stderr gives "no stderr".
  if (r->exit_code() != 0) return Err("the org read failed: " + lead_checkin::stderr_cause(text::utf8_lossy(r->err)));
  // The parser's own text names where the payload went wrong.
  try {
    return Json::parse(r->out);
  } catch (const nlohmann::json::exception& e) {
    return Err("the org payload did not parse: " + std::string(e.what()));
  }
}

Result<Json, std::string> read_org_payload(const fs::path& root) { return read_org_payload_within(root, org_deadline_s()); }

std::optional<std::string> s_str(const Json& fold) { return str_member(fold, "reason"); }

stuck_work::Finding empty_team_finding(const Json& team, const std::string& scope, std::uint64_t empty_age_s,
                                       std::uint64_t threshold_minutes, std::uint64_t since,
                                       const std::vector<std::string>& unclaimed) {
  const auto manifest = str_member(team, "manifest_path");
  const std::string where = manifest ? "team on manifest " + *manifest : "team on the manifest";
  const std::string holder = str_member(team, "holder").value_or("unknown holder");
  stuck_work::Finding f;
  // The id joins scope and start time, so it stays the same while one empty spell lasts and
  // differs for a spell that starts at another second.
  f.id = std::string(kKeyPrefix) + scope + "@" + std::to_string(since);
  // Minutes are whole and rounded down: 1859 s reads as 30m. The "30m grace" is fixed text, as is
  // the "1800s" in evaluate's note, so both must follow a change of kGraceSecs.
  f.detail = "no lead on scope " + scope + ": " + where + ", holder " + holder + ", 0 live rows; empty " +
             std::to_string(empty_age_s / 60) + "m against a 30m grace; " + std::to_string(unclaimed.size()) +
             " ready over " + std::to_string(threshold_minutes) + "m with no worker (" + org_fold::named_ids(unclaimed) +
             "); respawn: jiv agents spawn --promote " + scope +
             " --hand-off; this notifies only, it gates no dispatch and takes no team";
  f.holder = holder;
  f.kind = "empty_team";
  return f;
}

Result<Evaluation, std::string> evaluate(const Json& payload, const fs::path& store, std::uint64_t now) {
  // These checks come before any store access, so an unreadable registry or a sweep that did not
  // run cannot wipe clocks by looking like a list with no teams.
  if (!is_true(at_pointer(payload, "/registry_readable"))) {
    const Json* reason = at_pointer(payload, "/summary/reason");
    return Err("registry unreadable: " +
               (reason && reason->is_string() ? reason->get<std::string>() : "the registry could not be read"));
  }
  if (!is_true(at_pointer(payload, "/summary/sweep_ran")))
    return Err(std::string("the manifest-only sweep did not run, so a zero answer is an absence"));
  const Json* teams = at_pointer(payload, "/teams");
  if (!teams || !teams->is_array()) return Err(std::string("the org payload carries no teams list"));
  Evaluation out;
  std::vector<std::string> notes;
  std::set<std::string> live;
  for (const Json& team : *teams) {
    const auto scope = str_member(team, "scope");
    // A team without a string scope is passed over before its fold is looked at, so it neither
    // ends the pass nor gets a key.
    if (!scope) continue;
    auto fold_it = team.find("scope_nodes");
    // An error from here on ends the pass halfway: clocks already changed for earlier teams stay
    // changed, and the cleanup after the loop does not run.
    if (fold_it == team.end()) return Err("scope " + *scope + " carries no fold");
    const Json& fold = *fold_it;
    if (str_member(fold, "status") != "ok")
      return Err("scope " + *scope + " fold unread: " + s_str(fold).value_or("the fold did not run"));
    std::vector<std::string> unclaimed;
    if (const Json* ids = at_pointer(fold, "/stuck/unclaimed"); ids && ids->is_array())
      for (const Json& id : *ids)
        if (id.is_string()) unclaimed.push_back(id.get<std::string>());
    const std::string key = kKeyPrefix + *scope;
    // Marks the scope as still listed, whatever its state, so the cleanup at the end leaves its
    // key to the branches below.
    live.insert(key);
    if (str_member(team, "status") == "manifest-only" && !unclaimed.empty()) {
      const auto age = operator_notice::first_seen_age_s(store, key, now);
      // The grace ends at exactly 1800 s, not one second later.
      if (age && *age >= kGraceSecs) {
        std::uint64_t threshold = kDefaultThresholdMinutes;
        // A negative, fractional or non-numeric threshold falls back to 60 minutes.
        if (const Json* t = at_pointer(fold, "/stuck/threshold_minutes"); t && t->is_number_unsigned())
          threshold = t->get<std::uint64_t>();
        // Gives the moment the clock started, which does not move between passes: first seen at
        // 1000, a pass at 2800 has age 1800 and one at 3400 has age 2400, and both give 1000. An
        // age beyond `now` gives 0 instead of wrapping.
        const std::uint64_t since = now > *age ? now - *age : 0;
        out.findings.push_back(empty_team_finding(team, *scope, *age, threshold, since, unclaimed));
        continue;
      }
      // Stays 0 for a team seen for the first time, whose clock starts now. An age that gets here
      // is below kGraceSecs, so the subtraction in the note cannot wrap.
      std::uint64_t shown = 0;
      if (age) {
        shown = *age;
      } else {
        (void)operator_notice::mark_once(store, key, "empty");
      }
      notes.push_back("team " + *scope + " empty " + std::to_string(shown) + "s into a 1800s grace: " +
                      std::to_string(kGraceSecs - shown) + "s more");
    } else {
      // A lead or the lack of waiting nodes ends the spell; a later one starts again from zero.
      operator_notice::forget_at(store, key);
    }
  }
  // Reached only when every team was judged, so `live` is complete and a key outside it belongs to
  // a scope no longer listed.
  for (const auto& key : operator_notice::keys_with_prefix(store, kKeyPrefix))
    if (!live.count(key)) operator_notice::forget_at(store, key);
  for (std::size_t i = 0; i < notes.size(); ++i) out.note += (i ? "; " : "") + notes[i];
  return out;
}

}  // namespace jiv::team_alarm
