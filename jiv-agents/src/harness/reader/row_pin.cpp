/*
 * Judges a harness's contract row by running child programs from the current directory and turning
 * what they answer into one verdict line each. The first judgement combines a JSON sweep with a
 * git diff and passes when both are good. The second is a chain of checks, from the capture's
 * outcome through a stored grid file to an evaluation child, and returns at the first check that
 * does not hold. Child errors, unparsable answers and unreadable files become fail verdicts, so
 * callers get a line to report.
 */
#include "harness/reader/row_pin.h"

#include <string>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "harness/reader/seams.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::harness_reader {

namespace fs = std::filesystem;

namespace {

// Clean only when the sweep measured the contract population and named no pair on this row.
bool sweep_clean(std::string_view out, std::string_view harness) {
  auto value = json_text::parse(out);
  if (!value || !value->is_object()) return false;
  auto pops = value->find("populations");
  if (pops == value->end() || !pops->is_array()) return false;
  for (const auto& pop : *pops) {
    // Other populations are passed over, and the first entry with this name decides the result. A
    // missing status compares unequal to "measured", so it counts as not measured.
    if (!pop.is_object() || json_text::str_member(pop, "name") != "harness-capabilities") continue;
    if (json_text::str_member(pop, "status") != "measured") return false;
    auto pairs = pop.find("named_pairs");
    // A measured population without a named_pairs array names no pair, so the row is clean.
    if (pairs == pop.end() || !pairs->is_array()) return true;
    for (const auto& pair : *pairs)
      if (pair.is_object() && json_text::str_member(pair, "row") == harness) return false;
    return true;
  }
  // Reaching the end means the population was absent, which is no evidence about the row and so
  // not clean.
  return false;
}

}  // namespace

LineVerdict row_matches_line(std::string_view harness) {
  const fs::path cwd = current_dir_or_dot();
  bounded_cmd::Command sweep(own_program().value_or("jiv-agents").string(),
                             {"honesty-sweep", "--population", "harness-capabilities", "--json"});
  sweep.cwd = cwd;
  auto swept = bounded_cmd::output_with_timeout_result(std::move(sweep), 30);
  // The "--" makes git read what follows as paths, not revisions. With --exit-code a difference
  // between the working tree and the index gives a non-zero exit, which is read below as stale.
  std::vector<std::string> diff_args{"diff", "--exit-code", "--"};
  for (auto copy : kContractCopies) diff_args.emplace_back(copy);
  bounded_cmd::Command diff("git", std::move(diff_args));
  diff.cwd = cwd;
  auto diffed = bounded_cmd::output_with_timeout_result(std::move(diff), 30);

  std::string sweep_word;
  bool clean = false;
  if (!swept) {
    sweep_word = "sweep failed: " + swept.error().message();
  } else if (!swept->success()) {
    sweep_word = "finding";
  } else {
    // The word follows the exit status, while the verdict also needs the parsed output to leave
    // this harness unnamed.
    sweep_word = "clean";
    clean = sweep_clean(swept->out, harness);
  }
  // A git run that returned an error counts as stale, just like one that found a difference.
  const bool fresh = diffed && diffed->success();
  return LineVerdict::make("ROW MATCHES", clean && fresh ? "pass" : "fail",
                           "honesty sweep and canonical-copy freshness", 1,
                           "sweep=" + sweep_word + "; freshness=" + (fresh ? "fresh" : "stale"));
}

LineVerdict manifest_pinned_line(std::string_view harness, const CommandOutcome& capture) {
  auto line = [](std::string status, std::string detail) {
    return LineVerdict::make("MANIFEST PINNED", std::move(status), "live readiness-grid capture", 1,
                             std::move(detail));
  };
  // A failed capture is explained by its own output when that has visible text, otherwise by its
  // exit code: code 3 with blank output gives "capture exited Some(3)", and no code gives "capture
  // exited None".
  if (!capture.ok()) {
    if (!text::trim(capture.output, text::Blanks::Unicode).empty()) return line("fail", capture.output);
    return line("fail", "capture exited " +
                            (capture.code ? "Some(" + std::to_string(*capture.code) + ")" : std::string("None")));
  }
  if (capture.output.find("READINESS_SMOKE!=1") != std::string::npos)
    return line("skip", "live capture was not requested");
  const std::string no_marker = "capture exited 0 without a readiness-specific positive marker";
  const fs::path cwd = current_dir_or_dot();
  std::error_code ec;
  // The grid evaluated below comes from this stored file, not from capture.output. A harness named
  // "x" reads readiness-grid-x.txt.
  const fs::path fixture = cwd / "cli/tests/agents/fixtures" / ("readiness-grid-" + std::string(harness) + ".txt");
  if (!fs::is_regular_file(fixture, ec)) return line("fail", no_marker);
  std::string grid;
  {
    std::FILE* f = std::fopen(fixture.c_str(), "rb");
    if (!f) return line("fail", no_marker);
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) grid.append(buf, n);
    // fread returns 0 both at end of file and on an error, so ferror has to tell them apart, and
    // before fclose ends the stream's life.
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed || !text::valid_utf8(grid)) return line("fail", no_marker);
  }
  // Unlike the sweep, there is no fallback program name here: an unknown own path fails the line.
  auto self = own_program();
  if (!self) return line("fail", no_marker);
  bounded_cmd::Command eval(self->string(), {"manifest-eval", "--harness", std::string(harness)});
  eval.cwd = cwd;
  // Bounded as every other probe child: an evaluation that hangs fails the line.
  auto evaluated = bounded_cmd::output_with_timeout_stdin(std::move(eval), 30, grid);
  if (!evaluated || !evaluated->success()) return line("fail", no_marker);
  auto answer = json_text::parse(evaluated->out);
  if (!answer || !answer->is_object()) return line("fail", no_marker);
  auto matched = answer->find("matched");
  // The type is checked before get<bool>, so a missing or non-boolean "matched" is treated as no
  // match.
  if (matched == answer->end() || !matched->is_boolean() || !matched->get<bool>()) return line("fail", no_marker);
  auto rule = json_text::str_member(*answer, "rule_id");
  if (!rule) return line("fail", no_marker);
  return line("pass", "readiness rule " + *rule);
}

}  // namespace jiv::harness_reader
