// `claude --session-id U …`: the terminal session a pane runs. Each line typed
// at its prompt and submitted with Enter is written to the session's transcript
// as a user turn and answered on the screen; the session ends at end of input.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/claude/claude_fake.h"

namespace jiv::fakes::claude {

namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Where the real harness keeps its transcripts, as the supervisor mode finds them.
fs::path projects_dir() {
  if (const char* d = std::getenv("JIV_CLAUDE_PROJECTS_DIR")) return d;
  const std::string config = env_or("CLAUDE_CONFIG_DIR", env_or("HOME", ".") + "/.claude");
  return fs::path(config) / "projects";
}

std::string now_stamp() {
  const auto now = std::chrono::system_clock::now();
  const auto t = std::chrono::system_clock::to_time_t(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

}  // namespace

int interactive_main(const std::vector<std::string>& args) {
  std::string session;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--session-id") session = args[i + 1];
  const fs::path transcript = projects_dir() / "-stand-in" / (session + ".jsonl");
  std::error_code ec;
  fs::create_directories(transcript.parent_path(), ec);
  std::ofstream(transcript, std::ios::binary | std::ios::app).flush();
  std::cout << "claude (stand-in) session " << session << "\n> " << std::flush;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    nlohmann::json turn{{"type", "user"}, {"timestamp", now_stamp()}, {"message", {{"content", line}}}};
    std::ofstream(transcript, std::ios::binary | std::ios::app) << turn.dump() << "\n";
    std::cout << "heard: " << line << "\n> " << std::flush;
  }
  return 0;
}

}  // namespace jiv::fakes::claude
