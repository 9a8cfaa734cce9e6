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

RunOutput run(bounded_cmd::Command cmd, uint64_t secs) {
  RunOutput r;
  auto out = bounded_cmd::output_with_timeout(std::move(cmd), secs);
  if (!out) return r;
  r.exit_code = out->exit_code();
  r.out = text::utf8_lossy(out->out);
  r.err = text::utf8_lossy(out->err);
  return r;
}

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
    auto id = std::string(text::trim(std::string_view(line).substr(11)));
    if (!id.empty()) return id;
  }
  return std::nullopt;
}

std::optional<StaleEscalation> stale_escalate() {
  auto r = run(bounded_cmd::Command(scrape::jiv_bin(), {"agents", "stale-escalate", "--json"}), kStaleEscalateSecs);
  if (r.exit_code != 0) return std::nullopt;
  auto first = lines(r.out).front();
  if (first.rfind('{', 0) != 0) return std::nullopt;
  auto v = json_text::parse(first);
  if (!v || !v->is_object()) return std::nullopt;
  auto count = v->find("stale_count");
  auto oldest = v->find("oldest_h");
  auto outcome = v->find("outcome");
  if (count == v->end() || !count->is_number_integer() || count->get<int64_t>() < 0) return std::nullopt;
  if (oldest == v->end() || !oldest->is_number_integer()) return std::nullopt;
  if (outcome == v->end() || !outcome->is_string()) return std::nullopt;
  return StaleEscalation{static_cast<uint64_t>(count->get<int64_t>()), oldest->get<int64_t>(),
                         outcome->get<std::string>()};
}

RunOutput worktree_cleanup(const std::filesystem::path& repo, const paths::AgentsHome& home, bool apply) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"agents", "workspace", "worktree", "cleanup", "--merged"});
  if (apply) cmd.args.push_back("--apply");
  cmd.cwd = repo;
  cmd.env["JIV_AGENTS_HOME"] = home.path().string();
  return run(std::move(cmd), kWorktreeCleanupSecs);
}

void start_mail_hold_release(const std::string& handle) {
  bounded_cmd::Command cmd(scrape::jiv_py(), {"agents", "mail", "hold-release", "--handle", handle});
  // Nobody waits for the answer, but the child still has its time limit.
  std::thread([cmd = std::move(cmd)]() mutable { (void)run(std::move(cmd), kHoldReleaseSecs); }).detach();
}

}  // namespace jiv::front_verbs
