/*
 * Turns the words after the verb into an Args value and works out from its fields where heal keeps
 * its files and how long a command may run. The task store and the pid file are both derived from
 * the journal's path, so one --events-file moves them together.
 */
#include "pr/heal/args.h"

#include <algorithm>
#include <system_error>

#include "home/paths/paths.h"

namespace jiv::heal {

namespace fs = std::filesystem;

fs::path current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}

Result<Args, std::string> parse_args(std::span<const std::string> words) {
  Args a;
  a.cwd = current_dir();
  bool cwd_given = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--all") a.all = true;
    else if (w == "--apply") a.apply = true;
    else if (w == "--armed") a.armed = true;
    else if (w == "--detach") a.detach = true;
    else if (w == "--status") a.status = true;
    else if (w == "--dry-run") a.dry_run = true;
    else if (w == "--playbook") a.playbook = true;
    else if (w == "--cwd" || w == "--gh-bin" || w == "--git-bin" || w == "--bin-dir" || w == "--claims-root" ||
             w == "--events-file") {
      // The value is the next word verbatim, even one that looks like a flag: "--gh-bin --all"
      // sets gh to "--all".
      if (i + 1 >= words.size()) return Err(w + " needs a value");
      const std::string& v = words[++i];
      if (w == "--cwd") {
        // The first --cwd stays the working directory, while each distinct one joins the roots in
        // order: /a, /b, /a gives cwd /a and roots /a, /b.
        if (!cwd_given) a.cwd = v;
        cwd_given = true;
        const fs::path p(v);
        if (std::find(a.roots.begin(), a.roots.end(), p) == a.roots.end()) a.roots.push_back(p);
      } else if (w == "--gh-bin") a.gh = v;
      else if (w == "--git-bin") a.git = v;
      else if (w == "--bin-dir") a.bin_dir = v;
      else if (w == "--claims-root") a.claims_root = v;
      else a.events_file = v;
    } else if (!w.empty() && w.front() == '-') {
      return Err("unknown flag: " + w);
    } else {
      // A later pull request replaces an earlier one. An empty word lands here too.
      a.pr = w;
    }
  }
  return a;
}

std::string seam_bin(const std::string& bin_dir, const std::string& name) {
  if (bin_dir.empty()) return name;
  return (fs::path(bin_dir) / name).string();
}

fs::path journal_path(const std::string& events_file) {
  if (!events_file.empty()) return events_file;
  const fs::path parent = paths::AgentsHome::from_env().path().parent_path();
  // An agents home of one relative part, such as "agents", has no parent.
  if (parent.empty()) return fs::path(".jiv") / "events.jsonl";
  return parent / "events.jsonl";
}

fs::path events_dir(const std::string& events_file) {
  auto parent = journal_path(events_file).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fs::path questions_store(const std::string& events_file) {
  return journal_path(events_file).replace_filename("questions.jsonl");
}

fs::path heal_pid_file(const std::string& events_file) { return events_dir(events_file) / "heal" / "pr-heal.pid"; }

std::chrono::nanoseconds command_timeout(const Args& a, Clock::time_point now) {
  using namespace std::chrono;
  const nanoseconds cap = seconds(300);
  if (!a.deadline) return cap;
  auto left = *a.deadline - now;
  // A deadline 5 s in the past still yields 1 s, and one 900 s ahead yields 300 s.
  return std::clamp<nanoseconds>(duration_cast<nanoseconds>(left), seconds(1), cap);
}

}  // namespace jiv::heal
