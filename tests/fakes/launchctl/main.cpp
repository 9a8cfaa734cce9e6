// Stand-in for macOS's `launchctl`: `bootout gui/{uid}/{label}` unloads the agent
// named by the label, that is removes <fake_dir>/launchctl/loaded/{label} (a test
// "loads" an agent by creating that file), exit 0; an agent not loaded answers
// "Boot-out failed: 3: No such process" with exit 3, as launchd does.
// `list` prints launchd's table (a header, then "-\t0\t{label}" for each loaded
// agent). `list {label}` prints the agent's description, with `"PID" = N;` when
// its loaded file holds a pid N (a running agent), or, for an agent not loaded,
// "Could not find service ..." with exit 113.
// `bootstrap gui/{uid} {plist}` and `load {plist}` load the agent the plist's
// Label names (else its file name without ".plist"); `kickstart -k gui/{uid}/{label}` starts a loaded
// agent (exit 0) and answers 113 for one not loaded. Every call is logged.
// Knobs: FAKE_LAUNCHCTL_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
//        FAKE_LAUNCHCTL_{BOOTOUT,BOOTSTRAP,KICKSTART,LOAD}_EXITS  a comma list, one entry per
//        call of that subcommand in order (counted under <fake_dir>/launchctl/count-{sub}):
//        a number is the call's exit status (nothing done), "hang" sleeps for a minute,
//        "-" (or a list run out) does the subcommand's work
#include <algorithm>
#include <cctype>
#include <optional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;
namespace fs = std::filesystem;

namespace {

// The scripted answer of this call of its subcommand, when the knob gives one.
std::optional<int> scripted_exit(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  std::string sub = args[0];
  if (sub != "bootout" && sub != "bootstrap" && sub != "kickstart" && sub != "load") return std::nullopt;
  std::string upper = sub;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto list = f::knob("FAKE_LAUNCHCTL_" + upper + "_EXITS");
  if (!list) return std::nullopt;
  const fs::path counter = f::fake_dir() / "launchctl" / ("count-" + sub);
  long n = 0;
  {
    std::ifstream in(counter);
    in >> n;
  }
  fs::create_directories(counter.parent_path());
  std::ofstream(counter) << n + 1;
  std::vector<std::string> entries;
  std::string item;
  for (char c : *list + ",") {
    if (c == ',') {
      entries.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (n >= static_cast<long>(entries.size())) return std::nullopt;
  const std::string& e = entries[static_cast<std::size_t>(n)];
  if (e == "hang") {
    f::sleep_ms(60'000);
    return 0;
  }
  if (e == "-" || e.empty()) return std::nullopt;
  return std::stoi(e);
}

// The agent a plist names: its Label string, as launchd takes it, else the
// file's name without ".plist".
void load_from(const std::string& plist) {
  std::string label = fs::path(plist).filename().string();
  if (label.ends_with(".plist")) label.resize(label.size() - 6);
  std::ifstream in(plist);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto key = text.find("<key>Label</key>"); key != std::string::npos) {
    auto open = text.find("<string>", key), close = text.find("</string>", key);
    if (open != std::string::npos && close != std::string::npos && open < close)
      label = text.substr(open + 8, close - open - 8);
  }
  fs::create_directories(f::fake_dir() / "launchctl" / "loaded");
  std::ofstream(f::fake_dir() / "launchctl" / "loaded" / label);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("launchctl", args);
  if (auto code = f::apply_failure_knobs("FAKE_LAUNCHCTL")) return *code;
  if (auto scripted = scripted_exit(args)) return *scripted;
  if (args.size() == 2 && args[0] == "bootout" && args[1].starts_with("gui/")) {
    const std::string& target = args[1];
    const auto slash = target.find('/', 4);
    if (slash == std::string::npos || slash + 1 == target.size()) {
      std::cerr << "launchctl (stand-in): bootout needs gui/<uid>/<label>\n";
      return 64;
    }
    std::error_code ec;
    if (!fs::remove(f::fake_dir() / "launchctl" / "loaded" / target.substr(slash + 1), ec)) {
      std::cerr << "Boot-out failed: 3: No such process\n";
      return 3;
    }
    return 0;
  }
  const fs::path loaded = f::fake_dir() / "launchctl" / "loaded";
  if (args.size() == 3 && args[0] == "bootstrap" && args[1].starts_with("gui/")) {
    if (!fs::is_regular_file(args[2])) {
      std::cerr << "Bootstrap failed: 5: Input/output error\n";
      return 5;
    }
    load_from(args[2]);
    return 0;
  }
  if (args.size() == 2 && args[0] == "load") {
    if (!fs::is_regular_file(args[1])) {
      std::cerr << "Load failed: 5: Input/output error\n";
      return 5;
    }
    load_from(args[1]);
    return 0;
  }
  if (args.size() == 3 && args[0] == "kickstart" && args[1] == "-k") {
    const auto slash = args[2].find('/', 4);
    if (slash == std::string::npos || !fs::exists(loaded / args[2].substr(slash + 1))) {
      std::cerr << "Could not find service in domain\n";
      return 113;
    }
    return 0;
  }
  if (args.size() == 1 && args[0] == "list") {
    std::cout << "PID\tStatus\tLabel\n";
    std::error_code ec;
    std::vector<std::string> labels;
    for (const auto& e : fs::directory_iterator(loaded, ec)) labels.push_back(e.path().filename().string());
    std::sort(labels.begin(), labels.end());
    for (const auto& l : labels) std::cout << "-\t0\t" << l << "\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "list") {
    std::error_code ec;
    if (!fs::exists(loaded / args[1], ec)) {
      std::cerr << "Could not find service \"" << args[1] << "\" in domain for port\n";
      return 113;
    }
    std::ifstream in(loaded / args[1]);
    std::string pid;
    std::getline(in, pid);
    std::cout << "{\n\t\"LimitLoadToSessionType\" = \"Aqua\";\n\t\"Label\" = \"" << args[1] << "\";\n";
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos)
      std::cout << "\t\"PID\" = " << pid << ";\n";
    std::cout << "\t\"LastExitStatus\" = 0;\n};\n";
    return 0;
  }
  std::cerr << "launchctl (stand-in): only bootout, bootstrap, kickstart, list and load are served\n";
  return 64;
}
