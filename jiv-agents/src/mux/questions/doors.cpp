/*
 * Runs the child programs and turns however they end into plain values. Each run passes through
 * run_bounded, which flattens the three possible outcomes into one Ran; callers look at the
 * time-out first, then the start error, and only then at the wait status, which means something
 * only when the child ended by itself. Doors report their trimmed output and a message, while
 * listings parse stdout. fold_both starts three listings together and joins them.
 */
#include "mux/questions/doors.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <variant>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/admission/side_command.h"
#include "mux/questions/internal/bounded_run.h"
#include "mux/session/session.h"
#include "mux/settings/companions.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::needs_overlay {

namespace pa = process_admission;

namespace {

using internal::exited_zero;
using internal::Ran;
using internal::run_bounded;

std::string trimmed_text(std::string_view bytes) { return std::string(text::trim(text::utf8_lossy(bytes))); }

}  // namespace

namespace internal {

// The client's side-command run: input from the null device, the client's
// environment and directory, killed when the wait gives up on it.
Ran run_bounded(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds bound) {
  auto outcome = pa::run_side_command(program, args, {}, bound);
  Ran ran;
  if (std::holds_alternative<pa::SideTimedOut>(outcome)) {
    ran.timed_out = true;
  } else if (auto* failed = std::get_if<pa::SideSpawnFailed>(&outcome)) {
    ran.error = std::move(failed->error);
  } else {
    // std::get throws on any other alternative, so a new kind of outcome needs its own branch
    // above.
    auto& exited = std::get<pa::SideExited>(outcome);
    ran.status = exited.status;
    ran.out = std::move(exited.out);
    ran.err = std::move(exited.err);
  }
  return ran;
}

// The status is read last because a run that timed out or never started has none; a child killed
// by a signal fails WIFEXITED.
bool exited_zero(const Ran& r) { return !r.timed_out && !r.error && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

}  // namespace internal

Programs Programs::found() { return {mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"), mux_session::jiv_bin()}; }

std::string status_words(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // Gives the short name without its prefix, "ABRT" for 6, and null for a number it does not
    // know, which then prints bare.
    const char* name = ::sigabbrev_np(sig);
    return name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
  }
  return fmt::format("exit status: {}", WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

DoorResult run_door(const std::string& agents, const std::vector<std::string>& args, std::chrono::milliseconds bound) {
  const Ran r = run_bounded(agents, args, bound);
  if (r.timed_out) return {false, "", "timed out after 45s; the answer may have landed - rerun it, a rerun resumes"};
  if (r.error) return {false, "", *r.error};
  // On success stderr is dropped, so warnings from the door do not reach the operator.
  if (exited_zero(r)) return {true, trimmed_text(r.out), ""};
  std::string message = trimmed_text(r.err);
  // A failure needs some message, so a blank stderr falls back to the wait status.
  if (message.empty()) message = "exit " + status_words(r.status);
  return {false, trimmed_text(r.out), std::move(message)};
}

std::optional<QuestionsFold> parse_questions(std::string_view text) {
  auto response = read_questions_response(text);
  if (!response) return std::nullopt;
  return fold_of(std::move(*response));
}

// Sources are tried in order and the first unreadable one answers: store "graph" with error
// "locked" gives "graph: locked". An empty or missing error leaves the name alone, and a missing
// store is called "source".
std::optional<std::string> questions_reason(std::string_view text) {
  const auto doc = json_text::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto sources = doc->find("sources");
  if (sources == doc->end() || !sources->is_array()) return std::nullopt;
  for (const auto& source : *sources) {
    if (!source.is_object()) continue;
    const auto readable = source.find("readable");
    // Only the JSON value false marks a source unreadable; null or the text "false" do not.
    if (readable == source.end() || !readable->is_boolean() || readable->get<bool>()) continue;
    const auto store = source.find("store");
    std::string name = store != source.end() && store->is_string() ? store->get<std::string>() : "source";
    const auto error = source.find("error");
    if (error != source.end() && error->is_string() && !error->get<std::string>().empty())
      return name + ": " + error->get<std::string>();
    return name;
  }
  return std::nullopt;
}

QuestionsResult questions_now(const std::string& agents, std::chrono::milliseconds bound) {
  const Ran r = run_bounded(agents, {"needs", "--items", "--json"}, bound);
  if (r.timed_out) return fmt::format("timed out after {}ms", bound.count());
  if (r.error) return *r.error;
  if (exited_zero(r)) {
    if (auto fold = parse_questions(r.out)) return std::move(*fold);
    // A zero exit is not enough; output that does not parse is a failure as well.
    return std::string("unreadable output");
  }
  // The child's own reason says more than its exit code, so it is tried first. The items of a
  // failed run are never used, even when they parse.
  if (auto reason = questions_reason(r.out)) return std::move(*reason);
  if (WIFSIGNALED(r.status)) return std::string("needs --items was killed by a signal");
  return fmt::format("needs --items exited {}", WIFEXITED(r.status) ? WEXITSTATUS(r.status) : r.status);
}

std::optional<std::vector<FoldItem>> fold_now(const std::string& agents, const std::string& since,
                                              std::chrono::milliseconds bound) {
  const Ran r = run_bounded(agents, {"needs", "--since-epoch", since, "--json"}, bound);
  // Time-out, start error and bad exit all become none here; an empty list is a valid answer and
  // stays distinct.
  if (!exited_zero(r)) return std::nullopt;
  return read_fold_items(r.out);
}

std::optional<std::vector<MineItem>> mine_now(const std::string& jiv, std::chrono::milliseconds bound) {
  const Ran r = run_bounded(jiv, {"inbox", "outstanding", "mine", "--json"}, bound);
  if (!exited_zero(r)) return std::nullopt;
  auto response = read_mine_response(r.out);
  if (!response) return std::nullopt;
  return std::move(response->mine);
}

std::string since_text(std::uint64_t now_secs) {
  constexpr std::uint64_t kDay = 86'400;
  // Guards the unsigned subtraction: 100000 gives 13600, while 50000 would wrap round to a huge
  // number and gives 0 instead.
  return std::to_string(now_secs > kDay ? now_secs - kDay : 0);
}

FoldOutcome fold_both(const Programs& programs, const std::string& since) {
  // The async policy forces a thread at once; a deferred task would start only at get(), one after
  // the other. Capturing by reference works because both futures are waited for before this
  // function returns.
  auto fold = std::async(std::launch::async, [&] { return fold_now(programs.agents, since); });
  auto mine = std::async(std::launch::async, [&] { return mine_now(programs.jiv); });
  // Runs on the calling thread, which is held until the slowest read ends. With the default bounds
  // that can be 30 s, so callers belong on a background task, as in fold_kick.
  QuestionsResult questions = questions_now(programs.agents);
  return FoldOutcome{fold.get(), mine.get(), std::move(questions)};
}

}  // namespace jiv::needs_overlay
