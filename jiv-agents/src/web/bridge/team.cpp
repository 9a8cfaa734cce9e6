// The rundown and fleet pages. The board keeps the rundown fresh by running
// `jiv agents org rundown` itself, one render at a time, and serves whatever
// file is there meanwhile; the fleet page belongs to the daemon and is only read.

#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "base/text/text.h"
#include "home/state_layout/state_layout.h"
#include "mux/settings/org_root.h"
#include "os/bounded_spawn/bounded_spawn.h"
#include "os/census/census.h"
#include "web/bridge/internal/runtime.h"

namespace jiv::web {

// True while a render is under way. team() sets it before calling app.republish, and the thread in
// start_team_republish clears it; a republish that never cleared it would block later renders.
std::atomic<bool> TEAM_REPUBLISHING{false};

namespace {

constexpr const char* kRundownHint = "jiv agents org rundown (a render has started; reload in about a minute)";
constexpr const char* kRundownUnresolvedHint =
    "rundown.html is not resolvable from this config (a template, ~user, relative or unset $VAR state_dir); fix "
    "state_dir or run jiv agents org rundown";
constexpr const char* kFleetHint =
    "the jiv-agents daemon; its fleet_page arm writes fleet.html every 30 minutes, or run jiv-agents intel --fleet "
    "--html";

Response bad_query() { return Response{400, "text/plain; charset=utf-8", "malformed query string", false}; }

}  // namespace

RundownPage rundown_page() {
  const auto root = org_root::lead_state_root();
  return {state_layout::place(root.path, "rundown.html"), root.followed};
}

// A page whose time cannot be read, such as a missing one, is due. Otherwise it must be more than
// 300 seconds old: 300 is not due, 301 is. A time in the future is not due.
bool rundown_due(const fs::path& page, fs::file_time_type now) {
  std::error_code ec;
  const auto modified = fs::last_write_time(page, ec);
  if (ec) return true;
  return now >= modified && now - modified > std::chrono::seconds(300);
}

// Only one final newline is dropped, so "a\nb\r\n" gives "b" but "a\n\n" gives an empty string.
std::string last_line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return {};
  const auto at = text.rfind('\n');
  std::string_view line = at == std::string_view::npos ? text : text.substr(at + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// An empty optional means success; a string is the reason for failure. That string can itself be
// empty, when the command fails without writing to standard error, so callers must test the
// optional and not the text.
std::optional<std::string> render_rundown(const std::string& program, const fs::path& out,
                                          std::chrono::seconds bound) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = "/";
  auto child = bounded_spawn::spawn_bounded(program, {"agents", "org", "rundown", "--out", out.string()}, cwd);
  if (!child) return child.error().message();
  const auto end = bounded_spawn::wait_until(*child, std::chrono::steady_clock::now() + bound);
  if (end != bounded_spawn::WaitEnd::exited) {
    // The whole group is killed so that processes started by the render do not outlive the
    // timeout.
    bounded_spawn::kill_process_group(*child);
    return "timed out after " + std::to_string(bound.count()) + "s";
  }
  const auto status = child->try_wait();
  if (!status) return std::string("the render's exit status could not be read");
  // The exit code means something only after a normal exit, so death by a signal counts as
  // failure.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
  // Standard error is read to its end before the reason is taken from it.
  child->wait();
  return last_line(text::utf8_lossy(child->err()));
}

std::string republish_failure_line(std::string_view reason) {
  return "jiv mux web: `jiv agents org rundown --out <rundown.html>` failed: " + std::string(reason);
}

// Returns at once; the detached thread owns its copy of the path, since the caller may be gone
// before the render ends.
void start_team_republish(fs::path page) {
  std::thread([page = std::move(page)] {
    std::error_code ec;
    const auto self = census::own_executable(ec);
    const std::string program = ec || self.empty() ? std::string("jiv") : self.string();
    if (const auto reason = render_rundown(program, page, std::chrono::seconds(300)))
      std::fprintf(stderr, "%s\n", republish_failure_line(*reason).c_str());
    // Cleared after success and failure alike, so a later request can retry a page that is still
    // due.
    TEAM_REPUBLISHING.store(false);
  }).detach();
}

Response team(const AppState& app, std::string_view query) {
  const auto q = decode_query(query);
  if (!q) return bad_query();
  const bool good = token_matches(q->t, *app.token);
  // The token is checked before any render starts, so a request without it cannot launch a
  // process. The response does not wait for the render and is built from the page as it stands.
  if (good && app.root_resolved && rundown_due(app.rundown_page, fs::file_time_type::clock::now())) {
    bool idle = false;
    // The exchange tests and sets the flag in one step, so of several requests arriving together
    // only one starts a render.
    if (TEAM_REPUBLISHING.compare_exchange_strong(idle, true)) app.republish(app.rundown_page);
  }
  return private_page_response(app.rundown_page, app.root_resolved ? kRundownHint : kRundownUnresolvedHint, q->t,
                               *app.token, NavPage::rundown);
}

Response fleet(const AppState& app, std::string_view query) {
  const auto q = decode_query(query);
  if (!q) return bad_query();
  return private_page_response(app.fleet_page, kFleetHint, q->t, *app.token, NavPage::fleet);
}

}  // namespace jiv::web
