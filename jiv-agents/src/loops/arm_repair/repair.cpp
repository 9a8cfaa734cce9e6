/*
 * Gives each arm that needs it a cause, a repair, a heal text and a finished line. explain takes
 * the first explanation from the tick ledger, gathers the facts it needs from the source pin and
 * the stuck-work findings, and passes both to annotate. There main_pass settles each arm by
 * itself, and upstream_pass then redirects arms that wait on a broken one. held_flight links the
 * two sources: it reads a held tick's detail and checks whether the holder's process is gone.
 */
#include "loops/arm_repair/repair.h"

#include <limits>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/probes.h"
#include "home/state_layout/state_layout.h"
#include "loops/tick_ledger/arm_advice.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::arm_repair {

using tick_ledger::ArmStatus;
using tick_ledger::ProducerEvidence;

namespace {

// A source pin is a few fields; anything larger is not one and reads as no pin.
constexpr std::size_t kSourcePinCap = 64 * 1024;

// A hold this young may still be released by its holder's own exit path.
constexpr std::uint64_t kHeldFloorS = 300;

// These must match the detail text to the letter, blanks included. "held by " has no leading
// blank, so a detail with an empty key still matches.
constexpr std::string_view kFlight = "flight ", kHeldBy = "held by ", kFor = " for ",
                           kSingleFlight = "single-flight:";

bool switched_off(const ArmStatus& s) { return s.arm_key && s.arm_value == "false"; }

bool contains(const std::optional<std::string>& text, std::string_view needle) {
  return text && text->find(needle) != std::string::npos;
}

std::optional<std::string> opt(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// A missing HOME or an unreadable pin gives nullopt, which install_off_main takes as not off main.
std::optional<std::string> source_pin_text() {
  auto home = env::var("HOME");
  if (!home) return std::nullopt;
  auto text = safe_read::read_regular(state_layout::place(std::filesystem::path(*home) / ".jiv", "source-pin.json"),
                                      kSourcePinCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// "{row} cause={cause} ({text})" for a line the explanation left empty.
void fill_empty_line(ArmStatus& s, std::string_view cause, std::string_view text) {
  // A line the explanation already wrote is kept, so its wording wins over the general text.
  if (s.line.empty()) s.line = tick_ledger::render_row(s) + " cause=" + std::string(cause) + " (" + std::string(text) + ")";
}

// The cause of a stale or failing arm the explanation left open, read from its tick.
std::string classify(const ArmStatus& s, std::optional<std::string>& repair) {
  const std::string detail = s.detail.value_or("");
  // The order decides when several signs are present: a failing parent-gone tick comes first, then
  // the skip reason, and the free text of the detail last.
  if (s.failing && contains(s.detail, "parent-gone")) return "parent_gone";
  if (s.skip_reason == "timeout") return "timeout";
  if (s.skip_reason == "budget_spent") return "budget_spent";
  if (s.skip_reason == "select-unmeasured") {
    // Only the two causes whose advice depends on the detail set a repair; for the others it stays
    // empty and the caller takes the table's.
    repair = arm_advice::select_unmeasured_repair(detail);
    return "select_unmeasured";
  }
  if (s.skip_reason == "grant_queue_timeout") return "grant_queue_timeout";
  if (contains(s.detail, "TimeoutExpired")) return "timeout";
  if (contains(s.detail, "printed no path")) return "output_contract";
  if (contains(s.detail, "not a git repository")) {
    repair = arm_advice::cwd_not_checkout_repair(detail);
    return "cwd_not_checkout";
  }
  return "unclassified";
}

// The order of the branches is the priority: pause, switch, starvation, then faults. Most paths
// append a suffix to the line, so a second run over the same statuses would append it again.
void main_pass(ArmStatus& s, const RepairFacts& facts) {
  // An arm that was never observed has no tick to read a cause from, so this pass leaves it as it
  // is.
  if (s.producer_evidence != ProducerEvidence::observed) return;
  if (s.cause == "fleet_stop" || s.cause == "loops_paused") {
    // Held on purpose: the pause's own reader is the repair, and nobody heals a pause.
    const auto e = arm_advice::entry(*s.cause, s.scheduler);
    // The suffix is built from the status itself, so the repair has to be in place before it is
    // appended.
    s.repair = opt(e.repair);
    fill_empty_line(s, *s.cause, e.text);
    s.line += arm_advice::suffix(s);
    return;
  }
  // Checked before starvation, so an arm that is both off and starved is told to switch on: with
  // the key heal.enabled the repair reads "jiv config set heal.enabled true".
  if (switched_off(s)) {
    s.cause = "unarmed";
    s.repair = "jiv config set " + *s.arm_key + " true";
    fill_empty_line(s, "unarmed", arm_advice::entry("unarmed", s.scheduler).text);
    s.line += arm_advice::suffix(s);
    return;
  }
  if (s.starved) {
    s.cause = "starved";
    s.repair = s.reader.value_or("jiv agents loops table");
    fill_empty_line(s, "starved", arm_advice::entry("starved", s.scheduler).text);
    s.line += arm_advice::suffix(s);
    return;
  }
  // Asked before the health test because a dead holder is a fault even when the arm looks neither
  // stale nor failing.
  const auto held = held_flight(s, facts);
  if (!s.stale && !s.failing && !held) return;
  // A young daemon and a switch that is off are not faults to repair.
  if (s.cause == "daemon_young" || s.cause == "configured_off") return;

  // These stay empty when the explanation's own cause stands; the last part of the function then
  // only adds advice to it.
  std::optional<std::string> cause, repair;
  if (held) {
    // Marked before the row is drawn again below, so that the row is rendered from a status that
    // already counts as failing.
    s.failing = true;
    s.failing_for_s = held->held_s;
    cause = "dead_holder";
    repair = held->repair;
  } else if (facts.off_main && (s.scheduler == "daemon" || s.scheduler == "launchd:local.jiv.pr-watcher")) {
    // Whatever else the arm shows, a build from outside main is what to fix first.
    cause = "stale_build";
  } else if (!s.cause) {
    cause = classify(s, repair);
  }

  if (cause) {
    // A new cause makes the old line wrong, so the line is rebuilt in full instead of being filled
    // only when empty.
    const auto e = arm_advice::entry(*cause, s.scheduler);
    s.cause = *cause;
    s.repair = repair ? repair : opt(e.repair);
    s.heal = opt(e.heal);
    s.line = tick_ledger::render_row(s) + " cause=" + *cause + " (" + std::string(e.text) + ")" + arm_advice::suffix(s);
    return;
  }
  const auto e = arm_advice::entry(*s.cause, s.scheduler);
  // The repair for this cause depends on the tick's detail, so the table's fixed text is not used.
  s.repair = *s.cause == "select_unmeasured" ? std::optional(arm_advice::select_unmeasured_repair(s.detail.value_or("")))
                                             : opt(e.repair);
  s.heal = opt(e.heal);
  fill_empty_line(s, *s.cause, e.text);
  s.line += arm_advice::suffix(s);
}

// A copy and not a pointer, because upstream_pass rewrites the statuses while it still needs the
// original advice.
struct Broken {
  std::string arm;
  std::optional<std::string> repair, heal;
};

void upstream_pass(std::vector<ArmStatus>& statuses) {
  // Taken before any arm is pointed upstream, so a chain does not pass its advice on.
  std::vector<Broken> broken;
  // An arm without a heal text is left out, so arms waiting on it keep their own cause.
  for (const auto& s : statuses)
    if (tick_ledger::needs_attention(s) && s.heal) broken.push_back({s.arm, s.repair, s.heal});
  // If C waits on B and B on A, and all three are broken, B gets A's advice and C gets the advice
  // B had before this loop.
  for (auto& s : statuses) {
    if (!tick_ledger::needs_attention(s)) continue;
    const auto up = tick_ledger::upstream_of(s.arm);
    if (!up) continue;
    const Broken* b = nullptr;
    for (const auto& c : broken)
      if (c.arm == *up) {
        b = &c;
        break;
      }
    if (!b) continue;
    // Replaces whatever main_pass found for this arm, since its own symptom is taken to follow
    // from the upstream fault.
    s.cause = "upstream_down";
    s.upstream = *up;
    s.repair = b->repair;
    s.heal = b->heal;
    s.line = tick_ledger::render_row(s) + " cause=upstream_down (" + *up + " is down; this arm waits on it)" +
             arm_advice::suffix(s);
  }
}

}  // namespace

// A pin that is missing, unparsable or not an object counts as not off main, so a damaged pin does
// not mark arms as stale builds.
bool install_off_main(const std::optional<std::string>& source_pin) {
  if (!source_pin) return false;
  auto doc = json_text::parse(*source_pin);
  if (!doc || !doc->is_object()) return false;
  // A missing field or one that is not a string simply does not match. Either of the two fields
  // below is enough.
  auto is = [&](const char* key, std::string_view want) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  return is("worktree_kind", "linked_worktree") || is("eligibility", "divergent");
}

RepairFacts RepairFacts::live(const std::vector<stuck_work::Finding>& findings) {
  RepairFacts f;
  f.off_main = install_off_main(source_pin_text());
  // Findings of any kind are taken as long as they name a key and a holder; the root may be absent
  // and is handled in held_flight.
  for (const auto& finding : findings)
    if (finding.key && finding.holder)
      f.holders.push_back({*finding.key, *finding.holder,
                           finding.repo_root ? std::optional<std::filesystem::path>(*finding.repo_root) : std::nullopt});
  f.pid_gone = [](std::int32_t pid) { return claims::probe_pid(pid).kind == claims::PidProbe::Kind::Gone; };
  return f;
}

// Takes apart a detail such as "flight sweep held by single-flight:4242:x for 900s" into key
// "sweep", pid 4242 and 900 s. Any part that does not fit gives nullopt, and so does a process not
// known to be gone.
std::optional<HeldFlight> held_flight(const ArmStatus& s, const RepairFacts& facts) {
  if (s.skip_reason != "held" || !s.detail || s.detail->rfind(kFlight, 0) != 0) return std::nullopt;
  const std::string_view rest = std::string_view(*s.detail).substr(kFlight.size());
  const auto by = rest.find(kHeldBy);
  if (by == std::string_view::npos) return std::nullopt;
  const std::string key(text::trim(rest.substr(0, by), text::Blanks::Unicode));
  const std::string_view after = rest.substr(by + kHeldBy.size());
  const auto for_at = after.find(kFor);
  if (for_at == std::string_view::npos) return std::nullopt;
  const std::string_view holder = after.substr(0, for_at);
  std::string_view secs = text::trim(after.substr(for_at + kFor.size()), text::Blanks::Unicode);
  while (!secs.empty() && secs.back() == 's') secs.remove_suffix(1);
  const auto held_s = text::parse_decimal<std::uint64_t>(secs);
  // The floor itself is still too young: 300 s is rejected and 301 s passes.
  if (!held_s || *held_s <= kHeldFloorS) return std::nullopt;

  if (holder.rfind(kSingleFlight, 0) != 0) return std::nullopt;
  std::string_view pid_text = holder.substr(kSingleFlight.size());
  // The pid ends at the next colon; without one, the whole rest is taken.
  pid_text = pid_text.substr(0, pid_text.find(':'));
  // Parsed in 64 bits and then range-checked, because a plain cast would wrap: 4294967297 would
  // become pid 1 and the wrong process would be probed.
  const auto pid = text::parse_decimal<std::int64_t>(pid_text, {.plus = true, .minus = true});
  if (!pid || *pid < std::numeric_limits<std::int32_t>::min() || *pid > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  // Facts built without a probe prove nothing, and calling an empty function would throw, so that
  // case also gives nullopt.
  if (!facts.pid_gone || !facts.pid_gone(static_cast<std::int32_t>(*pid))) return std::nullopt;

  // The holder must match; the key is compared only when the detail had one. The first match wins.
  const HeldClaim* known = nullptr;
  for (const auto& h : facts.holders)
    if (h.holder == holder && (key.empty() || h.key == key)) {
      known = &h;
      break;
    }
  // The claims directory the report found it in tells the release where to look;
  // without a key there is nothing to name, so the operator reads the status.
  std::string repair = known && known->repo_root ? arm_advice::release_verb(known->key, known->holder, known->repo_root)
                       : key.empty()             ? std::string("jiv agents status")
                                                 : arm_advice::release_verb(key, holder, std::nullopt);
  return HeldFlight{std::move(repair), *held_s};
}

void annotate(std::vector<ArmStatus>& statuses, const RepairFacts& facts) {
  // Every arm must be through main_pass before upstream_pass starts, since that pass copies the
  // repair and heal texts set here.
  for (auto& s : statuses) main_pass(s, facts);
  upstream_pass(statuses);
}

void explain(std::vector<ArmStatus>& statuses, const tick_ledger::DaemonLiveness& daemon,
             const tick_ledger::TickTrace& trace) {
  // Runs first because main_pass builds on the causes and lines it leaves.
  tick_ledger::explain_inner(statuses, daemon, trace);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // Without a readable working directory the search starts from ".". If collecting fails, the list
  // is empty: dead holders are still recognised by their pid, but the repair can no longer name
  // the root.
  auto findings = stuck_work::collect(ec ? std::filesystem::path(".") : cwd);
  annotate(statuses, RepairFacts::live(findings ? *findings : std::vector<stuck_work::Finding>{}));
}

}  // namespace jiv::arm_repair
