/*
 * Carries one loop-check fire from its command words to the printed record. The words are parsed,
 * hook input is read from standard input if asked for, and the decision is rendered for the
 * harness and printed. After a fire with exit code 0, the same words and the rendered record are
 * used to note a run-state event for the target driver. Separate helpers publish coverage status
 * for an open pull request and send notices to the operator.
 */
#include "loopcheck/engine/loopcheck.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "feed/operator_notice/operator_notice.h"
#include "home/paths/paths.h"
#include "loopcheck/engine/continuation.h"
#include "loopcheck/engine/coverage_status.h"
#include "loopcheck/engine/review_inputs.h"
#include "loopcheck/engine/decision.h"
#include "loopcheck/reads/bounded_run.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "session/lifecycle/run_outcome.h"
#include "session/lifecycle/run_state.h"
#include "store/store_conn/store_conn.h"

namespace jiv::loopcheck {

namespace fs = std::filesystem;

namespace args {

// Accepts "--flag value" and "--flag=value". An empty result has two meanings, told apart by
// position: unmoved, the argument is not this flag; moved, the flag was the last word and has no
// value. "--cwd=" gives an empty string, not an empty result.
std::optional<std::string> try_flag_value(const std::string& argument, std::string_view flag,
                                          const std::vector<std::string>& arguments, std::size_t& position) {
  if (argument == flag) {
    ++position;
    if (position < arguments.size()) return arguments[position];
    return std::nullopt;
  }
  // The character after the name must be "=", so a longer flag that merely begins with the same
  // letters does not match.
  if (argument.size() > flag.size() && argument.compare(0, flag.size(), flag) == 0 && argument[flag.size()] == '=')
    return argument.substr(flag.size() + 1);
  return std::nullopt;
}

namespace {
std::optional<std::uint64_t> parse_ms(std::string_view t) { return text::parse_decimal<std::uint64_t>(t); }
}  // namespace

// Environment values are set first, so flags override them, and the last use of a repeated flag
// wins. Words that match no flag are skipped without an error. Required flags and the driver name
// are checked only after all words are read.
Result<LoopCheckArgs, ArgsError> parse_args(const std::vector<std::string>& words) {
  LoopCheckArgs out;
  out.gh_bin = env::var("JIV_LOOPCHECK_GH_BIN").value_or("jiv-gh-loopcheck");
  out.git_bin = env::var("JIV_LOOPCHECK_GIT_BIN").value_or("git");
  out.jiv_bin = loopcheck_jiv_bin();
  if (auto v = env::var("JIV_LOOPCHECK_READ_TIMEOUT_MS")) out.read_timeout_ms = parse_ms(*v);
  std::optional<fs::path> state, transcript, cwd;
  std::size_t i = !words.empty() && words[0] == "loop-check" ? 1 : 0;
  for (; i < words.size(); ++i) {
    const std::string w = words[i];
    auto path_flag = [&](std::string_view flag, std::optional<fs::path>& into) {
      // Works on a copy of the index, so a flag that does not match leaves i where it was. For
      // "--cwd /w" at index 0 the copy becomes 1, i takes it, and the loop's increment moves on to
      // 2.
      std::size_t at = i;
      auto v = try_flag_value(w, flag, words, at);
      if (!v && at == i) return false;
      i = at;
      if (v) into = fs::path(*v);
      return true;
    };
    auto text_flag = [&](std::string_view flag, std::optional<std::string>& into) {
      std::size_t at = i;
      auto v = try_flag_value(w, flag, words, at);
      if (!v && at == i) return false;
      i = at;
      if (v) into = *v;
      return true;
    };
    // Fresh for each word. A flag without a value leaves it empty, and the tests below then keep
    // the earlier setting.
    std::optional<std::string> t;
    if (path_flag("--state", state) || path_flag("--transcript", transcript) || path_flag("--cwd", cwd) ||
        path_flag("--events", out.events) || path_flag("--global-events", out.global_events) ||
        path_flag("--settings", out.settings) || path_flag("--global-settings", out.global_settings) ||
        path_flag("--ledger", out.ledger) || path_flag("--gh-budget-ledger", out.gh_budget_ledger) ||
        text_flag("--now", out.now))
      continue;
    if (text_flag("--gh-bin", t)) {
      if (t) out.gh_bin = *t;
      continue;
    }
    // The flag's value replaces the one from the environment, even when it does not parse and
    // leaves no timeout set.
    if (text_flag("--read-timeout-ms", t)) {
      if (t) out.read_timeout_ms = parse_ms(*t);
      continue;
    }
    if (text_flag("--git-bin", t)) {
      if (t) out.git_bin = *t;
      continue;
    }
    if (text_flag("--author-harness", out.author_harness)) continue;
    if (text_flag("--driver", t)) {
      if (t) out.driver = *t;
      continue;
    }
    if (text_flag("--jiv-bin", t)) {
      if (t) out.jiv_bin = *t;
      continue;
    }
    if (text_flag("--harness", out.harness) || text_flag("--harness-session", out.harness_session)) continue;
    if (w == "--hook-input-stdin") out.hook_input_stdin = true;
  }
  if (!state) return tl::make_unexpected(ArgsError{"--state is required"});
  if (!transcript) return tl::make_unexpected(ArgsError{"--transcript is required"});
  if (!cwd) return tl::make_unexpected(ArgsError{"--cwd is required"});
  if (out.driver != "target" && out.driver != "lead")
    return tl::make_unexpected(ArgsError{"unknown --driver '" + out.driver + "'; supported: 'target', 'lead'"});
  out.state = *state;
  out.transcript = *transcript;
  out.cwd = *cwd;
  return out;
}

}  // namespace args

// Returns the facts or the read error just as they came. Publishing is a side effect for open pull
// requests only, and its outcome does not change what is returned.
Result<coverage::PrInfo, bounded_run::GhReadError> run_done(const coverage::PrFactsRequest& req,
                                                           const review_inputs::ReviewInputs& inputs) {
  auto facts = coverage::read_pr_info(req);
  if (!facts) return facts;
  if (facts->state == coverage::PrState::open) {
    coverage_status::PublishRequest publish;
    publish.gh = req.gh_program;
    publish.jiv = loopcheck_jiv_bin();
    publish.cwd = req.gh_cwd;
    publish.repo = req.repo_identity;
    publish.pr = facts->number;
    publish.pr_head = facts->head_oid;
    // The head the fire was asked about is passed beside the head just read, since the two may
    // differ.
    publish.event_head = req.head_sha;
    publish.report = facts->coverage;
    publish.required_bots = req.required_bots.size();
    publish.optional_apps_set = inputs.optional_apps_set;
    // The local reviewers as the self-review floor left them.
    publish.reviewers = req.attesting_reviewers;
    publish.rounds_exhausted = facts->range_tiling.rounds_exhausted;
    coverage_status::publish_coverage_status(publish);
  }
  return facts;
}

void best_effort_notify(std::string_view title, std::string_view body) {
  // Only the exact value "1" silences notices; unset, empty or "true" still sends them.
  if (env::var("JIV_LOOPCHECK_NO_NOTIFY") == std::optional<std::string>("1")) return;
  operator_notice::notify_operator_with(loopcheck_jiv_bin(), std::string(title), std::string(body), std::nullopt);
}

namespace {

// Turns a decision record into a run-state event, or none. A textual termination reason outranks
// the decision, and one that cannot be classified yields no event even if the decision is "block".
// A null reason falls through to the decision, where only "block" maps to an event.
std::optional<run_state::RunEvent> transition_for(const nlohmann::json& record) {
  auto reason = record.find("termination_reason");
  if (reason != record.end() && reason->is_string()) {
    auto outcome = run_outcome::classify_legacy(reason->get<std::string>());
    if (!outcome) return std::nullopt;
    auto flags = run_outcome::projection(*outcome);
    // Tested before stopped_early, so an outcome with both flags set is recorded as a cancel.
    if (flags.cancelled) return run_state::RunEvent::cancel;
    if (flags.stopped_early) return run_state::RunEvent::abort;
    return run_state::RunEvent::terminal_decided;
  }
  auto decision = record.find("decision");
  if (decision != record.end() && decision->is_string() && decision->get<std::string>() == "block")
    return run_state::RunEvent::dispatch_classified;
  return std::nullopt;
}

constexpr std::size_t kObservedManifestCap = std::size_t{16} << 20;

// Has no result to hand back: when the words, record, manifest or session identity cannot be used,
// it returns quietly. Only the target driver is observed.
void observe_decision(const std::vector<std::string>& words, const std::string& output) {
  auto parsed = args::parse_args(words);
  if (!parsed || parsed->driver != "target") return;
  auto record = nlohmann::json::parse(output, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return;
  auto event = transition_for(record);
  if (!event) return;
  auto text = safe_read::read_regular(parsed->state, kObservedManifestCap);
  if (!text) return;
  auto manifest = settings::parse_manifest(*text);
  if (!manifest || !manifest->session_identity) return;
  const std::string& run_id = *manifest->session_identity;
  fs::path project = parsed->events ? *parsed->events : paths::events_path(parsed->cwd);
  // Falls back from the flag to the default global journal, and then to the project journal if
  // there is no default.
  fs::path global = parsed->global_events ? *parsed->global_events : default_global_events_path().value_or(project);
  fs::path run_log = paths::worktree_space_dir(parsed->cwd) / "run-log.jsonl";
  // A run that ends on its first fire is still open, so the dispatch step is recorded before the
  // terminal one. Cancel and abort are sent without that step.
  if (*event == run_state::RunEvent::terminal_decided) {
    auto state = run_state::fold_run_state(run_log, run_id);
    if (state && *state == run_state::RunState::open)
      fire_history::observe_shadow_transition(run_log, run_id, run_state::RunEvent::dispatch_classified, project,
                                              global);
  }
  fire_history::observe_shadow_transition(run_log, run_id, *event, project, global);
}

}  // namespace

std::pair<int, std::string> decide(const std::vector<std::string>& words) {
  // Every journal read and write of the fire shares one connection per store,
  // and its events go in as one transaction per journal.
  // A gh probe's child is waited for last, while the fire writes and closes.
  bounded_run::PendingProbes probes;
  // Locals are destroyed in reverse order: held events first, then the store connections, then the
  // pending probes. Changing the order of these three would close the connections before the
  // events are let go.
  store_conn::KeepOpen keep;
  fire_history::FireEvents held;
  std::pair<int, std::string> out;
  auto parsed = args::parse_args(words);
  if (!parsed) {
    // Bad arguments become a JSON error with code 2. It is still rendered for the harness below,
    // but the code keeps it from being observed.
    nlohmann::ordered_json err = {{"error", parsed.error().message()}};
    out = {2, err.dump()};
  } else {
    std::string payload;
    // Kept apart from the text, because an empty input that was read is not the same as a failed
    // read. After a failure the fire still decides, with an empty view as payload.
    bool have_payload = false;
    if (parsed->hook_input_stdin) {
      auto in = safe_read::read_request("standard input: read failed");
      if (in) {
        payload = std::move(*in);
        have_payload = true;
      } else {
        std::fprintf(stderr, "loop-check: failed to read hook input from stdin: %s; falling back to transcript scan\n",
                     in.error().c_str());
      }
    }
    out = have_payload ? decide_with_payload(*parsed, payload) : decide_with_payload(*parsed, std::string_view{});
  }
  out = session_binding::render_continuation_for_harness(words, std::move(out));
  // Observes the rendered text, not the raw decision, so a rendering that is no longer a JSON
  // object records nothing.
  if (out.first == 0) observe_decision(words, out.second);
  return out;
}

int run_loop_check(const std::vector<std::string>& words) {
  auto [code, text] = decide(words);
  text.push_back('\n');
  // Writes by length, so the whole record and its newline go out even if the text contains a zero
  // byte.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return code;
}

}  // namespace jiv::loopcheck
