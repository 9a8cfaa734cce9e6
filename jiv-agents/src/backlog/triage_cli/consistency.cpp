// `consistency`: one triage context sent to the model K times, each answer read
// as a proposal, and the agreement between the completed proposals.

#include <charconv>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/triage/consistency.h"
#include "backlog/triage_cli/internal/common.h"
#include "backlog/triage_cli/triage_cli.h"
#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::triage_cli {

using namespace detail;

namespace {

// `consistency_test.cpp` checks this text by position: its last 63 bytes start at offset 603 and
// the context follows at 666, so a change in length must be carried over there.
constexpr const char* kInstruction =
    "You are a backlog triage classifier. First REASON, then LABEL - never emit the JSON first. In a short reasoning "
    "pass, name each spec's PRIMARY concern (when a spec raises several concerns, classify on the primary, not the "
    "loudest surface signal). Then output an optimal ordering as JSON with four keys: `dependencies` (edges "
    "{from,to,reason} where `to` is blocked_by `from`), `priority_changes` ({id,to,reason} where `to` is one of "
    "p0/p1/p2/p3), `defer` ({id,reason}), and `duplicates` ({ids:[...],reason}). Every entry MUST include a one-line "
    "`reason`. Do not propose self-edges or cycles. Only reason over the `candidates` array; never propose changes "
    "for `ideas`.";

// Only `priority_changes` is required, which matches the check at the end of
// `consistency_run_propose`; an answer may leave out the other three lists.
constexpr const char* kSchema =
    "{\n"
    "  \"type\": \"object\",\n"
    "  \"properties\": {\n"
    "    \"dependencies\": {\"type\": \"array\", \"items\": {\"type\": \"object\"}},\n"
    "    \"priority_changes\": {\"type\": \"array\", \"items\": {\"type\": \"object\"}},\n"
    "    \"defer\": {\"type\": \"array\", \"items\": {\"type\": \"object\"}},\n"
    "    \"duplicates\": {\"type\": \"array\", \"items\": {\"type\": \"object\"}}\n"
    "  },\n"
    "  \"required\": [\"priority_changes\"]\n"
    "}";

// Seconds allowed for each call, not for the whole command. Runs go one after another, so ten of
// them may take up to 3000 seconds.
constexpr uint64_t kRunTimeout = 300;
// Each run is a real model call: more than this many need the operator's yes.
constexpr int64_t kUnconfirmedRuns = 10;

// Reads the whole word as a number, or gives 0, which the caller refuses. `from_chars` accepts a
// minus but no plus, so one plus is stripped first: `+10` gives 10 and `+-3` gives 0. `3x` and an
// overflowing number give 0 too, while `-2` stays -2 and is refused by the same check.
int64_t repeat_of(const std::string& word) {
  std::string_view s = word;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-') return 0;
  }
  int64_t k = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), k);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? k : 0;
}

void out_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

// Makes one model call and unwraps its answer, which may be the bare proposal or an envelope
// around it. Failures come back as text, so the caller can count them and go on with the next run.
Result<Json, std::string> consistency_run_propose(const Json& context, const std::optional<std::string>& model) {
  const std::string prompt = std::string(kInstruction) + "\n\nCONTEXT:\n" + json_text::compact_dumps(context, false);
  auto answer = llm_one_shot(prompt, std::string(kSchema), std::string("You are a triage agent. Respond with JSON only."),
                             model, kRunTimeout);
  if (!answer) return Err(answer.error());
  std::string parse_error;
  auto parsed = json_text::parse(*answer, &parse_error);
  if (!parsed) return Err("model output is not JSON: " + parse_error);
  Json candidate;
  const Json& a = *parsed;
  // This shape is tested first, so an answer holding `priority_changes` counts as a proposal even
  // if it also says `is_error`.
  if (a.is_object() && a.contains("priority_changes")) {
    candidate = a;
  } else if (const Json* e = member(a, "is_error"); e && e->is_boolean() && e->get<bool>()) {
    const Json* why = member(a, "result");
    if (!why) why = member(a, "error");
    return Err("claude -p error: " + (why ? value_brief(*why) : std::string()));
  } else if (const Json* s = member(a, "structured_output"); s && s->is_object()) {
    candidate = *s;
  } else if (const std::string* r = text_at(a, "result")) {
    std::string inner_error;
    // Here the proposal is JSON inside a string, so it needs a second parse with its own error
    // message.
    auto inner = json_text::parse(*r, &inner_error);
    if (!inner) return Err("claude -p result is not JSON: " + inner_error);
    candidate = std::move(*inner);
  } else {
    // An unknown shape is left to the checks below: `[1]` fails as no object, `{"wrapper":1}` for
    // lacking `priority_changes`.
    candidate = a;
  }
  // These checks also cover proposals taken out of an envelope. Only the presence of
  // `priority_changes` is tested, not its type or its entries.
  if (!candidate.is_object()) return Err(std::string("proposal is not a JSON object"));
  if (!candidate.contains("priority_changes")) return Err(std::string("proposal missing required priority_changes"));
  return candidate;
}

// Returns 2 for a bad repeat count, an unusable context or a missing confirmation. Failed runs do
// not change the exit code: even if none completes, the result is 0 and the report tells of it.
int run_consistency(const Args& words) {
  int64_t k = 3;
  std::optional<std::string> frozen, project, roadmap, model;
  bool all = false, deep = false, yes = false, json = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Takes the next word whatever it looks like, so `-k --yes` reads `--yes` as the count and is
    // refused. With no next word, a value given earlier is cleared.
    auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= words.size()) slot.reset();
      else slot = words[++i];
    };
    if (w == "--repeat" || w == "-k") {
      std::optional<std::string> v;
      value(v);
      // A `--repeat` without a value becomes 0 and is refused, instead of falling back to the
      // default of 3.
      k = v ? repeat_of(*v) : 0;
    } else if (w == "--frozen-context") value(frozen);
    else if (w == "--project") value(project);
    else if (w == "--roadmap-id") value(roadmap);
    else if (w == "--model") value(model);
    else if (w == "--all" || w == "-A") all = true;
    else if (w == "--deep") deep = true;
    else if (w == "--yes") yes = true;
    else if (w == "--json" || w == "-J") json = true;
  }
  if (k < 1) {
    err_line("--repeat must be >= 1");
    return 2;
  }
  Json context;
  // A frozen context replaces the backlog reading entirely, so the project, roadmap, `--all` and
  // `--deep` options have no effect with it.
  if (frozen) {
    auto body = safe_read::read_regular(*frozen, safe_read::kRequestCap);
    if (!body) {
      err_line(fmt::format("Error: frozen context unreadable ({}): {}", *frozen, body.error().reason));
      return 2;
    }
    if (!text::valid_utf8(*body)) {
      err_line(fmt::format("Error: frozen context unreadable ({}): stream did not contain valid UTF-8", *frozen));
      return 2;
    }
    std::string parse_error;
    auto doc = json_text::parse(*body, &parse_error);
    if (!doc) {
      err_line(fmt::format("Error: frozen context is not valid JSON ({}): {}", *frozen, parse_error));
      return 2;
    }
    context = std::move(*doc);
  } else {
    auto built = build_context(deep, all, project, roadmap);
    if (!built) {
      err_line("jiv triage: " + built.error());
      return 2;
    }
    context = std::move(*built);
  }
  const Json* candidates = member(context, "candidates");
  // Checked before the confirmation, so `--repeat 50` on a context without candidates ends with 0
  // and does not ask for `--yes`.
  if (!candidates || !candidates->is_array() || candidates->empty()) {
    err_line("nothing to propose (no candidates in the frozen context)");
    return 0;
  }
  // Ten runs pass without `--yes`; eleven need it.
  if (k > kUnconfirmedRuns && !yes) {
    err_line(fmt::format("--repeat {0} makes {0} real LLM calls; pass --yes to confirm.", k));
    return 2;
  }
  std::vector<Json> done;
  int64_t errored = 0;
  // A failed run does not stop the loop, so completed and errored runs add up to `k`.
  for (int64_t i = 1; i <= k; ++i) {
    auto run = consistency_run_propose(context, model);
    if (run) {
      done.push_back(std::move(*run));
    } else {
      err_line(fmt::format("run {}/{} errored: {}", i, k, run.error()));
      ++errored;
    }
  }
  // Only completed proposals are compared; with none, the agreement stays an empty object and the
  // fold is not called.
  Json agreement = done.empty() ? Json::object() : triage::fold_consistency(done);
  Json report = Json::object();
  report["repeat"] = k;
  report["completed"] = done.size();
  report["errored"] = errored;
  report["agreement"] = agreement;
  if (json) {
    // The JSON form returns before the notes below, so the K=1 remark appears only with the text
    // summary.
    echo_json(report);
    return 0;
  }
  out_line(fmt::format("Triage consistency: {}/{} runs completed ({} errored)", done.size(), k, errored));
  if (k == 1) err_line("  note: K=1 measures nothing (a single run trivially agrees with itself)");
  if (done.empty()) {
    err_line("  no completed runs; agreement not computed");
    return 0;
  }
  for (auto it = agreement.begin(); it != agreement.end(); ++it) {
    const Json& c = it.value();
    // A list with nothing to compare is left out of the summary.
    if (c["total"].get<int64_t>() == 0) continue;
    out_line(fmt::format("  {}: {}/{} agree", it.key(), c["agree"].get<int64_t>(), c["total"].get<int64_t>()));
    if (!c["disagreeing"].empty()) {
      std::string keys;
      for (const Json& key : c["disagreeing"]) keys += (keys.empty() ? "" : ", ") + value_brief(key);
      out_line("    disagreeing: " + keys);
    }
  }
  return 0;
}

}  // namespace jiv::backlog::triage_cli
