// `claude agents --json --all`, `claude stop <id>`, `claude rm <id>`.
//
// The background jobs of a configuration directory (CLAUDE_CONFIG_DIR, else
// $HOME/.claude) are the directories under its `jobs`, each named by the job's
// short id and holding the `state.json` that `claude` keeps for it. The listing
// prints one row per job: `short_id`, `state` (from state.json) and, where the
// stand-in's state.json carries them, `pid`, `session_id`, `name` and `cwd`.
// `stop` marks the job stopped (and ends its recorded process); `rm` removes a
// stopped job's directory.
//
// Knobs: FAKE_CLAUDE_AGENTS_JSON is printed verbatim as the listing instead;
// FAKE_CLAUDE_STOP_FAIL makes `stop` refuse (its value on stderr, exit 1);
// FAKE_CLAUDE_STOP_KEEPS_PROCESS makes `stop` mark the job stopped but leave
// its recorded process running; FAKE_CLAUDE_VERB_MS makes `stop` and `rm`
// wait that many milliseconds before they act (a `claude` that hangs);
// FAKE_CLAUDE_RM_KEEPS_ROW makes `rm` answer as a success while the job stays
// listed (a `claude` whose removal does not take).

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "fakes/claude/claude_fake.h"
#include "fakes/fake_support.h"

namespace jiv::fakes::claude {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

fs::path config_dir() {
  if (const char* c = std::getenv("CLAUDE_CONFIG_DIR"); c && *c) return c;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".claude";
}

std::optional<ordered_json> read_json(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

int list_agents() {
  if (auto verbatim = knob("FAKE_CLAUDE_AGENTS_JSON")) {
    std::cout << *verbatim << "\n";
    return 0;
  }
  std::vector<fs::path> jobs;
  std::error_code ec;
  for (fs::directory_iterator it(config_dir() / "jobs", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory()) jobs.push_back(it->path());
  std::sort(jobs.begin(), jobs.end());
  ordered_json rows = ordered_json::array();
  for (const auto& j : jobs) {
    ordered_json row;
    row["kind"] = "bg";
    row["short_id"] = j.filename().string();
    auto st = read_json(j / "state.json").value_or(ordered_json::object());
    row["state"] = st.is_object() && st.contains("state") ? st["state"] : ordered_json("unknown");
    for (const char* k : {"pid", "sessionId", "name", "cwd"})
      if (st.is_object() && st.contains(k)) row[std::string(k) == "sessionId" ? "session_id" : k] = st[k];
    rows.push_back(row);
  }
  std::cout << ordered_json{{"agents", rows}}.dump() << "\n";
  return 0;
}

int stop_or_rm(const std::string& verb, const std::string& id) {
  sleep_ms(knob_ms("FAKE_CLAUDE_VERB_MS", 0));
  // Claude's own daemon serialises the changes of its jobs; so does the stand-in.
  std::error_code ec;
  fs::create_directories(config_dir(), ec);
  int lock = ::open((config_dir() / "jobs.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  fs::path job = config_dir() / "jobs" / id;
  if (id.empty() || !fs::is_directory(job)) {
    std::cerr << "No background agent matching '" << id << "'\n";
    return 1;
  }
  auto st = read_json(job / "state.json").value_or(ordered_json::object());
  if (!st.is_object()) st = ordered_json::object();
  if (verb == "rm") {
    std::string state = st.contains("state") && st["state"].is_string() ? st["state"].get<std::string>() : "";
    if (state != "stopped" && state != "done" && state != "failed") {
      std::cerr << "agent " << id << " is still " << (state.empty() ? "running" : state) << "; stop it first\n";
      return 1;
    }
    if (knob("FAKE_CLAUDE_RM_KEEPS_ROW").value_or("").empty()) fs::remove_all(job);
    std::cout << "removed " << id << "\n";
    return 0;
  }
  if (auto refusal = knob("FAKE_CLAUDE_STOP_FAIL"); refusal && !refusal->empty()) {
    std::cerr << *refusal << "\n";
    return 1;
  }
  const bool keep_process = !knob("FAKE_CLAUDE_STOP_KEEPS_PROCESS").value_or("").empty();
  if (!keep_process && st.contains("pid") && st["pid"].is_number_integer())
    ::kill(static_cast<pid_t>(st["pid"].get<long>()), SIGTERM);
  st["state"] = "stopped";
  // Replaced whole, so a listing running meanwhile never reads half a file.
  std::ofstream(job / "state.json.tmp") << st.dump();
  fs::rename(job / "state.json.tmp", job / "state.json", ec);
  std::cout << "stopped " << id << "\n";
  return 0;
}

}  // namespace

int listing_main(const std::vector<std::string>& args) {
  if (args[0] == "agents") {
    if (std::find(args.begin(), args.end(), "--json") == args.end()) {
      std::cerr << "claude (stand-in): only the --json listing is served\n";
      return 2;
    }
    return list_agents();
  }
  return stop_or_rm(args[0], args.size() > 1 ? args[1] : "");
}

}  // namespace jiv::fakes::claude
