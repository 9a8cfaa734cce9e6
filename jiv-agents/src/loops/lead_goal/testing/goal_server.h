#pragma once
// For tests: a Codex app-server stand-in on the control socket of a Codex home
// in the test's tree, adopted as the running daemon, that keeps one goal per
// thread and answers resume, goal get and set, and compaction as scripted.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/codex_app_server.h"

namespace jiv::lead_goal::testing {

class GoalServer {
 public:
  using Json = nlohmann::ordered_json;

  explicit GoalServer(const std::filesystem::path& codex_home)
      : home_(codex_home), server_(codex_home / "app-server-control" / "app-server-control.sock") {
    // This process stands in for the daemon's pid, so the daemon check adopts the socket.
    jiv::testing::write_file(codex_home / "app-server-daemon" / "daemon.pid",
                             R"({"pid":)" + std::to_string(::getpid()) + R"(,"processStartTime":"2026-12-01T00:00:00Z"})");
    server_.set_script([this](const std::string& request, const std::string& method, const std::string& id) {
      return answer(request, method, id);
    });
  }

  const std::filesystem::path& codex_home() const { return home_; }
  const std::filesystem::path& socket() const { return server_.socket(); }

  /// The goal `thread` holds: {"objective","status","tokenBudget","tokensUsed","timeUsedSeconds"}.
  void set_goal(const std::string& thread, Json goal) {
    std::lock_guard<std::mutex> lock(mu_);
    goal["threadId"] = thread;
    goals_[thread] = std::move(goal);
  }
  std::optional<Json> goal(const std::string& thread) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = goals_.find(thread);
    return it == goals_.end() ? std::nullopt : std::optional<Json>(it->second);
  }
  /// Each later set answers with tokens used lowered by one.
  void lose_usage_on_set() { lose_usage_ = true; }
  /// The thread id every resume answers with (the requested one when unset).
  void resume_as(std::string thread) {
    std::lock_guard<std::mutex> lock(mu_);
    resume_as_ = std::move(thread);
  }
  /// The frames a compaction start gets back; "<ID>" in a frame becomes the request id.
  void on_compact(std::vector<std::string> frames) {
    std::lock_guard<std::mutex> lock(mu_);
    compact_frames_ = std::move(frames);
  }
  int sets() const { return sets_.load(); }
  int connections() const { return server_.connections(); }

 private:
  std::vector<fakes::AppFrame> answer(const std::string& request, const std::string& method, const std::string& id) {
    using fakes::AppFrame;
    auto reply = [&](const Json& result) {
      Json r = Json::object();
      r["id"] = Json::parse(id);
      r["result"] = result;
      return std::vector<AppFrame>{AppFrame::of(r.dump())};
    };
    const Json doc = Json::parse(request, nullptr, false);
    const Json params = doc.is_object() && doc.contains("params") ? doc["params"] : Json::object();
    const std::string thread = params.value("threadId", "");
    std::lock_guard<std::mutex> lock(mu_);
    if (method == "initialize") return reply(Json::object());
    if (method == "thread/resume")
      return reply({{"thread", {{"id", resume_as_.value_or(thread)}, {"path", "/rollouts/" + thread + ".jsonl"}}}});
    if (method == "thread/goal/get") {
      auto it = goals_.find(thread);
      return reply({{"goal", it == goals_.end() ? Json(nullptr) : it->second}});
    }
    if (method == "thread/goal/set") {
      ++sets_;
      Json g = goals_.contains(thread)
                   ? goals_[thread]
                   : Json{{"threadId", thread}, {"tokenBudget", nullptr}, {"tokensUsed", 0}, {"timeUsedSeconds", 0}};
      g["objective"] = params.value("objective", "");
      g["status"] = params.value("status", "");
      Json shown = g;
      if (lose_usage_) shown["tokensUsed"] = g["tokensUsed"].get<std::int64_t>() - 1;
      goals_[thread] = g;
      return reply({{"goal", shown}});
    }
    if (method == "thread/compact/start") {
      std::vector<AppFrame> out;
      for (std::string f : compact_frames_) {
        for (auto at = f.find("<ID>"); at != std::string::npos; at = f.find("<ID>")) f.replace(at, 4, id);
        out.push_back(f == "CLOSE" ? AppFrame{AppFrame::Kind::Close, "", 0} : AppFrame::of(f));
      }
      return out;
    }
    return reply(Json::object());
  }

  std::filesystem::path home_;
  mutable std::mutex mu_;
  std::map<std::string, Json> goals_;
  std::optional<std::string> resume_as_;
  std::vector<std::string> compact_frames_;
  std::atomic<bool> lose_usage_{false};
  std::atomic<int> sets_{0};
  fakes::FakeAppServer server_;
};

}  // namespace jiv::lead_goal::testing
