// Stand-in for the `jiv` program as the live conformance rubric drives it, with a
// harness agent that behaves as a working one does: it answers the verbs the
// rubric runs from a state file under the JIV_HOME it is given, so every scratch
// root has its own registry.
//   --version                               a version line
//   agents spawn PROMPT --name N ...        writes the row; the agent follows its prompt:
//                                           takes the claim, prints the seed, and keeps the
//                                           "When you receive A=v, print B=v" rules
//   agents list --json                      {"rows": [...]}
//   agents resume N                         brings a stopped agent back (its turns kept)
//   agents mail send N TEXT                 delivers TEXT; a matching rule's reply shows in
//                                           the logs from the second read after it arrived
//   agents logs N                           "session: ID" (its own store) and the turns printed
//   agents claim status KEY --json          {"key", "holder"}
//   agents rm N                             removes the row
//   mux pane read SESSION:PANE              the agent's screen
//   mux pane kill --server SESSION PANE     stops the agent's process
// Every call is logged (calls.jsonl under JIV_FAKE_DIR, with the variables named
// in JIV_FAKE_LOG_ENV), so a test checks the isolation each child saw.
// Knob PROBE_JIV_FAULTS, a comma list, turns one piece of evidence off at a time:
//   no-row          the spawn fails and writes no row (a long message on stderr)
//   row-late        the listing shows no row before its third read
//   list-garbage    the listing prints text that is not JSON
//   no-pane         the row carries no mux session or pane id
//   no-session      the row carries no harness session id
//   no-recall       the agent ignores the recall request
//   no-claim        the agent never takes its claim
//   claim-garbage   claim status prints text that is not JSON
//   reply-early     a reply shows in the logs at once (before a snapshot could miss it)
//   no-reply        the agent never answers mail
//   blank-screen    the pane shows only blanks
//   kill-loses-seed a resume after a pane kill starts a fresh session without its turns
//   rm-keeps        the removal fails and leaves the row
//   clobber-nonce   the spawn writes into $JIV_HOME/probe-nonce (an escape from isolation)
//   version-crash   --version dies of a signal
//   version-exit    --version exits 2, as `jiv` without its front end does
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::set<std::string> faults() {
  std::set<std::string> out;
  std::stringstream ss(f::knob("PROBE_JIV_FAULTS").value_or(""));
  for (std::string w; std::getline(ss, w, ',');)
    if (!w.empty()) out.insert(w);
  return out;
}

fs::path state_path() {
  const char* home = std::getenv("JIV_HOME");
  if (!home || !*home) {
    std::cerr << "probe-jiv: JIV_HOME is not set\n";
    std::exit(f::kNoFakeDirExit);
  }
  return fs::path(home) / "probe-jiv-state.json";
}

json load() {
  std::ifstream in(state_path());
  if (!in) return json{{"agents", json::object()}, {"claims", json::object()}, {"list_reads", 0}};
  return json::parse(in);
}

void save(const json& state) {
  fs::path p = state_path();
  fs::path tmp = p;
  tmp += ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp);
    out << state.dump();
  }
  fs::rename(tmp, p);
}

bool has(const std::set<std::string>& s, const char* w) { return s.count(w) > 0; }

bool logs_contain(const json& agent, const std::string& text) {
  for (const auto& l : agent["logs"])
    if (l.get<std::string>().find(text) != std::string::npos) return true;
  return false;
}

// A mail reaches a running agent: each rule whose request it carries is answered.
void deliver(json& agent, const std::string& text, const std::set<std::string>& fs_) {
  if (has(fs_, "no-reply")) return;
  auto eq = text.find('=');
  if (eq == std::string::npos) return;
  const std::string prefix = text.substr(0, eq), value = text.substr(eq + 1);
  for (const auto& rule : agent["rules"]) {
    if (rule["request"] != prefix) continue;
    if (prefix == "PROBE_RECALL_REQUEST" && has(fs_, "no-recall")) continue;
    const std::string after = rule["after"].get<std::string>();
    if (!after.empty() && !logs_contain(agent, after)) continue;
    const std::string reply = rule["reply"].get<std::string>() + "=" + value;
    if (has(fs_, "reply-early"))
      agent["logs"].push_back(reply);
    else
      agent["pending"].push_back(json{{"text", reply}, {"wait", 1}});
  }
}

json* agent_named(json& state, const std::string& name) {
  auto it = state["agents"].find(name);
  if (it == state["agents"].end() || (*it)["removed"].get<bool>()) return nullptr;
  return &*it;
}

int spawn(const std::vector<std::string>& a, const std::set<std::string>& fs_) {
  // agents spawn PROMPT --name N --harness H --cwd D --timeout T
  if (a.size() < 5) return 2;
  const std::string prompt = a[2];
  std::string name, harness;
  for (size_t i = 3; i + 1 < a.size(); ++i) {
    if (a[i] == "--name") name = a[i + 1];
    if (a[i] == "--harness") harness = a[i + 1];
  }
  if (has(fs_, "clobber-nonce")) std::ofstream(fs::path(std::getenv("JIV_HOME")) / "probe-nonce") << "escaped";
  if (has(fs_, "no-row")) {
    std::cerr << "spawn: the " << harness << " session never came up; " << std::string(200, '.') << "\n";
    return 1;
  }
  json state = load();
  json agent{{"removed", false}, {"alive", true}, {"logs", json::array()}, {"pending", json::array()},
             {"rules", json::array()}, {"inbox", json::array()}};
  json row{{"name", name}, {"harness", harness}};
  const std::string short_id = name.size() >= 8 ? name.substr(name.size() - 8) : name;
  if (!has(fs_, "no-session")) row["harness_session_id"] = "sess-" + short_id;
  if (!has(fs_, "no-pane")) {
    row["mux_session"] = "probe-" + short_id;
    row["mux_pane_id"] = "%1";
  }
  agent["row"] = row;
  std::smatch m;
  if (std::regex_search(prompt, m, std::regex(R"(claim acquire (\S+) --holder (\S+))")) && !has(fs_, "no-claim"))
    state["claims"][m[1].str()] = m[2].str();
  if (std::regex_search(prompt, m, std::regex(R"(then print (\S+?)\.(\s|$))"))) agent["logs"].push_back(m[1].str());
  const std::regex rule(
      R"(When you receive ([A-Z_]+)=[0-9a-f]+, (?:and only after seeing (\S+?), )?print ([A-Z_]+)=[0-9a-f]+\.)");
  for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), rule); it != std::sregex_iterator(); ++it)
    agent["rules"].push_back(json{{"request", (*it)[1].str()}, {"after", (*it)[2].str()}, {"reply", (*it)[3].str()}});
  state["agents"][name] = agent;
  save(state);
  std::cout << "spawned " << name << " (" << harness << ")\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  f::log_call("probe-jiv", a);
  const auto fs_ = faults();
  auto is = [&](std::initializer_list<const char*> words) {
    if (a.size() < words.size()) return false;
    size_t i = 0;
    for (const char* w : words)
      if (a[i++] != w) return false;
    return true;
  };
  if (is({"--version"})) {
    if (has(fs_, "version-crash")) std::abort();
    if (has(fs_, "version-exit")) {
      std::cerr << "jiv: no front end installed\n";
      return 2;
    }
    std::cout << "jiv 0.0.0 (probe stand-in)\n";
    return 0;
  }
  if (is({"agents", "spawn"})) return spawn(a, fs_);
  json state = load();
  if (is({"agents", "list", "--json"})) {
    const int reads = state["list_reads"].get<int>() + 1;
    state["list_reads"] = reads;
    save(state);
    if (has(fs_, "list-garbage")) {
      std::cout << "rows: unavailable\n";
      return 0;
    }
    json rows = json::array();
    if (!has(fs_, "row-late") || reads >= 3)
      for (auto& [name, agent] : state["agents"].items())
        if (!agent["removed"].get<bool>()) rows.push_back(agent["row"]);
    std::cout << json{{"rows", rows}}.dump() << "\n";
    return 0;
  }
  if (is({"agents", "claim", "status"}) && a.size() >= 4) {
    if (has(fs_, "claim-garbage")) {
      std::cout << "holder=" << a[3] << "\n";
      return 0;
    }
    auto it = state["claims"].find(a[3]);
    std::cout << json{{"key", a[3]}, {"holder", it == state["claims"].end() ? json(nullptr) : *it}}.dump() << "\n";
    return 0;
  }
  if (a.size() >= 3 && a[0] == "agents") {
    json* agent = agent_named(state, a.size() >= 4 && a[1] == "mail" ? a[3] : a[2]);
    if (!agent) {
      std::cerr << "jiv agents: no agent named " << (a.size() >= 4 && a[1] == "mail" ? a[3] : a[2]) << "\n";
      return 1;
    }
    json& g = *agent;
    if (a[1] == "resume") {
      if (!g["alive"].get<bool>()) {
        if (has(fs_, "kill-loses-seed")) g["logs"] = json::array();
        g["alive"] = true;
        for (const auto& m : g["inbox"]) deliver(g, m.get<std::string>(), fs_);
        g["inbox"] = json::array();
      }
      save(state);
      std::cout << "resumed " << a[2] << "\n";
      return 0;
    }
    if (a[1] == "mail" && a[2] == "send" && a.size() >= 5) {
      if (g["alive"].get<bool>())
        deliver(g, a[4], fs_);
      else
        g["inbox"].push_back(a[4]);
      save(state);
      std::cout << "sent\n";
      return 0;
    }
    if (a[1] == "logs") {
      // What arrived shows from the second read after it, as a working agent takes a turn to answer.
      json still = json::array();
      for (auto& p : g["pending"]) {
        if (p["wait"].get<int>() <= 0)
          g["logs"].push_back(p["text"]);
        else
          still.push_back(p);
      }
      std::string out;
      if (auto sid = g["row"].find("harness_session_id"); sid != g["row"].end()) out += "session: " + sid->get<std::string>() + "\n";
      for (const auto& l : g["logs"]) out += l.get<std::string>() + "\n";
      for (auto& p : still) p["wait"] = p["wait"].get<int>() - 1;
      g["pending"] = still;
      save(state);
      std::cout << out;
      return 0;
    }
    if (a[1] == "rm") {
      if (has(fs_, "rm-keeps")) {
        std::cerr << "jiv agents rm: the row is held\n";
        return 1;
      }
      g["removed"] = true;
      save(state);
      std::cout << "removed " << a[2] << "\n";
      return 0;
    }
  }
  if (is({"mux", "pane", "read"}) && a.size() >= 4) {
    for (auto& [name, g] : state["agents"].items()) {
      const json& row = g["row"];
      if (g["removed"].get<bool>() || !row.contains("mux_session")) continue;
      if (row["mux_session"].get<std::string>() + ":" + row["mux_pane_id"].get<std::string>() != a[3]) continue;
      if (!g["alive"].get<bool>()) {
        std::cerr << "pane " << a[3] << " is gone\n";
        return 1;
      }
      if (has(fs_, "blank-screen")) {
        std::cout << "   \n";
        return 0;
      }
      std::cout << "[" << row["harness"].get<std::string>() << " " << name << "]\n";
      for (const auto& l : g["logs"]) std::cout << l.get<std::string>() << "\n";
      return 0;
    }
    std::cerr << "no pane " << a[3] << "\n";
    return 1;
  }
  if (is({"mux", "pane", "kill", "--server"}) && a.size() >= 6) {
    for (auto& [name, g] : state["agents"].items()) {
      const json& row = g["row"];
      if (g["removed"].get<bool>() || !row.contains("mux_session")) continue;
      if (row["mux_session"] != a[4] || row["mux_pane_id"] != a[5]) continue;
      g["alive"] = false;
      save(state);
      return 0;
    }
    std::cerr << "no pane " << a[4] << " " << a[5] << "\n";
    return 1;
  }
  std::cerr << "probe-jiv: not a verb the rubric runs\n";
  return 2;
}
