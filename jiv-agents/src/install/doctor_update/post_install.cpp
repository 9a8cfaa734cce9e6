/*
 * Carries out what follows an install: waiting for jiv-py, refreshing agents and plugins,
 * installing the mux program and restarting a drifted daemon. None of these steps returns an
 * error. post_install_steps prints a warning and adds a label to failed_steps,
 * install_mux_front_door just prints, and chained_restart_if_drifted keeps the first failure in
 * process-wide state. restart_failure reads that state, so it has to be called after the restart
 * has run.
 */
#include "install/doctor_update/post_install.h"

#include <ostream>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "install/doctor_update/bounded_run.h"
#include "install/doctor_update/internal/common.h"
#include "install/doctor_update/frontend_leg.h"
#include "install/doctor_update/internal/process_state.h"
#include "install/doctor_update/paths.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::doctor_update {

namespace fs = std::filesystem;
using detail::kPrefix;
using detail::regular_file;
using detail::last_line;

namespace {

// A pause follows each failed look, the last one included, so giving up takes 16 times 200 ms, or
// 3.2 seconds.
constexpr int kJivPyLooks = 16;
constexpr auto kJivPyPause = std::chrono::milliseconds(200);
constexpr uint64_t kRestartLimitSecs = 120;

// Asked once, before the waiting starts: a script not yet on PATH is then awaited in uv's tool
// directory. The bare name is the last resort, and the file check reads it relative to the current
// directory.
fs::path jiv_py_location() {
  if (auto found = on_path("jiv-py")) return *found;
  if (auto dir = uv_tool_dir()) return fs::path(*dir) / "jiv/bin/jiv-py";
  return "jiv-py";
}

fs::path codex_home() {
  if (auto home = env::var("CODEX_HOME")) return *home;
  if (auto home = env::var("HOME")) return fs::path(*home) / ".codex";
  return "/.codex";
}

// A file that is missing, unreadable or not JSON, or that names another channel, means no, and the
// codex refresh is skipped.
bool dev_channel() {
  const auto body = safe_read::read_regular(codex_home() / "jivane/plugin-channel.json", safe_read::kConfigCap);
  if (!body) return false;
  const auto doc = json_text::parse(*body);
  return doc && json_text::str_member(*doc, "channel") == "dev";
}

}  // namespace

void post_install_steps(const fs::path& source, std::vector<std::string>& failed_steps, Streams io,
                        const Pause& pause) {
  const fs::path jiv_py = jiv_py_location();
  bool present = false;
  for (int look = 0; look < kJivPyLooks; ++look) {
    if (regular_file(jiv_py)) {
      present = true;
      break;
    }
    pause(kJivPyPause);
  }
  if (!present) {
    io.err << kPrefix
           << "jiv-py never reappeared after the install, so the launchd agents were NOT refreshed onto the new binary. "
              "Run by hand: jiv do pr watch refresh; jiv backlog groom --refresh-agent\n";
    failed_steps.push_back("jiv-py reappearance (launchd refresh skipped)");
    // Everything below is skipped as well, including the plugin restage, and the label above is
    // the one entry this leaves.
    return;
  }
  struct Refresh {
    const char* label;
    std::vector<std::string> args;
  };
  const Refresh refreshes[] = {{"pr watch refresh", {"do", "pr", "watch", "refresh"}},
                               {"groom agent refresh", {"backlog", "groom", "--refresh-agent"}}};
  // These share the operator's terminal and may prompt, so they run to their end.
  for (const auto& r : refreshes) {
    const int code = run_inherit(jiv_py.string(), r.args);
    // A failure is noted and the loop goes on, so the second refresh runs even when the first one
    // failed.
    if (code != 0) {
      io.err << kPrefix << "WARNING: post-install `" << r.label << "` exited " << code << "; continuing\n";
      failed_steps.push_back(std::string("post-install ") + r.label);
    }
  }
  const auto agents = cargo_bin("jiv-agents");
  // Without the program in the cargo home neither the restage nor the codex refresh runs, and this
  // is not recorded as a failure.
  if (!agents) return;
  const int restaged =
      run_inherit(agents->string(), {"plugin-install", "--restage", "--source", text::utf8_lossy(source.string())});
  if (restaged != 0) {
    io.err << kPrefix << "WARNING: post-install plugin restage exited " << restaged << "; continuing\n";
    failed_steps.push_back("post-install plugin restage");
  }
  // Reached after a failed restage too, since the two steps do not depend on each other.
  if (!dev_channel()) return;
  const int refreshed = run_inherit(jiv_py.string(), {"config", "plugin", "install", "codex", "--force"});
  if (refreshed != 0) {
    io.err << kPrefix << "WARNING: post-install codex refresh exited " << refreshed << "; continuing\n";
    failed_steps.push_back("post-install codex refresh");
  }
}

void install_mux_front_door(const fs::path& source, const fs::path& cargo_home, Streams io) {
  const auto parent = parent_dir(source);
  // A source without a parent, or a checkout without this crate, has nothing to install, so both
  // cases return without a word.
  if (!parent) return;
  const fs::path crate = *parent / "crates/jiv";
  std::error_code ec;
  if (!fs::is_directory(crate, ec)) return;
  const std::vector<std::string> args = {"install", "--path", text::utf8_lossy(crate.string()),
                                         "--bins",  "--root", text::utf8_lossy(cargo_home.string())};
  io.out << kPrefix << "refreshing mux front door: cargo";
  for (const auto& a : args) io.out << " " << a;
  // Flushed so that the line appears before cargo's own output on the same terminal.
  io.out << "\n" << std::flush;
  // Takes the source, not the crate, because the wrapper script is looked up from the source's
  // parent.
  const int code = run_cargo_install(source, args);
  if (code == 0)
    io.out << kPrefix << "mux front door refreshed (crates/jiv -> `jiv`)\n";
  else
    io.err << kPrefix << "WARNING: mux front door install failed (exit " << code
           << "); `jiv` may be absent/stale; continuing\n";
}

void chained_restart_if_drifted(const std::string& agents, bool dry_run, Streams io) {
  if (dry_run) {
    io.out << "Would run: " << agents << " restart --if-drifted\n";
    return;
  }
  auto run = run_bounded(agents, {"restart", "--if-drifted"}, kRestartLimitSecs);
  // A run that gave no result is passed over like a success; a failure is kept only when there is
  // an exit code to report.
  if (!run || run->code == 0) return;
  auto& kept = state::restart_failure();
  std::lock_guard<std::mutex> hold(kept.lock);
  // Later failures leave the text alone. Exit code 3 with "a\nboom\n" on standard error is kept as
  // "the daemon swap exited 3: boom".
  if (!kept.text) kept.text = "the daemon swap exited " + std::to_string(run->code) + ": " + last_line(run->err);
}

// Returns a copy made while the lock is held. The state:: prefix is needed inside, as the plain
// name would be this function itself.
std::optional<std::string> restart_failure() {
  auto& kept = state::restart_failure();
  std::lock_guard<std::mutex> hold(kept.lock);
  return kept.text;
}

}  // namespace jiv::doctor_update
