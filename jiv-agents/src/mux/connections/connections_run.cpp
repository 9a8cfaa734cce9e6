/*
 * Runs the jiv program as a child process under a time limit and turns what comes back into a
 * listing's text or a verb's notice. run_read gets both JSON listings, sends what fold_phase1
 * makes of them, then runs the plain listing and sends what fold_phase2 makes of that. Spawn
 * errors, timeouts and bad exits come back as text in the result.
 */
#include "mux/connections/connections_run.h"

#include <future>

#include "mux/connections/connections_keys.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::connections_view {

namespace {

using namespace std::chrono_literals;

constexpr auto kListingLimit = 1500ms;
constexpr auto kIdentityLimit = 5s;
constexpr uint64_t kVerbSecs = 30;

std::vector<std::string> with(std::vector<std::string> head, std::initializer_list<const char*> tail) {
  for (const char* t : tail) head.emplace_back(t);
  return head;
}

}  // namespace

Result<std::string, std::string> read_json(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
  bounded_cmd::Command cmd(program, args);
  auto out = bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + limit);
  if (!out) return Err(out.error().message());
  if (out->timed_out) return Err(std::string("timed out"));
  // A child that ended without an exit code reads as "exit -1".
  if (!out->success()) return Err("exit " + std::to_string(out->exit_code().value_or(-1)));
  return std::move(out->out);
}

void run_read(const std::string& program, const std::function<void(ReadOutcome)>& send) {
  const auto base = std::vector<std::string>{"config", "accounts"};
  // Runs on a second thread beside the accounts listing, so phase one waits about 1.5 s at worst,
  // not 3 s. The captured references stay valid because the future is waited for before this
  // function returns.
  auto combos = std::async(std::launch::async, [&] {
    return read_json(program, with(base, {"combos", "list", "-J"}), kListingLimit);
  });
  const auto accounts = read_json(program, with(base, {"list", "-J"}), kListingLimit);
  ReadOutcome first = fold_phase1(accounts, combos.get());
  const bool loaded = std::holds_alternative<Loaded>(first);
  send(std::move(first));
  // Identities are matched to the accounts just loaded, so a failed phase one skips the plain
  // listing.
  if (!loaded) return;
  send(fold_phase2(read_json(program, with(base, {"list"}), kIdentityLimit)));
}

ActionResult run_verb_env(const std::string& program, const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          const std::optional<std::string>& input) {
  bounded_cmd::Command cmd(program, argv);
  for (const auto& [k, v] : env) cmd.env[k] = v;
  // Each notice starts with this text, in which a value such as KEY=secret is masked.
  const std::string verb = verb_text(argv);
  auto out = input ? bounded_cmd::output_with_timeout_stdin(std::move(cmd), kVerbSecs, *input)
                   : bounded_cmd::output_with_timeout_result(std::move(cmd), kVerbSecs);
  if (!out) return {verb + ": spawn failed: " + out.error().message(), false};
  if (out->timed_out) return {verb + ": timed out (try the verb in a terminal)", false};
  if (!out->success()) return {verb + " failed: " + stderr_tail(out->err), false};
  return {verb + " ok", true};
}

}  // namespace jiv::connections_view
