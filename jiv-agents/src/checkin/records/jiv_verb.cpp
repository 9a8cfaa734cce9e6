/*
 * Runs the `jiv` program under a time limit and turns the result into captured output or one error
 * text that begins with the program's path. A non-zero exit is still a successful run here, so a
 * caller checks `code` itself and can reduce `err` to a short cause with `stderr_cause`.
 */
#include "checkin/records/jiv_verb.h"

#include <cstring>

#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::lead_checkin {

namespace {

constexpr std::string_view kConfigNotice = "jiv config:";
constexpr std::size_t kCauseChars = 120;

}  // namespace

Result<VerbOutput, std::string> jiv_verb(const std::vector<std::string>& args) {
  return jiv_verb_within(args, kJivVerbLimitSecs);
}

Result<VerbOutput, std::string> jiv_verb_within(const std::vector<std::string>& args, std::uint64_t limit_secs) {
  const std::string program = scrape::jiv_bin();
  const std::string shown = text::utf8_lossy(program);
  auto run = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(program, args), limit_secs);
  if (!run) {
    const auto& e = run.error();
    // A failed spawn is worded again from its errno, so a missing program reads "<program>: No
    // such file or directory (os error 2)"; other failures keep their own text.
    if (e.os_error != 0 && e.text.starts_with("spawn "))
      return Err(shown + ": " + std::strerror(e.os_error) + " (os error " + std::to_string(e.os_error) + ")");
    return Err(shown + ": " + e.text);
  }
  if (run->timed_out)
    return Err(shown + ": timed out after " + std::to_string(limit_secs) + " s; its process group was killed");
  VerbOutput o;
  o.out = text::utf8_lossy(run->out);
  o.err = text::utf8_lossy(run->err);
  o.code = run->exit_code().value_or(-1);
  return o;
}

std::string stderr_cause(std::string_view stderr_text) {
  std::vector<std::string_view> lines;
  while (!stderr_text.empty()) {
    const auto end = stderr_text.find('\n');
    const auto line = text::trim(stderr_text.substr(0, end), text::Blanks::Unicode);
    if (!line.empty()) lines.push_back(line);
    // Without a final newline `end` is npos and the line above took the whole rest. Leaving here
    // matters: `end + 1` would wrap to 0, remove nothing and loop forever.
    if (end == std::string_view::npos) break;
    stderr_text.remove_prefix(end + 1);
  }
  if (lines.empty()) return "no stderr";
  std::string_view picked = lines.back();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->starts_with(kConfigNotice)) {
      picked = *it;
      break;
    }
  }
  return std::string(text::first_code_points(picked, kCauseChars));
}

}  // namespace jiv::lead_checkin
