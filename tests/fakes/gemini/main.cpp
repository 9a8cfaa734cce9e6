// Stand-in for the Gemini command line in headless mode: `-p <prompt>
// --output-format json` answers one JSON object on stdout; `--resume <id>`
// continues a session, which only works in the directory it was created in.
// Sessions live in <fake_dir>/gemini-sessions/<id>.{cwd,log}; the log records
// each turn's start and end so a test can see whether turns overlapped.
// Knobs (environment or knob files):
//   FAKE_GEMINI_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
//   FAKE_GEMINI_HOLD_MS        sleep inside the turn (a slow turn)
//   FAKE_GEMINI_IGNORE_TERM    ignore SIGTERM while holding
//   FAKE_GEMINI_STDERR_LINES   write that many 1000-byte lines on stderr first
//   FAKE_GEMINI_NO_SESSION     leave "session_id" out of the answer
//   FAKE_GEMINI_NULL_RESPONSE  answer "response": null
//   FAKE_GEMINI_REFUSE         refuse the turn: a JSON error on stdout, exit 41
// Extensions: `extensions list` prints the installed ones, one "name (version)"
// line each, from <fake_dir>/gemini-extensions.txt ("No extensions installed."
// without one); `extensions install SOURCE` installs the extension SOURCE
// serves (named FAKE_GEMINI_EXTENSION_NAME, "jivane" unless set) at 1.0.0.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace fs = std::filesystem;
namespace f = jiv::fakes;

namespace {

std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return {};
}

bool has(const std::vector<std::string>& args, const std::string& flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

void append(const fs::path& p, const std::string& line) {
  std::ofstream out(p, std::ios::app);
  out << line << "\n";
}

int extensions(const std::vector<std::string>& args) {
  const fs::path installed = f::fake_dir() / "gemini-extensions.txt";
  if (args.size() == 2 && args[1] == "list") {
    std::ifstream in(installed);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::cout << (all.empty() ? std::string("No extensions installed.\n") : all);
    return 0;
  }
  if (args.size() == 3 && args[1] == "install") {
    const std::string name = f::knob("FAKE_GEMINI_EXTENSION_NAME").value_or("jivane");
    append(installed, name + " (1.0.0)");
    std::cout << "Extension \"" << name << "\" installed successfully and enabled.\n";
    return 0;
  }
  std::cerr << "gemini (stand-in): extensions answers only list and install SOURCE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("gemini", args);
  if (auto code = f::apply_failure_knobs("FAKE_GEMINI")) return *code;
  if (!args.empty() && args[0] == "extensions") return extensions(args);
  if (!has(args, "-p") || arg_after(args, "--output-format") != "json") {
    std::cerr << "gemini (stand-in): only headless JSON turns are supported\n";
    return 2;
  }
  const std::string prompt = arg_after(args, "-p");
  const fs::path store = f::fake_dir() / "gemini-sessions";
  fs::create_directories(store);
  const std::string cwd = fs::current_path().string();
  std::string sid = arg_after(args, "--resume");
  if (!sid.empty()) {
    std::ifstream in(store / (sid + ".cwd"));
    std::string created_in;
    std::getline(in, created_in);
    if (!in || created_in != cwd) {
      std::cerr << "Error resuming session: No previous sessions found for this project.\n";
      return 1;
    }
  } else {
    sid = "gem-" + std::to_string(::getpid()) + "-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::ofstream(store / (sid + ".cwd")) << cwd << "\n";
  }
  if (f::knob("FAKE_GEMINI_REFUSE")) {
    std::cout << R"({"error":{"type":"FatalAuthenticationError","message":"refused by the stand-in"}})"
              << "\n";
    return 41;
  }
  if (auto lines = f::knob("FAKE_GEMINI_STDERR_LINES")) {
    const std::string line(999, 'e');
    for (long i = 0, n = std::stol(*lines); i < n; ++i) std::cerr << line << "\n";
    std::cerr.flush();
  }
  std::cerr << "gemini (stand-in): turn of " << sid << "\n";
  append(store / (sid + ".log"), "start " + prompt.substr(prompt.rfind('\n') + 1));
  if (f::knob("FAKE_GEMINI_IGNORE_TERM")) ::signal(SIGTERM, SIG_IGN);
  f::sleep_ms(f::knob_ms("FAKE_GEMINI_HOLD_MS", 0));
  append(store / (sid + ".log"), "end");
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  if (!f::knob("FAKE_GEMINI_NO_SESSION")) answer["session_id"] = sid;
  if (f::knob("FAKE_GEMINI_NULL_RESPONSE"))
    answer["response"] = nullptr;
  else
    answer["response"] = "gemini reply to: " + prompt;
  answer["stats"] = {{"models", nlohmann::ordered_json::object()}};
  std::cout << answer.dump(2);
  return 0;
}
