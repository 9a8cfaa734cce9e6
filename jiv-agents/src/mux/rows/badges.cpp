/*
 * Derives loop badges and hold marks for agent rows from evidence outside the registry. For
 * badges, the ages of recent loop_check events are gathered by session, a row's name is turned
 * into node ids, and a live claim on such a node yields the session that links the row to an age.
 * Hold marks are a separate pass that reads one small file per bus-only row. Input that cannot be
 * read or parsed leaves the row without a badge or mark.
 */
#include "mux/rows/badges.h"

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/probes.h"
#include "claims/store/read_at_path.h"
#include "home/paths/paths.h"
#include "journal/event_store/query.h"
#include "mail/inject/hold_store.h"
#include "mux/rows/host.h"
#include "mux/rows/node_ids.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::agents_view {

namespace fs = std::filesystem;
using Json = json_text::Json;

namespace {

// In seconds. It bounds the journal query and is tested again on the age found, inclusively: 1800
// still gives a badge, 1801 does not.
constexpr uint64_t kFireWindow = 1800;
constexpr std::string_view kSessionHolder = "target-session:";

std::map<std::string, uint64_t> newest_fire_ages(uint64_t now) {
  std::map<std::string, uint64_t> newest;
  event_store::EventQuery q;
  q.types = {"loop_check"};
  // The query takes milliseconds. A `now` smaller than the window starts at 0, as the unsigned
  // subtraction would wrap.
  q.since_ms = now < kFireWindow ? 0 : static_cast<int64_t>((now - kFireWindow) * 1000);
  auto rows = event_store::query_events(events_journal_path(), q);
  if (!rows) return {};
  for (const auto& row : *rows) {
    auto line = json_text::parse(row.line);
    if (!line || !line->is_object()) continue;
    auto type = line->find("type");
    if (type == line->end() || !type->is_string() || type->get_ref<const std::string&>() != "loop_check") continue;
    const Json* sid = nullptr;
    if (auto data = line->find("data"); data != line->end() && data->is_object())
      if (auto s = data->find("session_id"); s != data->end() && s->is_string()) sid = &*s;
    auto ts = line->find("ts");
    if (!sid || ts == line->end() || !ts->is_string()) continue;
    auto at = time_text::parse_rfc3339(ts->get_ref<const std::string&>());
    if (!at) continue;
    uint64_t secs = time_text::unix_secs_or_zero(*at);
    // A session seen for the first time starts at 0, and a later time replaces it, so the result
    // does not depend on the order of the events.
    auto& kept = newest[sid->get<std::string>()];
    if (secs > kept) kept = secs;
  }
  std::map<std::string, uint64_t> ages;
  // An event dated after `now` counts as age 0 instead of wrapping to a huge one.
  for (const auto& [sid, ts] : newest) ages[sid] = ts > now ? 0 : now - ts;
  return ages;
}

// A machine id on the record decides alone, and the host name is compared when there is none. If
// this machine's own id comes back empty, a record with an id is accepted as local.
bool this_machine(const claims::ClaimRecord& r) {
  if (r.machine_id && !r.machine_id->empty()) {
    std::string ours = machine_id();
    return ours.empty() || *r.machine_id == ours;
  }
  return !r.host.empty() && r.host == hostname();
}

}  // namespace

fs::path events_journal_path() {
  if (auto home = env::nonempty("JIV_AGENTS_HOME")) {
    fs::path parent = fs::path(*home).parent_path();
    // A home of a single relative part, such as `agents`, has an empty parent, and `.jiv` in the
    // working directory is used.
    return (parent.empty() ? fs::path(".jiv") : parent) / "events.jsonl";
  }
  auto home = env::var("HOME");
  return fs::path(home ? *home : ".") / ".jiv" / "events.jsonl";
}

std::optional<std::string> live_claim_session(const fs::path& claims_dir, std::string_view node_id) {
  auto record = claim_store::read_at_path(claims_dir / (claims::encode_key("node:" + std::string(node_id)) + ".lock"));
  if (!record || !*record) return std::nullopt;
  const auto& r = **record;
  // A pid has meaning on the machine that recorded it, so the record's origin is settled before
  // the probe.
  if (!r.pid || *r.pid <= 0 || !this_machine(r)) return std::nullopt;
  auto probe = claims::probe_pid(*r.pid);
  if (probe.kind == claims::PidProbe::Kind::Gone) return std::nullopt;
  // A live pid may have been reused, so its start must also fit the time the claim was acquired. A
  // probe that is neither Gone nor Alive leaves the claim standing.
  if (probe.kind == claims::PidProbe::Kind::Alive && !claims::started_by(probe.start_ms, r.acquired_at))
    return std::nullopt;
  // The bare prefix names no session and is refused like a foreign holder.
  if (!r.holder.starts_with(kSessionHolder) || r.holder.size() == kSessionHolder.size()) return std::nullopt;
  return r.holder.substr(kSessionHolder.size());
}

TruthBadges build_truth_badges(std::string_view registry_text, uint64_t now) {
  TruthBadges badges;
  auto doc = json_text::parse(registry_text);
  if (!doc || !doc->is_object()) return badges;
  auto list = doc->contains("agents") ? doc->find("agents") : doc->find("entries");
  if (list == doc->end() || !list->is_array()) return badges;
  auto ages = newest_fire_ages(now);
  auto claims_dir = claims_root::global_claims_dir();
  if (!claims_dir) return badges;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    const std::string& n = name->get_ref<const std::string&>();
    std::optional<std::string> session;
    // The first candidate with a live claim ends the search, even if its session turns out to have
    // no recent loop check.
    for (const auto& c : node_id_candidates(n)) {
      if (!is_well_formed_node_id(c)) continue;
      if ((session = live_claim_session(*claims_dir, c))) break;
    }
    if (!session) continue;
    auto age = ages.find(*session);
    if (age == ages.end() || age->second > kFireWindow) continue;
    // Minutes are rounded down: 59 gives "59s", 60 to 119 give "1m", and 1800 gives "30m".
    badges[n] = age->second < 60 ? "loop " + std::to_string(age->second) + "s ago"
                                 : "loop " + std::to_string(age->second / 60) + "m ago";
  }
  return badges;
}

void overlay_truth_badges(std::vector<RegistryAgent>& rows, const TruthBadges& badges) {
  if (badges.empty()) return;
  for (auto& r : rows) {
    // A state the row already has outranks the badge, and an exited row must not show as working.
    if (r.state || r.exited) continue;
    auto it = badges.find(r.name);
    if (it == badges.end()) continue;
    r.state = WorkState::Working;
    r.state_reason = it->second;
  }
}

namespace hold_marks {

void overlay_hold_marks(std::vector<RegistryAgent>& rows, uint64_t now) {
  // A hold clock is a few hundred bytes.
  constexpr size_t kHoldCap = 64 * 1024;
  for (auto& r : rows) {
    if (!r.bus_only || !r.harness_session_id) continue;
    std::string key = mail_hold::identity_key(*r.harness_session_id);
    auto path = mail_hold::hold_sidecar_path(key);
    if (!path) continue;
    auto text = safe_read::read_regular(*path, kHoldCap);
    if (!text) continue;
    auto doc = json_text::parse(*text);
    if (!doc || !doc->is_object()) continue;
    auto until = doc->find("until");
    auto source = doc->find("source");
    if (until == doc->end() || !until->is_string() || source == doc->end() || !source->is_string()) continue;
    auto secs = time_text::rfc3339_like_to_secs(until->get_ref<const std::string&>());
    // The end is exclusive: a hold until exactly `now` is over. This pass sets the mark and does
    // not clear one already there.
    if (secs && now < *secs && source->get_ref<const std::string&>() == "conversation") r.held = true;
  }
}

}  // namespace hold_marks

}  // namespace jiv::agents_view
