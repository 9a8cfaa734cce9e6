// `claude --session-id U …`: the terminal session a pane runs. It records
// itself in the sessions directory as the real harness does (its pid and that
// pid's start time, which is what proves the session held or ended). Each line
// typed at its prompt and submitted with Enter is written to the session's
// transcript as a user turn and answered on the screen; the session ends at end
// of input.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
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

fs::path config_dir() { return env_or("CLAUDE_CONFIG_DIR", env_or("HOME", ".") + "/.claude"); }

// Where the real harness keeps its transcripts, as the supervisor mode finds them.
fs::path projects_dir() {
  if (const char* d = std::getenv("JIV_CLAUDE_PROJECTS_DIR")) return d;
  return config_dir() / "projects";
}

// This process's start time in seconds since the epoch: the boot time plus the
// clock ticks after boot at which the kernel started it. None when /proc cannot say.
std::optional<std::time_t> own_start_time() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // Field 22 of the line; the first two (pid and name) end at the parenthesis.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  if (!fields) return std::nullopt;
  std::ifstream proc("/proc/stat");
  long long boot = -1;
  for (std::string key; proc >> key;) {
    if (key == "btime") {
      proc >> boot;
      break;
    }
    proc.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || hz <= 0) return std::nullopt;
  return static_cast<std::time_t>(boot + std::stoll(field) / hz);
}

// The session record the real harness keeps for an interactive session.
void write_session_record(const std::string& session) {
  const auto start = own_start_time();
  if (!start) return;
  char proc_start[64];
  std::strftime(proc_start, sizeof proc_start, "%a %b %d %H:%M:%S %Y", std::gmtime(&*start));
  const nlohmann::json rec{{"pid", ::getpid()},
                           {"sessionId", session},
                           {"kind", "interactive"},
                           {"procStart", proc_start},
                           {"cwd", fs::current_path().string()}};
  const fs::path dir = config_dir() / "sessions";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path tmp = dir / (std::to_string(::getpid()) + ".json.tmp");
  std::ofstream(tmp, std::ios::binary) << rec.dump();
  fs::rename(tmp, dir / (std::to_string(::getpid()) + ".json"), ec);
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
  write_session_record(session);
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
