/*
 * Runs the probes a plan declares under one key and turns their outcomes into an exit code and a
 * compact JSON answer. The flags, plan, probe list and evidence bindings are checked first, so an
 * input refused with code 2 starts no command. The probes then run in declared order, and their
 * commands and outcome words are kept in that order because a binding names its probe by index.
 * Coverage is built from those pairs and can replace the reason the probes gave. Code 0 means
 * nothing failed, 1 an unmet probe or requirement.
 */
#include <algorithm>
#include <ostream>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "gates/acceptance/acceptance.h"
#include "gates/acceptance/shared_rules.h"
#include "gates/acceptance/internal/plan_file.h"

namespace jiv::acceptance_evidence {
namespace {

using json_text::Json;

constexpr const char* kUnparseableEvidence =
    "acceptance_evidence declared but it could not be parsed (use `required:` plus a `bindings:` map of AC id to "
    "`done_probes[n]`/`close_probes[n]`)";

/// The remark after the first " # " of a command, trimmed; null without one.
Json claim_of(const std::string& cmd) {
  // Both blanks around the "#" are needed: "make test # unit tests" claims "unit tests", while
  // "echo a#b" has no claim.
  const std::size_t at = cmd.find(" # ");
  if (at == std::string::npos) return nullptr;
  return std::string(text::trim(std::string_view(cmd).substr(at + 3), text::Blanks::Unicode));
}

// The fields depend on the kind: a pass or skip carries only stdout, a failure adds the code and
// stderr, and a blocked probe has just the reason in `why`.
Json result_record(const std::string& cmd, const ProbeOutcome& o) {
  Json r = Json::object();
  r["cmd"] = cmd;
  using K = ProbeOutcome::Kind;
  r["verdict"] = o.kind == K::pass ? "PASS" : o.kind == K::skip ? "SKIP" : o.kind == K::fail ? "FAIL" : "BLOCKED";
  r["claim"] = claim_of(cmd);
  switch (o.kind) {
    case K::pass:
    case K::skip: r["stdout"] = o.out; break;
    case K::fail:
      // A probe ended by a signal has no exit code; null keeps it apart from the 0 that run_probe
      // leaves in `code` then.
      r["code"] = o.exited ? Json(o.code) : Json(nullptr);
      r["stdout"] = o.out;
      r["stderr"] = o.err;
      break;
    case K::blocked: r["why"] = o.detail; break;
  }
  return r;
}

/// The sentence a probe that did not pass leaves, if it is the first.
std::string failure_sentence(const std::string& cmd, const ProbeOutcome& o) {
  using K = ProbeOutcome::Kind;
  if (o.kind == K::skip) return "`" + cmd + "` exited 0 with no output - SKIP, not a pass";
  if (o.kind == K::blocked) return "`" + cmd + "` BLOCKED: " + o.detail;
  // Only a failure gets here, since the caller passes no outcome of kind pass and the other two
  // have returned.
  return "`" + cmd + "` exited " + (o.exited ? std::to_string(o.code) : std::string("signal"));
}

}  // namespace

// `ran` must hold the probes of `key` in declared order, one entry each, because a binding's index
// is looked up in it directly.
std::vector<Json> acceptance_coverage(const std::vector<AcceptanceBinding>& bindings, std::string_view key,
                                      const std::vector<std::pair<std::string, std::string>>& ran) {
  std::vector<Json> rows;
  for (const auto& b : bindings) {
    // The bounds check comes before the lookup below; a binding past the end yields no row.
    if (b.probe_key != key || b.index >= ran.size()) continue;
    const auto& [cmd, word] = ran[b.index];
    std::string status;
    // The words come from ProbeOutcome::render, so a prefix covers "fail:3" and "fail:signal"
    // alike. A skip, a timeout or a blocked probe says nothing about the criterion, hence
    // "unknown" and not "failed".
    if (word == "pass")
      status = "satisfied";
    else if (word.starts_with("fail"))
      status = "failed";
    else if (word == "skip" || word == "timeout" || word.starts_with("blocked"))
      status = "unknown";
    else
      continue;
    Json row = Json::object();
    row["ac"] = b.ac;
    row["probe"] = std::string(key) + "[" + std::to_string(b.index) + "]";
    row["cmd"] = cmd;
    row["status"] = status;
    row["terminal"] = key == "done_probes" ? "session" : "close";
    rows.push_back(std::move(row));
  }
  return rows;
}

ProbeRun probe_run_payload(int code, std::string_view key, bool declared, const std::vector<Json>& results,
                           std::string_view reason, const std::vector<Json>& coverage) {
  Json out = Json::object();
  out["key"] = std::string(key);
  out["declared"] = declared;
  // Follows from the code alone: a plan without probes answers with code 0, so `passed` is true
  // there while `declared` is false.
  out["passed"] = code == 0;
  out["results"] = Json(results);
  out["acceptance_coverage"] = Json(coverage);
  out["reason"] = std::string(reason);
  if (results.empty()) out["results"] = Json::array();
  if (coverage.empty()) out["acceptance_coverage"] = Json::array();
  return {code, json_text::compact_dumps(out, false)};
}

ProbeRun decide_probe_run(const std::vector<std::string>& args) {
  std::string key = "done_probes";
  std::optional<std::string> cwd_arg, plan_arg;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 == args.size()) break;  // a flag without its value is ignored
    std::string* into = args[i] == "--key" ? &key : nullptr;
    if (args[i] == "--cwd") into = &cwd_arg.emplace();
    if (args[i] == "--plan") into = &plan_arg.emplace();
    // Taking the value also steps over it, so a value that looks like a flag is still a value. A
    // repeated flag replaces the earlier one, and unknown words are passed over one at a time.
    if (into) *into = args[++i];
  }
  auto answer = [&](int code, bool declared, std::string_view reason, const std::vector<Json>& results = {},
                    const std::vector<Json>& coverage = {}) {
    return probe_run_payload(code, key, declared, results, reason, coverage);
  };
  if (!plan_arg) return answer(2, false, "--plan is required");
  // This directory serves twice: a relative plan path is resolved against it, and the probes run
  // in it.
  const std::filesystem::path cwd = cwd_arg.value_or(".");
  const std::string shown = plan_file::without_anchor(*plan_arg);
  auto plan = plan_file::read_plan(plan_file::resolve(shown, cwd));
  if (!plan) return answer(2, false, "plan " + shown + " unreadable: " + plan.error());

  const ProbeList list = parse_probes_for(*plan, key);
  if (list.state == Decl::absent) {
    const EvidenceField ev = parse_acceptance_evidence(*plan);
    // Having no probes is fine unless the plan requires evidence; then the default key fails with
    // code 1, while another key such as `close_probes` still passes.
    if (key == "done_probes" && ev.state == Decl::declared && ev.decl.required)
      return answer(1, false,
                    "acceptance_evidence: the plan asserts runnable acceptance evidence is required, but no probe "
                    "under this key is bound to a criterion (unarmed)");
    return answer(0, false, "no probes declared");
  }
  if (list.state == Decl::unparseable) return answer(2, true, "`" + key + "` declared but no probe could be read from it");
  if (list.probes.size() > kProbeCap)
    return answer(2, true, std::to_string(list.probes.size()) + " probes declared; cap is " + std::to_string(kProbeCap));

  const EvidenceField ev = parse_acceptance_evidence(*plan);
  if (ev.state == Decl::unparseable) return answer(2, true, kUnparseableEvidence);
  // Filtered before validation, so an index is checked against the probe count of its own key and
  // not of another.
  const std::vector<AcceptanceBinding> bindings = bindings_of_key(ev.decl.bindings, key);
  if (auto bad = validate_bindings(bindings, list.probes.size())) return answer(2, true, *bad);
  const bool required = ev.state == Decl::declared && ev.decl.required;

  // Every probe runs, whatever the earlier ones gave: the answer reports them all.
  std::vector<Json> results;
  std::vector<std::pair<std::string, std::string>> ran;
  // Holds the sentence of the first probe that did not pass; later ones do not overwrite it.
  std::optional<std::string> sentence;
  for (const auto& cmd : list.probes) {
    const ProbeOutcome o = run_probe(cmd, cwd, kProbeTimeout);
    ran.emplace_back(cmd, o.render());
    results.push_back(result_record(cmd, o));
    if (o.kind != ProbeOutcome::Kind::pass && !sentence) sentence = failure_sentence(cmd, o);
  }
  const auto coverage = acceptance_coverage(bindings, key, ran);
  // The first unsatisfied criterion takes over the reason and keeps the earlier sentence as its
  // ending; later rows are still reported in the coverage.
  for (const auto& row : coverage) {
    if (row["status"] == "satisfied") continue;
    sentence = "criterion " + row["ac"].get<std::string>() + " bound to " + row["probe"].get<std::string>() +
               " is not satisfied (" + row["status"].get<std::string>() + "): " +
               sentence.value_or(std::string(kDefaultFailureReason));
    break;
  }
  // This can fail a run whose probes all passed: with no binding under the key the coverage is
  // empty, so nothing is satisfied.
  if (required && key == "done_probes" && !any_satisfied(coverage))
    return answer(1, true,
                  sentence.value_or("acceptance_evidence: the plan asserts runnable acceptance evidence is required, "
                                    "but no probe under this key satisfied a bound criterion"),
                  results, coverage);
  if (sentence) return answer(1, true, *sentence, results, coverage);
  return answer(0, true, "every probe passed", results, coverage);
}

int run_probe_run(const std::vector<std::string>& args) {
  const ProbeRun run = decide_probe_run(args);
  std_streams::out() << run.output << '\n' << std::flush;
  return run.code;
}

}  // namespace jiv::acceptance_evidence
