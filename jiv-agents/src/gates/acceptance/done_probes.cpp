/*
 * Decides whether a session may stop, by running the probes from the project configuration and
 * from the plan. Declarations are checked first, and one that cannot be judged refuses before any
 * command starts. After that the probes run in order, each result goes into a JSON map, and each
 * shortfall becomes a sentence; with no sentences the evaluation passes. When the plan cannot be
 * read, the session's journal decides whether probes had been declared before.
 */
#include "base/text/text.h"
#include "gates/acceptance/acceptance.h"
#include "gates/acceptance/shared_rules.h"
#include "gates/acceptance/internal/plan_file.h"
#include "journal/event_store/journal_text.h"

namespace jiv::acceptance_evidence {
namespace {

using json_text::Json;

DoneProbeEvaluation refuse(std::string message, Json value) {
  return {DoneProbeEvaluation::Kind::refused, std::move(message), std::move(value)};
}

// Refusal for a case that cannot be judged: the value is a marker object holding `reason` instead
// of a map of probe results, so a reader can tell the two apart.
DoneProbeEvaluation undeterminable(std::string reason, std::string message) {
  return refuse(std::move(message), undeterminable_marker(reason));
}

std::string over_cap(std::string_view who, std::size_t n) {
  return std::string(who) + " declares " + std::to_string(n) + " done_probes; the cap is " + std::to_string(kProbeCap) +
         " per source (a probe list is a gate, not a test suite)";
}

/// True when an earlier fire of the session recorded a non-empty probe map: the
/// plan that declared those probes has gone missing since.
bool prior_fire_declared(const std::filesystem::path& journal, const std::string& session_id) {
  const std::string text = event_store::journal_text(journal, {"loop_check"});
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. Then `nl + 1` would wrap to 0 and the loop would read the
    // same line forever, so the rest is emptied instead.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // With exceptions turned off, a broken line gives a discarded value. That is not an object, so
    // the next check skips it, and that check must come first because `value()` throws on anything
    // else.
    const Json ev = Json::parse(line, nullptr, false);
    if (!ev.is_object() || ev.value("type", Json()) != "loop_check") continue;
    const auto data = ev.find("data");
    if (data == ev.end() || !data->is_object()) continue;
    const auto sid = data->find("session_id");
    const auto probes = data->find("done_probes");
    // Both lookups are compared with `end()` before they are dereferenced. A null or an empty map
    // is not a declaration, so such events are passed over and the search goes on.
    if (sid != data->end() && *sid == session_id && probes != data->end() && probes->is_object() && !probes->empty())
      return true;
  }
  return false;
}

}  // namespace

DoneProbeEvaluation evaluate_done_probes(const std::optional<std::string>& plan,
                                         const std::optional<ConfiguredProbes>& configured,
                                         const std::filesystem::path& cwd, const std::filesystem::path& journal,
                                         const std::string& session_id, std::chrono::nanoseconds timeout) {
  std::vector<std::string> project;
  if (configured) {
    // The configuration holds either the list or a text saying why it could not be read. That text
    // is placed after "but" in the message, so it has to read as the end of a sentence.
    if (const auto* why = std::get_if<std::string>(&*configured))
      return undeterminable("unparseable-config-declaration",
                            "done_probes undeterminable: config.toml declares `done_probes` but " + *why);
    project = std::get<std::vector<std::string>>(*configured);
    // Exactly `kProbeCap` probes are allowed. The cap applies to each source separately, so
    // project and plan together may run twice that many.
    if (project.size() > kProbeCap) return undeterminable("over-cap", over_cap("config.toml", project.size()));
  }

  EvidenceField ev;
  std::vector<std::string> planned;
  bool readable = false;
  if (plan) {
    // The anchor is cut for opening the file, while the messages below quote `*plan` as it was
    // given.
    if (auto text = plan_file::read_plan(plan_file::resolve(plan_file::without_anchor(*plan), cwd))) {
      readable = true;
      ev = parse_acceptance_evidence(*text);
      if (ev.state == Decl::unparseable)
        return undeterminable("unparseable-acceptance-evidence",
                              "acceptance_evidence undeterminable: the plan declares the field but it could not be "
                              "parsed (use `required:` plus a `bindings:` map of AC id to "
                              "`done_probes[n]`/`close_probes[n]`)");
      const ProbeList list = parse_probes_for(*text, "done_probes");
      if (list.state == Decl::unparseable)
        return undeterminable("unparseable-declaration",
                              "done_probes undeterminable: plan " + *plan +
                                  " declares the field but no probe could be read from it (use a block list, or a "
                                  "single-line inline list)");
      if (list.probes.size() > kProbeCap) return undeterminable("over-cap", over_cap("plan", list.probes.size()));
      planned = list.probes;
    }
  }
  // A plan that vanished would otherwise look like one that never declared probes, and deleting it
  // would lift the gate. This refuses even when project probes could still run.
  if (!readable && prior_fire_declared(journal, session_id))
    return undeterminable("plan-unreadable", "done_probes undeterminable: plan " + plan.value_or("(unset)") +
                                                 " is unreadable but a prior fire declared probes; restore the plan doc");

  const std::vector<AcceptanceBinding> bindings = done_probe_bindings(ev.decl.bindings);
  // Checked against the plan's probes alone, since binding indexes do not count project probes.
  if (ev.state == Decl::declared)
    if (auto bad = validate_bindings(bindings, planned.size())) return undeterminable("invalid-acceptance-evidence", *bad);
  const bool required = ev.state == Decl::declared && ev.decl.required;

  // Nothing to run. If project probes exist, a required but unbound plan gets past here and is
  // caught after the run instead.
  if (project.empty() && planned.empty()) {
    if (required)
      return undeterminable("unarmed-required",
                            "acceptance_evidence: the plan asserts runnable acceptance evidence is required, but no "
                            "done_probes probe is bound to a criterion (unarmed)");
    return {};
  }

  Json map = Json::object();
  std::vector<std::string> sentences;
  std::vector<std::pair<std::string, std::string>> plan_ran;
  auto run_source = [&](std::string_view label, const std::vector<std::string>& cmds, bool keep) {
    for (const auto& cmd : cmds) {
      const ProbeOutcome o = run_probe(cmd, cwd, timeout);
      const std::string word = o.render();
      // A command listed in both sources runs twice but has one entry: the later word replaces the
      // earlier one.
      map[cmd] = word;
      // Kept as a list because a binding's index is a position in it. With a plan of `a, a` the
      // map has one entry, but index 1 must still find the second run.
      if (keep) plan_ran.emplace_back(cmd, word);
      const std::string who = std::string(label) + " probe `" + cmd + "`";
      switch (o.kind) {
        case ProbeOutcome::Kind::pass: break;
        case ProbeOutcome::Kind::skip:
          sentences.push_back(who + " exited 0 with no output - SKIP, not a pass (a probe must emit its own positive "
                                    "marker)");
          break;
        case ProbeOutcome::Kind::blocked: sentences.push_back(who + " BLOCKED: " + o.detail); break;
        case ProbeOutcome::Kind::fail: {
          const std::string_view err = text::trim(o.err, text::Blanks::Unicode);
          // A probe killed by a signal has no usable exit code, so the word `signal` stands in its
          // place.
          sentences.push_back(who + " exited " + (o.exited ? std::to_string(o.code) : std::string("signal")) +
                              (err.empty() ? std::string() : ": " + std::string(err)));
          break;
        }
      }
    }
  };
  // Project probes go first, which fixes the order of both the sentences and the map entries.
  run_source("project", project, false);
  run_source("plan", planned, true);

  const auto coverage = acceptance_coverage(bindings, "done_probes", plan_ran);
  if (!coverage.empty()) {
    map["_acceptance_coverage"] = Json(coverage);
    for (const auto& row : coverage) {
      if (row["status"] == "satisfied") continue;
      sentences.push_back("criterion " + row["ac"].get<std::string>() + " bound to " +
                          row["probe"].get<std::string>() + " is not satisfied (" + row["status"].get<std::string>() +
                          ")");
    }
  }
  // With no rows nothing is satisfied, so a required plan without bindings is refused here even if
  // its probes all passed. One satisfied row is enough for this check; the other rows have already
  // added their own sentences.
  if (required && !any_satisfied(coverage))
    sentences.push_back(
        "acceptance_evidence: the plan asserts runnable acceptance evidence is required, but no done_probes probe "
        "satisfied a bound criterion");
  if (sentences.empty()) return {DoneProbeEvaluation::Kind::passed, {}, std::move(map)};
  std::string joined;
  for (const auto& s : sentences) joined += (joined.empty() ? "" : "; ") + s;
  return refuse("done_probes failed - the shipped thing has no evidence of running: " + joined, std::move(map));
}

}  // namespace jiv::acceptance_evidence
