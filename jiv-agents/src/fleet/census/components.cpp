#include "fleet/census/components.h"

#include <sys/stat.h>

#include <sstream>

namespace jiv::census::components {

using Json = json_text::Json;

namespace {

struct Role {
  const char* flag;
  const char* component;
};

constexpr Role kRoles[] = {
    {"--store-keeper", "store-keeper"},
    {"--thread-keeper", "thread-keeper"},
    {"--pane-keeper", "pane-keeper"},
};

std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> out;
  std::istringstream in(command);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::optional<std::string> value_after(const std::vector<std::string>& words, const std::string& flag) {
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == flag) return words[i + 1];
  return std::nullopt;
}

const Role* role_of(const std::vector<std::string>& words) {
  for (const auto& w : words)
    for (const auto& r : kRoles)
      if (w == r.flag) return &r;
  return nullptr;
}

struct Verdict {
  std::string verdict, evidence;
};

// No keeper answers an identify request in this build, so its start against
// the program file's last write is the evidence.
Verdict verdict_of(const std::optional<uint64_t>& started, const std::string& program) {
  if (!started) return {"unknown", "no readable start time"};
  auto written = written_at(program);
  if (!written) return {"unknown", "program file unreadable"};
  if (*started >= *written) return {"current", "started at-or-after the binary was written"};
  return {"stale", "started before the binary was written"};
}

}  // namespace

std::optional<uint64_t> written_at(const std::string& program) {
  struct stat st {};
  if (program.empty() || ::stat(program.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000u + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000u;
}

Json row(const std::string& component, std::optional<uint32_t> pid, const std::string& name,
         std::optional<uint64_t> started_at, const std::string& verdict, const std::string& evidence) {
  Json r = Json::object();
  r["component"] = component;
  r["pid"] = pid ? Json(*pid) : Json(nullptr);
  r["name"] = name;
  r["exe"] = nullptr;
  r["started_at"] = started_at ? Json(*started_at) : Json(nullptr);
  r["verdict"] = verdict;
  r["evidence"] = evidence;
  // What a swap of the daemon does to each component, and what outlives it.
  const char* on_restart = "kept";
  const char* survives = "its pane; current only when that pane ends";
  if (component == "daemon") {
    on_restart = "restarts";
    survives = "workers and panes";
  } else if (component == "mux-server") {
    on_restart = "kept; only `--mux` replaces it";
    survives = "its panes";
  } else if (component == "store-keeper") {
    on_restart = "cycles; the next read respawns it";
    survives = "the graph on disk";
  } else if (component == "codex-app-server") {
    on_restart = "safe upgrade only through the session-preserving transaction";
    survives = "threads survive the daemon swap";
  }
  r["on_restart"] = on_restart;
  r["survives"] = survives;
  return r;
}

std::vector<Json> keeper_rows_from(const std::vector<ProcessRow>& table) {
  std::vector<Json> out;
  for (const auto& p : table) {
    auto words = words_of(p.command);
    const Role* role = role_of(words);
    if (!role || words.empty()) continue;
    auto started = start_time_micros(p.pid);
    auto v = verdict_of(started, words[0]);
    Json r = row(role->component, p.pid, words[0], started, v.verdict, v.evidence);
    r["exe"] = words[0];
    if (auto g = value_after(words, "--graph")) r["graph"] = *g;
    if (auto s = value_after(words, "--sock"))
      r["sock"] = *s;
    else if (v.verdict == "unknown")
      r["evidence"] = "argv declares no socket";
    out.push_back(std::move(r));
  }
  return out;
}

KeeperCycle cycle_stale_store_keepers(const std::vector<ProcessRow>& table) {
  KeeperCycle c;
  for (const auto& r : keeper_rows_from(table)) {
    if (r["verdict"] != "stale") continue;
    if (r["component"] == "pane-keeper") {
      ++c.pane_keepers_stale;
      continue;
    }
    if (r["component"] != "store-keeper") continue;
    KeeperRecord k;
    if (r.contains("graph")) k.graph = r["graph"].get<std::string>();
    k.old_pid = r["pid"].get<uint32_t>();
    // Shutting a keeper down is its own request over its socket, which this
    // build does not speak: the keeper is left running and said so.
    k.result = "spared: the keeper shutdown request is not built into this jiv-agents yet";
    c.store_keepers.push_back(std::move(k));
  }
  return c;
}

KeeperCycle cycle_stale_store_keepers() { return cycle_stale_store_keepers(census::process_table()); }

}  // namespace jiv::census::components
