/*
 * Asks the jiv-agents program which checkout to install from, hands an answer back to it for
 * recording, and moves a checkout forward to its upstream branch. Both exchanges with the program
 * go through source_pin_call, which reduces a failed run, a bad exit code or an unusable reply to
 * one error text. The cache and companion paths are only passed on as arguments; nothing here
 * writes them. The git side stands apart and moves the local branch only by a fast-forward.
 */
#include "install/doctor_update/source_pin.h"

#include <ostream>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "install/doctor_update/bounded_run.h"
#include "install/doctor_update/internal/common.h"
#include "install/doctor_update/claim.h"
#include "install/doctor_update/paths.h"
#include "os/env/env.h"

namespace jiv::doctor_update {

namespace fs = std::filesystem;
using detail::kPrefix;
using detail::trimmed;
using detail::first_line;
using detail::first_chars;
using Json = nlohmann::ordered_json;

namespace {

constexpr uint64_t kPinLimitSecs = 30;

// An unsigned 64-bit decimal: an optional "+", then digits only.
std::optional<uint64_t> count_of(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161, d = 5
    // passes and gives the largest 64-bit value, while d = 6 lowers the limit to
    // 1844674407370955160 and is rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// An error means the run did not finish. A git that ran and failed still comes back as a value, so
// callers must check code as well.
Result<RunOutput, std::string> git_run(const std::string& top, const std::vector<std::string>& words,
                                       uint64_t limit_secs) {
  std::vector<std::string> args = {"-C", top};
  args.insert(args.end(), words.begin(), words.end());
  return run_bounded("git", args, limit_secs);
}

}  // namespace

Result<Json, std::string> source_pin_call(const std::string& subcommand, const std::vector<std::string>& words,
                                          const std::optional<std::string>& stdin_bytes) {
  std::vector<std::string> args = {"source-pin", subcommand};
  args.insert(args.end(), words.begin(), words.end());
  JIV_ASSIGN_OR_RETURN(const RunOutput run, run_bounded(agents_program(), args, kPinLimitSecs, stdin_bytes));
  if (run.code != 0) {
    // Trimmed before the cut, so leading blanks do not use up the 200 characters and a blank
    // stderr counts as none.
    const std::string err = trimmed(run.err);
    if (!err.empty()) return Err(first_chars(err, 200));
    return Err("jiv-agents source-pin " + subcommand + " exited " + std::to_string(run.code) + " with no stderr");
  }
  std::string error;
  auto reply = json_text::parse(trimmed(run.out), &error);
  if (!reply) return Err("jiv-agents source-pin " + subcommand + " reply is not JSON: " + error);
  if (!reply->is_object()) return Err("jiv-agents source-pin " + subcommand + " reply is not an object");
  return std::move(*reply);
}

std::vector<std::string> resolve_request(const std::optional<std::string>& source) {
  std::vector<std::string> words;
  if (source) words.insert(words.end(), {"--override", text::utf8_lossy(*source)});
  // A JIV_SOURCE that is set but empty is still sent, as an empty value; only an unset one drops
  // the flag.
  if (auto env_source = env::var("JIV_SOURCE")) words.insert(words.end(), {"--env-source", *env_source});
  words.insert(words.end(), {"--cache", text::utf8_lossy(cache_file().string())});
  // Without HOME the candidates start at the root, as in /code/me/jiv/cli.
  const std::string home = env::var("HOME").value_or("/");
  words.insert(words.end(), {"--candidate", (fs::path(home) / ".claude/plugins/jiv/cli").string()});
  words.insert(words.end(), {"--candidate", (fs::path(home) / "code/me/jiv/cli").string()});
  return words;
}

Result<Json, std::string> resolve_source_pin(const std::optional<std::string>& source) {
  return source_pin_call("resolve", resolve_request(source), std::nullopt);
}

Result<void, std::string> record_source_pin(const Json& answer) {
  if (!json_text::str_member(answer, "path")) return {};
  // The whole answer goes back on stdin, not just its path.
  const std::string body = json_text::compact_dumps(answer, false);
  auto reply = source_pin_call("record",
                               {"--cache", text::utf8_lossy(cache_file().string()), "--companion",
                                text::utf8_lossy(companion_file().string())},
                               body);
  if (!reply) return Err("source-pin record failed; the previous pin stands (" + reply.error() + ")");
  return {};
}

Result<void, std::string> sync_source_checkout(const fs::path& path, bool dry_run, Streams io, uint64_t limit_secs) {
  // The path may lie inside the checkout; git names the top, which the later steps use. Without an
  // answer the sync ends as a success and prints nothing.
  const auto top = git_in(path, {"rev-parse", "--show-toplevel"});
  if (!top) return {};
  const auto upstream = git_in(*top, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
  if (!upstream) {
    io.out << kPrefix << *top << " has no upstream branch; building its local HEAD as it stands\n";
    return {};
  }
  // Stops before the fetch, which would already move the remote-tracking branch.
  if (dry_run) {
    io.out << "Would run: git -C " << *top << " fetch, then merge --ff-only " << *upstream << "\n";
    return {};
  }
  // A failed fetch leaves the remote-tracking branch as it was: the sync then
  // goes on against what was fetched last.
  auto fetch = git_run(*top, {"fetch", "--quiet"}, limit_secs);
  if (!fetch)
    io.err << kPrefix << "git fetch did not finish (" << fetch.error() << "); checking against the last fetched "
           << *upstream << "\n";
  else if (fetch->code != 0)
    io.err << kPrefix << "git fetch exited " << fetch->code << " (" << first_line(fetch->err)
           << "); checking against the last fetched " << *upstream << "\n";
  // Counts the commits that upstream has and HEAD lacks. A branch that is only ahead gives 0 and
  // is left alone; one commit on each side gives 1 and goes on to the merge, which --ff-only makes
  // fail.
  const auto behind_text = git_in(*top, {"rev-list", "--count", "HEAD..@{u}"});
  const auto behind = behind_text ? count_of(*behind_text) : std::nullopt;
  if (!behind || *behind == 0) return {};
  const std::string count = std::to_string(*behind);
  auto merge = git_run(*top, {"merge", "--ff-only", "--quiet", "@{u}"}, limit_secs);
  if (!merge)
    return Err(std::string(kPrefix) + "refused: " + *top + " is " + count + " commit(s) behind " + *upstream +
               " and the fast-forward did not finish (" + merge.error() + ").");
  if (merge->code != 0) {
    // Standard output supplies the reason only when stderr is blank.
    const std::string line = trimmed(merge->err).empty() ? first_line(merge->out) : first_line(merge->err);
    return Err(std::string(kPrefix) + "refused: " + *top + " is " + count + " commit(s) behind " + *upstream +
               " and cannot fast-forward (" + line + "). Run `git -C " + *top + " pull --ff-only`, then re-run.");
  }
  io.out << kPrefix << "fast-forwarded " << *top << " by " << count << " commit(s) to " << *upstream << "\n";
  return {};
}

}  // namespace jiv::doctor_update
