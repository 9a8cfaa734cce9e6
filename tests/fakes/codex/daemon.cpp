#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fakes/codex/codex_fake.h"
#include "fakes/codex_app_server.h"
#include "fakes/fake_support.h"

namespace jiv::fakes::codex {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path codex_home() {
  if (const char* h = std::getenv("CODEX_HOME"); h && *h) return h;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".codex";
}
fs::path pid_file() { return codex_home() / "app-server-daemon" / "daemon.pid"; }
fs::path socket_path() { return codex_home() / "app-server-control" / "app-server-control.sock"; }

// A daemon started by `restart` runs the installed CLI (or FAKE_CODEX_RESTART_VERSION):
// that is what an upgrade restart is for.
bool restarted() { return std::getenv("FAKE_CODEX_RESTARTED") != nullptr; }
std::string daemon_version() {
  if (restarted()) return knob("FAKE_CODEX_RESTART_VERSION").value_or(cli_version());
  return knob("FAKE_CODEX_DAEMON_VERSION").value_or(cli_version());
}

// The pid the pid file names when that process is still alive.
std::optional<pid_t> running_pid() {
  std::ifstream in(pid_file());
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = Json::parse(ss.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("pid") || !doc["pid"].is_number_integer()) return std::nullopt;
  auto pid = doc["pid"].get<pid_t>();
  if (pid <= 1 || ::kill(pid, 0) != 0) return std::nullopt;
  // A killed daemon whose reaper is slow lingers as a zombie; it serves nothing.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return std::nullopt;
  return pid;
}

void write_pid_file(pid_t pid) {
  fs::create_directories(pid_file().parent_path());
  // Codex writes its start time as a date; readers take the live start time for it.
  Json doc = {{"pid", pid},
              {"processStartTime", "2026-12-19T12:00:00Z"},
              {"socket", socket_path().string()},
              {"version", daemon_version()},
              {"restarted", restarted()}};
  fs::path tmp = pid_file();
  tmp += ".tmp";
  {
    std::ofstream out(tmp);
    out << doc.dump();
  }
  fs::rename(tmp, pid_file());
}

// The goal each thread was given, for the goal readers.
std::mutex g_goals_mu;
std::map<std::string, Json> g_goals;

// The loaded threads: a JSON array of {"id", "cwd", "status"} objects (FAKE_CODEX_LOADED,
// or FAKE_CODEX_LOADED_AFTER in a daemon started by `restart`), listed
// FAKE_CODEX_LOADED_PAGE at a time (all on one page by default).
Json loaded_threads() {
  auto text = restarted() ? knob("FAKE_CODEX_LOADED_AFTER") : std::nullopt;
  if (!text) text = knob("FAKE_CODEX_LOADED");
  auto doc = Json::parse(text.value_or("[]"), nullptr, false);
  return doc.is_array() ? doc : Json::array();
}

Json loaded_page(const Json& params) {
  Json all = loaded_threads();
  std::size_t size = static_cast<std::size_t>(knob_ms("FAKE_CODEX_LOADED_PAGE", 0));
  if (size == 0) size = all.size() ? all.size() : 1;
  std::size_t from = 0;
  if (params.is_object() && params.contains("cursor") && params["cursor"].is_string())
    from = std::stoul(params["cursor"].get<std::string>());
  Json data = Json::array();
  for (std::size_t i = from; i < all.size() && i < from + size; ++i) data.push_back(all[i].value("id", ""));
  Json result = {{"data", data}};
  result["nextCursor"] = from + size < all.size() ? Json(std::to_string(from + size)) : Json();
  return result;
}

Json read_thread(const std::string& thread) {
  for (const auto& t : loaded_threads()) {
    if (t.value("id", "") != thread) continue;
    Json out = {{"id", thread}};
    if (t.contains("cwd")) out["cwd"] = t["cwd"];
    if (t.contains("status") && t["status"].is_string()) out["status"] = {{"type", t["status"]}};
    return {{"thread", out}};
  }
  return {{"thread", {{"id", thread}}}};
}

// Threads and turns get numbers of their own, so a test can tell them apart.
std::mutex g_counter_mu;
int g_threads = 0;
int g_turns = 0;
int g_projects = 0;

int next_count(int& c) {
  std::lock_guard<std::mutex> lock(g_counter_mu);
  return ++c;
}

// Every request as it arrived, one JSON line each, for the tests to read.
void log_request(const std::string& request) {
  std::lock_guard<std::mutex> lock(g_counter_mu);
  std::ofstream(fake_dir() / "app-server-requests.jsonl", std::ios::app) << request << "\n";
}

Json completion(const std::string& thread, const std::string& turn, const std::string& status) {
  Json t = {{"id", turn}, {"status", status}};
  if (status == "completed")
    t["items"] = Json::array({{{"type", "agentMessage"}, {"text", knob("FAKE_CODEX_REPLY").value_or("done")}}});
  return {{"method", "turn/completed"}, {"params", {{"threadId", thread}, {"turn", t}}}};
}

// FAKE_CODEX_TURNS=echo: threads resume with their rollout path and sandbox,
// and every turn gets an id of its own and completes (after FAKE_CODEX_TURN_MS)
// with "echo: " and the text it was given, so concurrent askers can tell their
// replies apart.
std::atomic<uint64_t> g_echo_turns{0};

std::optional<std::vector<AppFrame>> echo_answer(const Json& params, const std::string& method, const std::string& id,
                                                 const std::string& thread) {
  if (knob("FAKE_CODEX_TURNS").value_or("") != "echo") return std::nullopt;
  auto reply = [&](const Json& result) { return AppFrame::of("{\"id\":" + id + ",\"result\":" + result.dump() + "}"); };
  if (method == "thread/resume") {
    Json t = {{"id", thread}, {"path", (codex_home() / "sessions" / (thread + ".jsonl")).string()}};
    return std::vector<AppFrame>{reply({{"thread", t}, {"sandbox", {{"type", "workspaceWrite"}}}})};
  }
  if (method != "turn/start") return std::nullopt;
  std::string text;
  if (params.contains("input") && params["input"].is_array() && !params["input"].empty())
    text = params["input"][0].value("text", "");
  const std::string turn = "turn-e" + std::to_string(++g_echo_turns);
  AppFrame done =
      AppFrame::of(Json({{"method", "turn/completed"},
                         {"params",
                          {{"threadId", thread},
                           {"turn",
                            {{"id", turn},
                             {"status", "completed"},
                             {"items", Json::array({{{"type", "agentMessage"}, {"text", "echo: " + text}}})}}}}}})
                       .dump());
  done.delay_ms = static_cast<int>(knob_ms("FAKE_CODEX_TURN_MS", 0));
  return std::vector<AppFrame>{reply({{"turn", {{"id", turn}, {"status", "inProgress"}}}}), done};
}

// FAKE_CODEX_ROLLOUTS: the rollout file of each thread this daemon started,
// appended to as the real app-server records a thread's turns.
std::mutex g_rollouts_mu;
std::map<std::string, fs::path> g_rollouts;

void rollout_line(const std::string& thread, const Json& line, const std::optional<fs::path>& start_at = {}) {
  if (!knob("FAKE_CODEX_ROLLOUTS")) return;
  std::lock_guard<std::mutex> lock(g_rollouts_mu);
  if (start_at) g_rollouts[thread] = *start_at;
  auto it = g_rollouts.find(thread);
  if (it == g_rollouts.end()) return;
  fs::create_directories(it->second.parent_path());
  std::ofstream(it->second, std::ios::app) << line.dump() << "\n";
}

Json rollout_message(const std::string& role, const std::string& text) {
  const char* kind = role == "user" ? "input_text" : "output_text";
  return {{"type", "response_item"},
          {"payload",
           {{"type", "message"}, {"role", role}, {"content", Json::array({{{"type", kind}, {"text", text}}})}}}};
}

std::vector<AppFrame> answer(const std::string& request, const std::string& method, const std::string& id) {
  const std::string mode = knob("FAKE_CODEX_DAEMON").value_or("ok");
  if (mode == "mute") return {};
  if (method != "initialize" && method != "initialized") log_request(request);
  auto doc = Json::parse(request, nullptr, false);
  Json params = doc.is_object() && doc.contains("params") ? doc["params"] : Json::object();
  std::string thread = params.is_object() && params.contains("threadId") && params["threadId"].is_string()
                           ? params["threadId"].get<std::string>()
                           : "thr-app-1";
  if (auto echoed = echo_answer(params, method, id, thread)) return *echoed;
  auto reply = [&](const Json& result) { return AppFrame::of("{\"id\":" + id + ",\"result\":" + result.dump() + "}"); };
  if (method == "thread/resume") return {reply({{"thread", {{"id", thread}}}})};
  if (method == "thread/loaded/list") return {reply(loaded_page(params))};
  if (method == "thread/read") return {reply(read_thread(thread))};
  if (method == "turn/steer") {
    std::string expected = params.value("expectedTurnId", "turn-1");
    return {reply({{"turnId", expected}})};
  }
  if (method == "turn/interrupt")
    return {reply(Json::object()),
            AppFrame::of(completion(thread, params.value("turnId", "turn-1"), "interrupted").dump())};
  if (method == "thread/goal/set") {
    std::lock_guard<std::mutex> lock(g_goals_mu);
    g_goals[thread] = params.value("goal", Json());
    return {reply({{"goal", g_goals[thread]}})};
  }
  if (method == "thread/goal/get") {
    std::lock_guard<std::mutex> lock(g_goals_mu);
    auto it = g_goals.find(thread);
    return {reply({{"goal", it == g_goals.end() ? Json() : it->second}})};
  }
  if (method == "initialize")
    return {AppFrame::of("{\"id\":" + id + ",\"result\":{\"userAgent\":\"codex/" + daemon_version() +
                         "\",\"serverInfo\":{\"name\":\"codex-app-server\",\"version\":\"" + daemon_version() +
                         "\"}}}")};
  // No projects until one is created; each creation makes proj-1, proj-2 …
  if (method == "project/list") return {reply({{"data", Json::array()}, {"nextCursor", nullptr}})};
  if (method == "project/create")
    return {reply({{"project", {{"id", "proj-" + std::to_string(next_count(g_projects))}}}})};
  if (method == "thread/start") {
    const std::string tid = "thr-app-" + std::to_string(next_count(g_threads));
    Json result = {
        {"thread", {{"id", tid}, {"path", (codex_home() / "sessions" / ("rollout-" + tid + ".jsonl")).string()}}}};
    const Json cwd = params.is_object() && params.contains("cwd") ? params["cwd"] : Json();
    rollout_line(tid, {{"type", "session_meta"}, {"payload", {{"id", tid}, {"cwd", cwd}}}},
                 codex_home() / "sessions" / ("rollout-" + tid + ".jsonl"));
    if (knob("FAKE_CODEX_SANDBOX").value_or("workspace") == "workspace")
      result["sandbox"] = {{"type", "workspaceWrite"}, {"writableRoots", Json::array()}, {"networkAccess", false}};
    return {reply(result)};
  }
  if (method == "turn/start") {
    // FAKE_CODEX_TURNS=hold keeps every turn running until it is interrupted.
    const std::string turn = "turn-" + std::to_string(next_count(g_turns));
    std::vector<AppFrame> out{reply({{"turn", {{"id", turn}, {"status", "inProgress"}}}})};
    if (params.contains("input") && params["input"].is_array() && !params["input"].empty() &&
        params["input"][0].is_object() && params["input"][0].contains("text") && params["input"][0]["text"].is_string())
      rollout_line(thread, rollout_message("user", params["input"][0]["text"].get<std::string>()));
    if (knob("FAKE_CODEX_TURNS").value_or("complete") != "hold") {
      out.push_back(AppFrame::of(completion(thread, turn, "completed").dump()));
      rollout_line(thread, rollout_message("assistant", knob("FAKE_CODEX_REPLY").value_or("done")));
    }
    return out;
  }
  if (id == "null") return {};
  return {AppFrame::of("{\"id\":" + id + ",\"result\":{}}")};
}

// The daemon body: serves the control socket until its lifetime ends or its pid file is taken away.
[[noreturn]] void serve() {
  int devnull = ::open("/dev/null", O_RDWR);
  for (int fd : {0, 1, 2}) ::dup2(devnull, fd);
  {
    FakeAppServer server(socket_path());
    server.set_script([](const std::string& request, const std::string& method, const std::string& id) {
      return answer(request, method, id);
    });
    write_pid_file(::getpid());
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(knob_ms("FAKE_CODEX_DAEMON_LIFETIME_MS", 120000));
    while (std::chrono::steady_clock::now() < until && running_pid() == ::getpid())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (running_pid() == ::getpid()) fs::remove(pid_file());
  ::_exit(0);
}

int start() {
  const std::string mode = knob("FAKE_CODEX_DAEMON").value_or("ok");
  if (mode == "hung-start") {
    // Leaves its pid behind, so a test can see the hung start was killed.
    std::ofstream(fake_dir() / "hung-start.pid") << ::getpid();
    for (;;) ::pause();
  }
  if (mode == "dead") return 0;
  if (running_pid()) return 0;
  pid_t first = ::fork();
  if (first < 0) return 1;
  if (first == 0) {
    ::setsid();
    if (::fork() == 0) serve();
    ::_exit(0);
  }
  ::waitpid(first, nullptr, 0);
  // Return once the daemon has announced itself, as the real start does.
  for (int i = 0; i < 200 && !running_pid(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return running_pid() ? 0 : 1;
}

int stop() {
  if (auto pid = running_pid()) {
    fs::remove(pid_file());
    ::kill(*pid, SIGTERM);
  }
  return 0;
}

}  // namespace

int daemon_main(const std::vector<std::string>& args) {
  if (auto code = apply_failure_knobs("FAKE_CODEX")) return *code;
  const std::string verb = args.size() > 2 ? args[2] : "";
  if (verb == "start") return start();
  if (verb == "stop") return stop();
  if (verb == "restart") {
    if (auto code = knob("FAKE_CODEX_RESTART_EXIT")) return std::stoi(*code);
    stop();
    // An upgrade may rewrite the configuration it starts with.
    if (auto config = knob("FAKE_CODEX_RESTART_CONFIG")) std::ofstream(codex_home() / "config.toml") << *config;
    ::setenv("FAKE_CODEX_RESTARTED", "1", 1);
    return start();
  }
  if (verb == "version") {
    if (!running_pid()) {
      std::cerr << "codex app-server daemon is not running\n";
      return 1;
    }
    // A restarted daemon reports the version it was started with; otherwise the
    // knob is read now, so a test can make the two live readings disagree.
    std::ifstream in(pid_file());
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = Json::parse(ss.str(), nullptr, false);
    bool from_restart =
        doc.is_object() && doc.value("restarted", false) && doc.contains("version") && doc["version"].is_string();
    std::string version = from_restart ? doc["version"].get<std::string>() : daemon_version();
    std::cout << "codex-app-server " << version << "\n";
    return 0;
  }
  std::cerr << "codex (stand-in): unknown daemon command\n";
  return 2;
}

}  // namespace jiv::fakes::codex
