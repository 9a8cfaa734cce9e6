/*
 * Carries out the uninstall: run_uninstall lists what discover() found, asks its questions, hands
 * each item to perform, and then looks at the machine afresh through leftovers(). Refusals and
 * declined questions return before the first perform call, so they leave the machine unchanged.
 * After that point a failing item is counted and the loop goes on. The state directory goes last,
 * once the items that stop daemons and mux servers have had their turn. Exit codes are 0 for done,
 * declined or dry run, 1 for failures or leftovers, and 2 for a refusal.
 */
#include "install/uninstall/remove.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "home/reclaim/reclaim.h"
#include "install/uninstall/internal/files.h"
#include "install/uninstall/strip.h"
#include "mux/cli/kill_policy.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"

namespace jiv::uninstall {

namespace fs = std::filesystem;
using internal::shown;
using internal::text_of;

namespace {

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a directory is not a real directory.
  // RemovePath then unlinks it instead of emptying its target, and a linked ~/.jiv is not purged.
  return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}

// A pid counts as ours only while it still runs the process discovery saw: a
// pid the system handed to another program since is treated as gone, and so is
// one that has ended but not been reaped yet.
bool still_ours(const action::DaemonPid& d) {
  // Signal 0 sends nothing and only asks whether the pid can be signalled; any error, a lack of
  // permission included, counts as not ours.
  if (::kill(static_cast<pid_t>(d.pid), 0) != 0) return false;
  if (auto state = process_proof::process_state(d.pid); state && (*state == 'Z' || *state == 'X')) return false;
  // Without a recorded start time the pid alone decides. With one, a live start time that cannot
  // be read counts as not ours, so in doubt no signal is sent.
  if (!d.start_time) return true;
  auto live = process_proof::process_start_time(d.pid);
  return live && process_proof::same_start_time(*d.start_time, *live);
}

// Gives the bracketed form the listing uses too: 812 and 944 become "[812, 944]".
std::string pid_list(const std::vector<uint32_t>& pids) {
  std::string out = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) out += (i ? ", " : "") + std::to_string(pids[i]);
  return out + "]";
}

Result<std::string, std::string> strip_file(const fs::path& path,
                                            std::optional<std::string> (*strip)(std::string_view)) {
  // An empty optional from strip means there is nothing to take out, and the file is then not
  // written at all.
  auto out = strip(text_of(path));
  if (!out) return std::string("already clean");
  return rewrite(path, *out);
}

Result<std::string, std::string> stop_daemon(const action::StopDaemon& d, const DaemonWait& wait) {
  // Ownership is checked again right before each signal, because the prompt may have been open for
  // a long time. SIGTERM is sent once; the loop below only watches.
  for (const auto& p : d.pids)
    if (still_ours(p)) ::kill(static_cast<pid_t>(p.pid), SIGTERM);
  // Returns at the first probe that finds none of them alive. The defaults, 50 probes 100 ms
  // apart, make up the 5s in the message.
  for (int i = 0; i < wait.probes; ++i) {
    bool alive = false;
    for (const auto& p : d.pids) alive = alive || still_ours(p);
    if (!alive) return std::string("stopped");
    std::this_thread::sleep_for(wait.pause);
  }
  std::vector<uint32_t> running;
  // One more look after the last sleep, so a daemon that ended during it is not reported, and only
  // those still alive are named.
  for (const auto& p : d.pids)
    if (still_ours(p)) running.push_back(p.pid);
  if (running.empty()) return std::string("stopped");
  return tl::unexpected("still running after SIGTERM and 5s: pid " + pid_list(running));
}

Result<std::string, std::string> strip_crontab_now() {
  auto listing = crontab_list();
  // The error must be tested before the text: both leave text empty, but only a missing crontab
  // means already clean.
  if (listing.error) return tl::unexpected(*listing.error);
  if (!listing.text) return std::string("already clean");
  auto stripped = strip_crontab(*listing.text);
  if (!stripped) return std::string("already clean");
  // When only blank text would remain, the crontab is dropped instead of an empty one being
  // installed.
  if (text::trim(*stripped).empty()) {
    (void)run(argv({"crontab", "-r"}));
    return std::string("removed");
  }
  // `crontab -` replaces the whole table, so the text passed in has to hold every line the user
  // keeps.
  auto r = run_stdin(argv({"crontab", "-"}), *stripped);
  if (!r) return tl::unexpected(r.error());
  return std::string("removed");
}

// Every mux session server stopped as `jiv mux kill-server --all` stops them, in
// text mode: its report lines go to stdout before the item's result line.
Result<std::string, std::string> stop_mux() {
  // Flushed on both sides so that earlier lines, the servers' report and this item's result come
  // out in that order.
  std::fflush(stdout);
  const int code = mux_cli::kill_policy::kill_selector(true, false);
  std::fflush(stdout);
  if (code == 0) return std::string("stopped");
  return tl::unexpected("jiv mux kill-server --all exited " + std::to_string(code));
}

}  // namespace

// An exact match on the trimmed answer: "Yes" and an empty line both decline.
bool confirms(std::string_view answer) { return answer == "y" || answer == "Y" || answer == "yes"; }

std::string ask(const std::string& prompt) {
  std::fputs(prompt.c_str(), stdout);
  // The prompt has no newline, so without the flush it could stay in the buffer while the read
  // waits.
  std::fflush(stdout);
  std::string line;
  // End of input gives an empty answer, which neither confirms the removal nor equals the purge
  // word.
  if (!std::getline(std_streams::in(), line)) line.clear();
  return std::string(text::trim(line));
}

Result<std::string, std::string> perform(const Action& a, const DaemonWait& wait) {
  if (auto* r = std::get_if<action::RunCommand>(&a)) {
    auto out = run(r->argv);
    if (!out) return tl::unexpected(out.error());
    return std::string("removed");
  }
  if (auto* l = std::get_if<action::LaunchAgent>(&a)) {
    (void)run({"launchctl", "bootout", "gui/" + std::to_string(::getuid()) + "/" + l->label});
    std::error_code ec;
    // fs::remove gives false without an error code when the path does not exist, so that case
    // needs its message supplied here.
    if (!fs::remove(l->plist, ec) || ec)
      return tl::unexpected(shown(l->plist) + ": " + (ec ? ec.message() : std::string("No such file or directory")));
    return std::string("removed");
  }
  if (auto* s = std::get_if<action::StripJsonHooks>(&a)) {
    json_text::Json root;
    try {
      root = json_text::Json::parse(text_of(s->path));
    } catch (const std::exception& e) {
      // Returns before rewrite is reached, so a file that does not parse keeps its bytes.
      return tl::unexpected(shown(s->path) + " is not valid JSON (" + e.what() + "); left unchanged");
    }
    (void)strip_json(root);
    // The whole document is written out again with two-space indentation, so the layout of the
    // user's other settings may change while their values stay.
    return rewrite(s->path, root.dump(2) + "\n");
  }
  if (auto* s = std::get_if<action::StripCodexConfig>(&a)) return strip_file(s->path, strip_codex_toml);
  if (auto* s = std::get_if<action::StripRcExports>(&a)) return strip_file(s->path, strip_rc);
  if (std::holds_alternative<action::StripCrontab>(a)) return strip_crontab_now();
  if (auto* p = std::get_if<action::RemovePath>(&a)) {
    // Only a real directory is removed as a tree; a file or a link goes to fs::remove, which
    // deletes the link and not its target.
    if (is_real_dir(p->path)) {
      if (!reclaim::remove_tree_in_place(p->path)) return tl::unexpected(shown(p->path) + ": could not remove it whole");
      return std::string("removed");
    }
    std::error_code ec;
    if (!fs::remove(p->path, ec) || ec)
      return tl::unexpected(shown(p->path) + ": " + (ec ? ec.message() : std::string("No such file or directory")));
    return std::string("removed");
  }
  if (auto* d = std::get_if<action::StopDaemon>(&a)) return stop_daemon(*d, wait);
  // StopMux has no test of its own: whatever matched no branch above ends here, so a new Action
  // alternative needs its branch before this line.
  return stop_mux();
}

std::vector<std::string> leftovers() {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const auto& entry : env::colon_list("PATH")) {
    std::error_code ec;
    // A PATH entry that cannot be opened sets ec and is skipped, and a failed increment ends only
    // that entry's scan.
    for (fs::directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec)) {
      if (!text::utf8_lossy(it->path().filename().string()).starts_with("jiv")) continue;
      std::string full = shown(it->path());
      // A directory named twice on PATH yields each program once.
      if (seen.insert(full).second) lines.push_back("on PATH: " + full);
    }
  }
  for (const auto& [label, plist] : launch_agents()) lines.push_back("launchd agent " + label + ": " + shown(plist));
  for (const auto& [pid, cmd] : processes(kAnyJivPattern))
    lines.push_back("running: " + cmd + " (pid " + std::to_string(pid) + ")");
  fs::path codex = env_dir("CODEX_HOME", ".codex") / "config.toml";
  // A plain text search; a config that is missing or unreadable reads as empty and adds no line.
  if (text_of(codex).find("JIV_PLATFORM=codex") != std::string::npos)
    lines.push_back("codex hook without its marker block in " + shown(codex) +
                    ": remove the [[hooks.SessionStart]] entry running session-start.sh by hand");
  if (agy_plugin_in()) lines.push_back("agy plugin jivane: agy plugin uninstall jivane");
  // strip_crontab serves as the detector here: a result means the block is there, and nothing is
  // written back.
  if (auto c = crontab_list(); c.text && strip_crontab(*c.text))
    lines.push_back("crontab: # BEGIN autocorrect-managed block still present");
  return lines;
}

int run_uninstall(const Opts& opts) {
  auto home = env::var("HOME");
  // A relative HOME would make the state directory depend on where the command was started.
  if (!home || !fs::path(*home).is_absolute()) {
    std::fputs("jiv uninstall: HOME is unset or not absolute; refusing to guess the state dir.\n", stderr);
    return 2;
  }
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  const fs::path dir = fs::path(*home) / ".jiv";
  const std::string dir_text = shown(dir);

  auto items = discover();
  std::fputs(listing(items).c_str(), stdout);
  if (opts.purge) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code inner;
      // Counts entries two levels down: worktrees/a holding two and worktrees/b holding one give
      // 3. A plain file at the first level cannot be opened as a directory and adds none.
      for (fs::directory_iterator jt(it->path(), inner), jend; !inner && jt != jend; jt.increment(inner)) ++count;
    }
    std::printf("  - local state %s (--purge): %zu worktree(s) under it; uncommitted work there is lost\n",
                dir_text.c_str(), count);
  } else if (is_real_dir(dir)) {
    std::printf("kept: %s (pass --purge to delete it)\n", dir_text.c_str());
  }
  // Comes before the pane and terminal checks, so a dry run works inside a pane or a script.
  if (opts.dry_run) return 0;
  if (env::is_set("JIV_PANE")) {
    std::fputs("jiv uninstall: refused inside an jiv mux pane - it stops the mux, which would end this pane mid-run. "
               "Run it from a plain terminal.\n",
               stderr);
    return 2;
  }
  // With nothing found there is nothing to confirm, and a purge goes straight to its own question.
  if (!opts.yes && !items.empty()) {
    if (!tty) {
      std::fputs("jiv uninstall: stdin is not a terminal; re-run with --yes to remove these.\n", stderr);
      return 2;
    }
    std::string answer = ask("Remove these? [y/N] ");
    if (!confirms(answer)) {
      std::fputs("jiv uninstall: nothing removed.\n", stdout);
      return 0;
    }
  }
  bool purge = false;
  // --yes does not stand in for this word. When the directory is absent or a link, the question is
  // skipped and nothing is purged.
  if (opts.purge && is_real_dir(dir)) {
    if (!tty) {
      std::fputs("jiv uninstall: --purge needs a terminal to type the confirmation word; nothing removed.\n", stderr);
      return 2;
    }
    if (ask("Type purge to delete " + dir_text + ": ") != "purge") {
      std::fputs("jiv uninstall: purge not confirmed; nothing removed.\n", stdout);
      return 0;
    }
    purge = true;
  }
  int failures = 0;
  for (const auto& item : items) {
    // Shows the finished outcome lines before an item that may take seconds, such as waiting for a
    // daemon.
    std::fflush(stdout);
    auto r = perform(item.action);
    if (r) {
      std::printf("%s: %s\n", item.title.c_str(), r->c_str());
    } else {
      std::printf("%s: FAILED: %s\n", item.title.c_str(), r.error().c_str());
      ++failures;
    }
  }
  if (purge) {
    if (reclaim::remove_tree_in_place(dir)) {
      std::printf("%s: removed\n", dir_text.c_str());
    } else {
      std::printf("%s: FAILED: could not remove it whole\n", dir_text.c_str());
      ++failures;
    }
  }
  auto left = leftovers();
  if (!left.empty()) {
    std::fputs("jiv uninstall: still present (not removed by a known installer):\n", stdout);
    for (const auto& l : left) std::printf("  - %s\n", l.c_str());
    // Anything left makes the exit code 1, even when each listed item was removed.
    return 1;
  }
  std::fputs("jiv uninstall: nothing named jiv is left on PATH, in LaunchAgents or running.\n", stdout);
  return failures > 0 ? 1 : 0;
}

}  // namespace jiv::uninstall
