/*
 * Runs front-end verbs as child processes with a time limit and turns what they leave into an
 * answer or none. A verb builds its command and hands it to `run`; the verbs that look for a value
 * then read the decoded output line by line through `lines`. For those, an exit code other than 0,
 * or no exit code, settles the answer before the output is looked at. The worktree clean-up
 * returns the raw result, and the mail hold release drops it.
 */
#include "daemon/front_verbs/front_verbs.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::front_verbs {

namespace {

using json_text::Json;

// When the command gives no result, `r` goes back as built: empty texts and no exit code. Callers
// need one test for both failures, since an empty optional also compares unequal to 0.
RunOutput run(bounded_cmd::Command cmd, uint64_t secs) {
  RunOutput r;
  auto out = bounded_cmd::output_with_timeout(std::move(cmd), secs);
  if (!out) return r;
  r.exit_code = out->exit_code();
  r.out = text::utf8_lossy(out->out);
  r.err = text::utf8_lossy(out->err);
  return r;
}

// Splits at "\n" and drops one "\r" at the end of a line. "a\n" gives "a" and "", and an empty
// text gives one empty line, so callers must pass over blanks.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t nl = s.find('\n', at);
    std::string line = s.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> codex_session_for_pid(uint32_t pid) {
  auto r = run(bounded_cmd::Command(scrape::jiv_bin(), {"agents", "codex-session-for-pid", std::to_string(pid)}),
               kCodexSessionSecs);
  if (r.exit_code != 0) return std::nullopt;
  for (const auto& line : lines(r.out)) {
    if (line.rfind("session_id=", 0) != 0) continue;
    // 11 is the length of "session_id=". A line with a blank id is passed over, and a later one
    // may still answer.
    auto id = std::string(text::trim(std::string_view(line).substr(11)));
    if (!id.empty()) return id;
  }
  return std::nullopt;
}

std::optional<std::string> stale_escalate_output() {
  auto r = run(bounded_cmd::Command(scrape::jiv_bin(), {"agents", "stale-escalate", "--json"}), kStaleEscalateSecs);
  if (r.exit_code != 0) return std::nullopt;
  // The move is needed: returning a member of a local would otherwise copy the text.
  return std::move(r.out);
}

std::optional<StaleEscalation> read_stale_summary(std::string_view output) {
  for (const auto& line : lines(std::string(output))) {
    auto body = text::trim(line, text::Blanks::Unicode);
    // Progress lines may come first; the first object line is the summary,
    // and nothing after it is looked at, even when it does not read.
    if (!body.starts_with('{')) continue;
    auto v = json_text::parse(body);
    if (!v || !v->is_object()) return std::nullopt;
    auto count = v->find("stale_count");
    auto oldest = v->find("oldest_h");
    auto outcome = v->find("outcome");
    // A non-negative whole number is read as unsigned; a negative or fractional one is not.
    if (count == v->end() || !count->is_number_unsigned()) return std::nullopt;
    // An unsigned value also counts as an integer here, so 9223372036854775808 must be refused
    // before it is read as int64_t, where it does not fit. Negative ages are accepted.
    if (oldest == v->end() || !oldest->is_number_integer() ||
        (oldest->is_number_unsigned() && oldest->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
      return std::nullopt;
    if (outcome == v->end() || !outcome->is_string()) return std::nullopt;
    return StaleEscalation{count->get<uint64_t>(), oldest->get<int64_t>(), outcome->get<std::string>()};
  }
  return std::nullopt;
}

std::optional<StaleEscalation> stale_escalate() {
  auto out = stale_escalate_output();
  if (!out) return std::nullopt;
  return read_stale_summary(*out);
}

RunOutput worktree_cleanup(const std::filesystem::path& repo, const paths::AgentsHome& home, bool apply) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"agents", "workspace", "worktree", "cleanup", "--merged"});
  if (apply) cmd.args.push_back("--apply");
  cmd.cwd = repo;
  cmd.env["JIV_AGENTS_HOME"] = home.path().string();
  return run(std::move(cmd), kWorktreeCleanupSecs);
}

// The thread owns the command, so nothing refers to the caller's `handle` after the return. It
// must be detached, because destroying a joinable thread ends the process.
void start_mail_hold_release(const std::string& handle) {
  bounded_cmd::Command cmd(scrape::jiv_py(), {"agents", "mail", "hold-release", "--handle", handle});
  // Nobody waits for the answer, but the child still has its time limit.
  std::thread([cmd = std::move(cmd)]() mutable { (void)run(std::move(cmd), kHoldReleaseSecs); }).detach();
}

}  // namespace jiv::front_verbs
