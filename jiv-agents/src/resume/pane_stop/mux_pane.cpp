/*
 * Finds and kills mux panes by running the jiv program as a child process with a time limit.
 * Session names come from socket files on disk, a name becomes the --server argument of a listing,
 * and the listing's JSON becomes sightings. Listing drops its failures silently, while a kill
 * separates killed, already gone and failed, reading the middle one from the stderr text.
 */
#include "resume/pane_stop/mux_pane.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::pane_stop {

namespace fs = std::filesystem;

namespace {

// A listing that overruns this counts as failed: its server shows no panes.
constexpr uint64_t kPaneListSecs = 15;

void list_session_panes(const std::string& session, std::vector<PaneSighting>& out) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"mux", "pane", "ls", "--server", session, "--json"});
  auto ran = bounded_cmd::output_with_timeout(std::move(cmd), kPaneListSecs);
  if (!ran || !ran->success()) return;
  auto doc = json_text::parse(ran->out);
  if (!doc || !doc->is_array()) return;
  for (const auto& e : *doc) {
    if (!e.is_object()) continue;
    // Fields that are missing or of the wrong type keep these defaults, so {"child_pid":"42"}
    // still yields a sighting, with pane 0 and no child.
    PaneSighting s{session, 0, std::nullopt};
    if (auto p = e.find("pane_id"); p != e.end() && p->is_number_unsigned()) s.pane_id = p->get<uint64_t>();
    // A value above UINT32_MAX is dropped because the cast would wrap it onto some other process's
    // pid.
    if (auto c = e.find("child_pid"); c != e.end() && c->is_number_unsigned() && c->get<uint64_t>() <= UINT32_MAX)
      s.child_pid = static_cast<uint32_t>(c->get<uint64_t>());
    out.push_back(std::move(s));
  }
}

}  // namespace

std::vector<std::string> mux_session_names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Just the last extension counts: a.sock.lock has .lock and is skipped.
    if (p.extension() != ".sock") continue;
    std::string stem = p.stem().string();
    if (!stem.empty() && text::valid_utf8(stem)) names.push_back(std::move(stem));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> mux_session_names() {
  if (auto dir = env::var("JIV_MUX_DIR")) return mux_session_names_in(fs::path(*dir));
  return mux_session_names_in(paths::AgentsHome::from_env().path().parent_path() / "mux");
}

std::vector<PaneSighting> pane_list_via_jiv(const std::optional<std::string>& session) {
  std::vector<PaneSighting> out;
  if (session) {
    list_session_panes(*session, out);
    return out;
  }
  for (const auto& s : mux_session_names()) list_session_panes(s, out);
  return out;
}

Result<bool, std::string> run_mux_pane_kill(const std::string& session, uint64_t pane_id) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"mux", "pane", "kill", "--server", session, std::to_string(pane_id)});
  // Taken before the run so that the same instant can later tell a timeout from another death by
  // signal.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  auto ran = bounded_cmd::output_until(std::move(cmd), deadline);
  if (!ran) {
    if (ran.error().text.rfind("wait for ", 0) == 0) return Err("mux pane kill wait failed: " + ran.error().message());
    return Err("mux pane kill failed to start: " + ran.error().message());
  }
  if (ran->success()) return true;
  // A child ended by a signal before the deadline is not a timeout and goes on to the text checks
  // below.
  if (ran->signal() && std::chrono::steady_clock::now() >= deadline) return Err(std::string("mux pane kill timed out"));
  std::string err = text::utf8_lossy(text::trim(ran->err));
  if (mux_pane_is_absent(err)) return false;
  return Err(fmt::format("mux pane kill exited {}: {}", ran->exit_code().value_or(-1), err));
}

bool mux_pane_is_absent(std::string_view text) {
  std::string t(text);
  for (auto& ch : t)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  if (has("no such pane") || has("no live pane owns")) return true;
  // An unreachable server counts as gone only with a missing or refusing socket; with permission
  // denied the pane may still be running.
  return has("cannot reach session") && (has("no such file or directory") || has("connection refused"));
}

}  // namespace jiv::pane_stop
