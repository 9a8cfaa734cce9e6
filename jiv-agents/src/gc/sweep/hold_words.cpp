/*
 * Builds the text the sweep reports: the reason, detail and age of a hold, and the one-line
 * evidence of a retirement. The words come from keep_hold or probe_unread_detail, the age from
 * hold_age, and make_hold packs such pieces into a Hold. For a retirement, retirement_evidence
 * wraps base_text, which hands the one-node case to one_node_text. No state is kept and no clock
 * is read; the time comes in as an argument. The branches are tested in order of precedence, so
 * moving one changes the text a row gets.
 */
#include "base/text/text.h"
#include "gc/sweep/hold_words.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/time_text/time_text.h"
#include "gc/sweep/stale_do.h"

namespace jiv::gc_sweep {

bool stop_class(std::string_view reason) {
  return reason == hold_reason::kStopRefused || reason == hold_reason::kNeedsLiveStop;
}

HoldAge hold_age(std::optional<std::int64_t> probe_age_s, std::string_view created_at, std::int64_t now) {
  // The optional is tested, not the number, so a probe age of 0 still counts as an answer and
  // created_at is not parsed.
  if (probe_age_s) return {probe_age_s, "transcript quiet"};
  if (auto created = time_text::parse_rfc3339_unix(created_at)) {
    const std::int64_t age = now - static_cast<std::int64_t>(*created);
    // A row created at 23:00 and swept at midnight gives 3600; one dated a day ahead gives -86400,
    // which is raised to 0.
    return {std::max<std::int64_t>(age, 0), "row created"};
  }
  return {std::nullopt, "unmeasured"};
}

Hold make_hold(std::string id, std::string_view reason, std::string detail, const HoldAge& age) {
  Hold h;
  h.id = std::move(id);
  h.reason = std::string(reason);
  h.detail = std::move(detail);
  h.age_s = age.age_s;
  h.age_basis = age.basis;
  h.escalated = false;  // escalation is the reap verb's, after the sweep
  return h;
}

std::optional<std::pair<std::string, std::string>> keep_hold(const gc::KeepReason& keep) {
  using P = std::pair<std::string, std::string>;
  using namespace gc::keep;
  return std::visit(
      [](const auto& k) -> std::optional<P> {
        using T = std::decay_t<decltype(k)>;
        // decltype(k) is a const reference, so T has to be decayed before these comparisons can
        // match. A reason without a branch lands in the final else and files no hold; a new reason
        // that should hold needs its own branch, and the compiler will not ask for it.
        if constexpr (std::is_same_v<T, NoProvenance>)
          return P{std::string(hold_reason::kNoProvenance), "no source resolved a node: sessions, registry, name, transcript"};
        else if constexpr (std::is_same_v<T, NodeConflict>)
          return P{std::string(hold_reason::kSourcesDisagree), k.a + " vs " + k.b};
        else if constexpr (std::is_same_v<T, PlanningUnclosed>)
          return P{std::string(hold_reason::kPlanningUnfinished), planning_hold_detail(k.node, k.status)};
        else if constexpr (std::is_same_v<T, TranscriptUnresolved>)
          return P{std::string(hold_reason::kTranscriptUnresolved), std::string(hold_detail::kAbsenceIsNotQuiet)};
        else if constexpr (std::is_same_v<T, OpenPr>)
          return P{std::string(hold_reason::kOpenPr), fmt::format("{} #{}", k.node, k.pr)};
        else if constexpr (std::is_same_v<T, DeadOpenWork>)
          return P{std::string(hold_reason::kDeadOpenWork), k.node + " in_progress, process gone"};
        else if constexpr (std::is_same_v<T, LiveClaim>)
          return P{std::string(hold_reason::kLiveClaim), k.detail};
        else
          return std::nullopt;
      },
      keep);
}

std::string probe_unread_detail(const std::optional<state::InsideLegReport>& report,
                                const std::optional<state::InsideLegReport>& fresh, std::uint64_t now) {
  constexpr std::string_view kLead = "truth probe answered nothing within its bound; ";
  if (!report) return fmt::format("{}no inside-leg report on the row", kLead);
  // A working report whose time has lapsed fails is_live_at and goes on to the seq lines below.
  if (report->state == state::InsideLegState::Working && report->is_live_at(now))
    return fmt::format("{}a live working report is on the row", kLead);
  // Both numbers are printed as found, without comparing them.
  if (fresh) return fmt::format("{}inside-leg seq moved {} -> {}", kLead, report->seq, fresh->seq);
  return fmt::format("{}inside-leg seq moved {} -> absent", kLead, report->seq);
}

namespace {

std::string one_node_text(const RetireEvidence& e) {
  // Needs at least one node; base_text calls this only when there is exactly one.
  const std::string& node = e.nodes.front();
  // Every path in this block returns, so a planning record hides any live peer, terminal state or
  // plain status.
  if (e.planning) {
    if (e.planning->closed_by_session) return fmt::format("planning finished on {}: closed by this session", node);
    if (e.planning->plan_written_by_session) return fmt::format("planning finished on {}: plan written", node);
    // List order decides between the two statuses: ready, deferred, superseded reports deferred.
    for (const auto& [n, status] : e.node_statuses)
      if (status == "superseded" || status == "deferred")
        return fmt::format("planning finished on {}: node {}", node, status);
    if (e.planning->turn_ended_without_plan) return fmt::format("planning halted on {}: turn ended with no plan", node);
    // Only a release overriding the planning hold reaches here.
    return fmt::format("planning finished on {}: released", node);
  }
  if (e.live_peer) return fmt::format("superseded on {} by live peer {}", node, *e.live_peer);
  if (e.terminal)
    return fmt::format("session terminal: harness state {} (via {}); node {} {}", e.terminal->first,
                       e.terminal->second, node, e.status);
  if (e.status == "idea" || e.status == "deferred") return fmt::format("node {} is {}, not active work", node, e.status);
  return fmt::format("node {} {}; recorded merge_status merged", node, e.status);
}

std::string base_text(const RetireEvidence& e) {
  // This guard also keeps front() in one_node_text away from an empty list.
  if (e.nodes.empty()) return "done";
  if (e.nodes.size() == 1) return one_node_text(e);
  std::string via = e.source ? node_route::via_text(*e.source) : std::string("via sessions");
  if (!e.agreeing.empty()) via += ", agreeing: " + node_route::agreeing_text(e.agreeing);
  if (!e.merge_statuses.empty()) via += "; merge_status: " + text::join(e.merge_statuses, ", ");
  return fmt::format("every named node done: {} ({})", text::join(e.nodes, ", "), via);
}

}  // namespace

std::string retirement_evidence(const RetireEvidence& evidence) {
  // The basis is joined with no separator, so it has to end with its own "; ". The suffixes below
  // start with theirs, so either, both or neither can follow.
  std::string text = evidence.release_basis.value_or("") + base_text(evidence);
  if (evidence.stop_unconfirmed) text += "; stop issued, unconfirmed";
  if (evidence.pr_unread) text += fmt::format("; pr {} state unread", *evidence.pr_unread);
  return text;
}

}  // namespace jiv::gc_sweep
