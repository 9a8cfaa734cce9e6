/*
 * Runs an outside program under a time budget and turns its ending into output, a failure message
 * or a JSON value. run_json calls run_with_timeout, which calls run_with_timeout_full, the one
 * place where a child is started. A failure travels up unchanged, and its timed_out flag ends as
 * the `truncated` mark of the SourceRead.
 */
#include "board/budget/run.h"

#include <signal.h>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::org_board::budget {

namespace {

// The first six words, so a long command still fits one message line.
std::string command_text(const std::vector<std::string>& argv) {
  std::string shown;
  for (size_t i = 0; i < argv.size() && i < 6; ++i) shown += (i ? " " : "") + argv[i];
  // Words are elements of argv, not split at spaces: six show in full with no dots, and a seventh
  // is replaced by " ...".
  if (argv.size() > 6) shown += " ...";
  return shown;
}

// The first `limit` characters (Unicode scalar values), never cutting one in two.
std::string first_chars(std::string s, size_t limit) {
  size_t chars = 0, cut = 0;
  while (cut < s.size() && chars < limit) {
    // Moving by the length of each decoded character keeps the cut on a boundary: 500 two-byte
    // characters leave it at byte 1000. A string shorter than the limit ends the loop at its own
    // size and stays whole.
    cut += text::decode_lenient(s, cut).len;
    ++chars;
  }
  s.resize(cut);
  return s;
}

}  // namespace

std::vector<std::string> jiv_py_cmd() { return {text::utf8_lossy(scrape::jiv_py())}; }

Result<RunOutput, RunFailure> run_with_timeout_full(const std::vector<std::string>& argv,
                                                    const std::filesystem::path& cwd,
                                                    std::chrono::nanoseconds budget, const EnvChanges& env) {
  if (argv.empty()) return Err(RunFailure{false, "empty command"});
  // The empty check above is what makes argv[0] and begin() + 1 valid.
  bounded_cmd::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = cwd;
  cmd.env = env;
  // Fixed before the child starts, so the time taken to start it comes out of the budget too.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget);
  auto run = bounded_cmd::output_until(std::move(cmd), deadline);
  // Must come before any look at timed_out, since a failed result holds no output to ask.
  if (!run) return Err(RunFailure{false, argv[0] + ": " + run.error().message()});
  if (run->timed_out) {
    // The budget cut the child short, which says nothing of the source it reads.
    const double secs = std::chrono::duration<double>(budget).count();
    return Err(RunFailure{true, fmt::format("{}: killed at its {:.1f}s slice of the board budget; the source did not fail",
                                            command_text(argv), secs)});
  }
  if (run->success()) return RunOutput{std::move(run->out), std::move(run->err)};
  // Both are views into run's strings, so run must stay unmoved until detail is built.
  std::string_view err = text::trim(run->err), out = text::trim(run->out);
  // Made valid UTF-8 before the cut, so replacement characters count towards the 500.
  std::string detail = first_chars(text::utf8_lossy(err.empty() ? out : err), 500);
  return Err(RunFailure{false, "exit " + std::to_string(run->exit_code().value_or(-1)) + ": " + detail});
}

Result<std::string, RunFailure> run_with_timeout(const std::vector<std::string>& argv,
                                                 const std::filesystem::path& cwd, std::chrono::nanoseconds budget) {
  auto run = run_with_timeout_full(argv, cwd, budget);
  if (!run) return Err(std::move(run.error()));
  return std::move(run->out);
}

SourceRead run_json(std::vector<std::string> argv, const std::filesystem::path& cwd,
                    std::chrono::nanoseconds budget) {
  auto out = run_with_timeout(argv, cwd, budget);
  // One argument moves the message while the other reads the flag; they are separate members, so
  // the order of evaluation does not matter.
  if (!out) return SourceRead::failed(std::move(out.error().message), out.error().timed_out);
  // Handled ahead of the parser, for which zero bytes are an error. Only truly empty output
  // counts: a lone newline goes on to the parser and fails.
  if (out->empty()) return SourceRead::read(json_text::Json(nullptr));
  std::string why;
  auto v = json_text::parse(*out, &why);
  if (!v) return SourceRead::failed("unparseable output: " + why);
  return SourceRead::read(std::move(*v));
}

}  // namespace jiv::org_board::budget
