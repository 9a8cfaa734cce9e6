/*
 * Builds the argument vector for a card move, runs backlog verbs as children of the `jiv` program,
 * and reduces each run to one line for a board. Building and running are separate: rank_argv
 * starts nothing, and a run takes whatever argument vector it is given. The line shown comes from
 * stdout after a success and from stderr after a failure, picked by last_line in both cases.
 */
#include "board/backlog_write/backlog_write.h"

#include <chrono>

#include "base/text/text.h"
#include "mux/session/session.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/bounded_cmd/fed_whole.h"

namespace jiv::backlog_write {

std::string_view move_word(RankMove move) {
  switch (move) {
    case RankMove::Top: return "top";
    case RankMove::Bottom: return "bottom";
    case RankMove::Before: return "before";
    case RankMove::After: return "after";
  }
  // Reached only by a value outside the four enumerators, since the switch returns for each of
  // them.
  return "top";
}

Result<std::vector<std::string>, std::string> rank_argv(std::string_view id, RankMove move,
                                                         const std::optional<std::string>& anchor) {
  std::vector<std::string> argv{"backlog", "rank", std::string(id), std::string(move_word(move))};
  if (move == RankMove::Before || move == RankMove::After) {
    if (!anchor) return Err("rank " + std::string(move_word(move)) + ": no anchor card named");
    argv.push_back(move == RankMove::Before ? "--before" : "--after");
    argv.push_back(*anchor);
  }
  // The boards act for the operator, who moves cards without a claim on them.
  argv.push_back("--operator");
  return argv;
}

std::optional<std::string> last_line(std::string_view text) {
  size_t end = text.size();
  while (true) {
    // rfind includes the position it is given, so end - 1 skips the newline found by the previous
    // pass. At end 0, as on the second pass over "\n", end - 1 would wrap round, find that same
    // newline again and loop for ever.
    size_t start = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t from = start == std::string_view::npos ? 0 : start + 1;
    auto line = text::trim(text.substr(from, end - from));
    if (!line.empty()) return std::string(line);
    if (start == std::string_view::npos) return std::nullopt;
    end = start;
  }
}

namespace {
// A board waits on the verb; a verb that hangs must not hold the board's answer.
constexpr auto kVerbLimit = std::chrono::seconds(10);
}  // namespace

VerbOutcome run_verb_outcome(const std::vector<std::string>& args, const std::optional<std::string>& input) {
  bounded_cmd::Command cmd(mux_session::jiv_bin(), args);
  const auto deadline = std::chrono::steady_clock::now() + kVerbLimit;
  // front() needs an element, so empty args fall back to a fixed word: {"backlog", "rank"} gives
  // "jiv backlog timed out", {} gives "jiv verb timed out".
  const std::string timed_out =
      "jiv " + (args.empty() ? std::string("verb") : args.front()) + " timed out after 10s; re-read to see if it landed";
  // A placeholder error: each branch below overwrites it or returns first.
  Result<bounded_cmd::Output, bounded_cmd::Error> run = Err(bounded_cmd::Error{});
  if (input) {
    // A verb handed only part of its input must not act on it: it is killed and told apart.
    auto fed = bounded_cmd::output_until_stdin_whole(std::move(cmd), deadline, *input);
    if (!fed && (fed.error().input_short || !fed.error().error.started)) return {false, "the verb could not start"};
    if (!fed) return {false, timed_out};
    run = std::move(*fed);
  } else {
    run = bounded_cmd::output_until(std::move(cmd), deadline);
  }
  if (!run && !run.error().started) return {false, "the verb could not start"};
  if (!run || run->timed_out) return {false, timed_out};
  if (run->success()) return {true, last_line(run->out).value_or("updated")};
  return {false, last_line(run->err).value_or("the verb refused")};
}

std::string run_verb(const std::vector<std::string>& args, const std::optional<std::string>& input) {
  return run_verb_outcome(args, input).notice;
}

}  // namespace jiv::backlog_write
