/*
 * Folds the journaled tick rows of the arms into statuses, tries repairs, and tells the operator
 * about what is still wrong. A pass reads the clock, the settings and the org payload once, hands
 * them to the evaluation, journals that result, then runs lead settle on the same payload and
 * journals a second row. The evaluation must annotate before it heals and heal before it picks the
 * overdue arms. Repeat notices are held back through a token kept in the signals store, so the
 * token has to stay the same while the same trouble lasts.
 */
#include "arms/arm_watch/arm_watch.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "arms/lead_settle/lead_settle.h"
#include "arms/team_alarm/team_alarm.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config_daemon.h"
#include "config/agents_config/agents_settings.h"
#include "daemon/arms/arm_rows.h"
#include "daemon/context/context.h"
#include "feed/operator_notice/notice_store.h"
#include "feed/operator_notice/operator_notice.h"
#include "home/paths/paths.h"
#include "loops/arm_repair/readouts.h"
#include "loops/arm_repair/repair.h"
#include "loops/tick_ledger/explain.h"
#include "loops/tick_ledger/journal_read.h"
#include "loops/tick_ledger/tick_ledger.h"

namespace jiv::arm_watch {

namespace fs = std::filesystem;
using tick_ledger::ArmStatus;

namespace {

// Bounds only the joined lines; the tail with the pointer is added on top of it.
constexpr std::size_t kBodyBytes = 566;
constexpr std::size_t kDetailChars = 200;
constexpr const char* kKey = "arm_failing";
constexpr const char* kTitle = "control plane: needs attention";
constexpr const char* kPointer = "jiv agents status";

// Cuts by code points rather than bytes, so a multi-byte character is not split in the journaled
// text.
std::string cut(std::string_view s) { return std::string(text::first_code_points(s, kDetailChars)); }

// Gives the moment the trouble began, not its age, because the result goes into the dedupe token.
// With now 1000 and failing for 400 s it returns 600; a pass later, 1300 and 700 s give 600 again.
// An age larger than now yields 0 instead of wrapping round. An unobserved arm, or a failing one
// with no known duration, also gets the constant 0.
std::uint64_t since_of(const ArmStatus& s, std::uint64_t now) {
  if (s.producer_evidence == tick_ledger::ProducerEvidence::unobserved) return 0;
  if (s.failing) return s.failing_for_s ? (now > *s.failing_for_s ? now - *s.failing_for_s : 0) : 0;
  if (s.last_ts)
    if (auto at = time_text::parse_rfc3339_unix(*s.last_ts)) return *at;
  // With no readable timestamp the result moves with the clock, so the token differs from pass to
  // pass.
  return now;
}

}  // namespace

Split split(const StuckWork& stuck) {
  if (!stuck) return {{}, "stuck work unread: " + stuck.error()};
  return {*stuck, std::nullopt};
}

std::string notice_body(const std::vector<const ArmStatus*>& failing, const std::vector<stuck_work::Finding>& findings) {
  std::vector<std::string> lines;
  for (const ArmStatus* a : failing) lines.emplace_back(text::trim(a->line, text::Blanks::Unicode));
  for (const auto& f : findings) lines.push_back(f.detail);
  std::string body;
  std::size_t added = 0;
  for (const auto& line : lines) {
    const std::size_t grown = body.size() + (body.empty() ? 0 : 1) + line.size();
    // Stops at the first line that does not fit, even if a later one is shorter, so the lines left
    // out are a suffix of the list. Lines of 300 and 265 bytes just fit (300 + 1 + 265 = 566);
    // with 300 and 266 the second is dropped and the tail says "+1 more".
    if (grown > kBodyBytes) break;
    if (!body.empty()) body += "\n";
    body += line;
    ++added;
  }
  const std::size_t left = lines.size() - added;
  const std::string tail = left == 0 ? std::string(kPointer) : "+" + std::to_string(left) + " more: " + kPointer;
  // An empty body means there were no lines or the first was already too long; the tail then
  // stands alone without a leading newline.
  return body.empty() ? tail : body + "\n" + tail;
}

WatchOutcome tick_with_heal(std::vector<ArmStatus>& statuses, bool install_off_main, bool self_heal,
                            std::uint64_t threshold_s, const fs::path& store, std::uint64_t now, const fs::path& root,
                            const OrgPayload& org, const arm_repair::RepairRunner& run, const Seams& seams) {
  // A failed stuck-work or team read does not end the pass: it adds no findings, and its note
  // reaches only the detail, not the notice.
  Split stuck = split(seams.stuck(root));
  std::vector<stuck_work::Finding> team_findings;
  std::optional<std::string> team_note;
  if (!org) {
    team_note = "team unread: " + org.error();
  } else if (auto teams = team_alarm::evaluate(*org, store, now); !teams) {
    team_note = "team unread: " + teams.error();
  } else {
    team_findings = std::move(teams->findings);
    team_note = std::move(teams->note);
  }

  auto facts = arm_repair::RepairFacts::live(stuck.findings);
  // The caller's value replaces the one live() read, so the evaluation follows its argument.
  facts.off_main = install_off_main;
  arm_repair::annotate(statuses, facts);

  const std::string heal_note =
      arm_repair::heal(statuses, stuck.findings, self_heal, store, now, threshold_s, run);
  // Claims were just released: the notice tells the stuck work as it stands now.
  if (heal_note.find("dead_holder:") != std::string::npos) stuck = split(seams.stuck(root));

  // Copied only after the possible second search, so findings cleared by healing are not reported.
  std::vector<stuck_work::Finding> findings = stuck.findings;
  findings.insert(findings.end(), team_findings.begin(), team_findings.end());
  // Holds pointers to statuses, so the vector must not grow or be reordered from here until the
  // notice is built.
  const auto failing = arm_repair::overdue_arms(statuses, threshold_s);

  WatchOutcome out;
  std::string part;
  if (failing.empty() && findings.empty()) {
    operator_notice::forget_at(store, kKey);
    out.skip_reason = "clear";
    part = "no arm past threshold";
  } else {
    std::vector<std::string> keys;
    for (const ArmStatus* a : failing) keys.push_back(a->arm + "@" + std::to_string(since_of(*a, now)));
    for (const auto& f : findings) keys.push_back(f.id);
    // Sorting makes the token depend on the set of troubles, not on the order in which they were
    // found.
    std::sort(keys.begin(), keys.end());
    std::string token;
    for (std::size_t i = 0; i < keys.size(); ++i) token += (i ? "," : "") + keys[i];
    auto notify = seams.notify ? seams.notify : [](const std::string& title, const std::string& body,
                                                   const std::string& pointer) {
      return operator_notice::notify_operator_confirmed(title, body, pointer);
    };
    const auto sent = operator_notice::notify_signal_via(
        store, now, threshold_s, kKey, token, kTitle, notice_body(failing, findings),
        [&](const std::string& title, const std::string& body) { return notify(title, body, kPointer); });
    // Only a sent notice counts as acted. A deduped one leaves acted at 0 and gives no skip
    // reason, while held and failed sends each name theirs.
    switch (sent) {
      case operator_notice::SignalOutcome::Sent:
        out.acted = 1;
        part = cut("notified: " + token);
        break;
      case operator_notice::SignalOutcome::Deduped:
        part = "deduped";
        break;
      case operator_notice::SignalOutcome::RateHeld:
        out.skip_reason = "rate_held";
        part = cut("held: " + token);
        break;
      case operator_notice::SignalOutcome::Failed:
        out.skip_reason = "notify_failed";
        part = "send failed; next tick retries";
        break;
    }
  }
  out.detail = heal_note;
  // Joins what is present after the heal note, in fixed order: the notice result, the stuck-work
  // note, the team note.
  for (const std::optional<std::string>& extra : {std::optional<std::string>(part), stuck.note, team_note})
    if (extra && !extra->empty()) out.detail += "; " + *extra;
  return out;
}

SettleRow settle_row(const OrgPayload& org, const fs::path& root, std::uint64_t now) {
  if (!org) return {0, "error", cut("team unread: " + org.error())};
  const auto settled = lead_settle::run(*org, root, now);
  std::size_t teams = 0;
  // The type is checked before the lookup, so a payload of another shape counts as 0 teams.
  if (org->is_object())
    if (auto it = org->find("teams"); it != org->end() && it->is_array()) teams = it->size();
  std::string detail = "teams=" + std::to_string(teams) + " reads=" + std::to_string(settled.reads) +
                       " mailed=" + std::to_string(settled.mailed);
  if (!settled.summary.empty()) detail += "; " + settled.summary;
  // Mailing nothing is journaled as "clear"; otherwise acted is the number mailed and no skip
  // reason is set.
  return {settled.mailed, settled.mailed == 0 ? std::optional<std::string>("clear") : std::nullopt, cut(detail)};
}

void run_pass(const paths::AgentsHome& home, const fs::path& root) {
  // One clock reading serves the whole pass, so ages, tokens and both evaluations agree on the
  // time.
  const std::uint64_t now = time_text::unix_secs_or_zero(time_text::now());
  const auto journals = tick_ledger::journals(home);
  auto statuses = tick_ledger::read_arms(journals, now);
  tick_ledger::fill_arm_values(statuses, root);
  const auto trace = tick_ledger::read_tick_trace_live(journals, statuses, now);
  // The daemon runs this pass itself; its liveness is not what the watch reads.
  tick_ledger::explain_inner(statuses, tick_ledger::DaemonLiveness::not_read(), trace);
  const std::uint64_t threshold = agents_config::notify_arm_failing_after_s(root);
  const fs::path store = operator_notice::notify_signals_path();
  // Built without findings because only off_main is wanted here; the evaluation gathers its own
  // facts once the stuck work is known.
  const bool off_main = arm_repair::RepairFacts::live({}).off_main;
  const OrgPayload org = team_alarm::read_org_payload(root);
  const bool heal_on = agents_config::self_heal_enabled(root);
  const auto outcome = tick_with_heal(statuses, off_main, heal_on, threshold, store, now, root, org,
                                      [&](const std::string& verb) { return arm_repair::run_repair(verb, root); });
  const auto interval = static_cast<std::uint64_t>(kPeriod.count());
  // The watch row is written before lead settle starts, so it does not wait on that work.
  daemon_arms::journal_tick(home, "arm_watch", outcome.acted, outcome.skip_reason, outcome.detail, interval);
  const auto settle = settle_row(org, root, now);
  daemon_arms::journal_tick(home, "lead_settle", settle.acted, settle.skip_reason, settle.detail, interval);
}

void run_arm(const daemon::Ctx& ctx) { run_pass(ctx.home, ctx.options.workdir); }

}  // namespace jiv::arm_watch
