#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/claude/claude_fake.h"
#include "fakes/fake_support.h"

namespace {

namespace fs = std::filesystem;

// The plugin state a test's Claude keeps: the marketplaces added and the
// plugins installed, one per line, under <fake_dir>/claude-plugins.
fs::path plugin_state(const char* name) { return jiv::fakes::fake_dir() / "claude-plugins" / name; }

std::vector<std::string> state_lines(const char* name) {
  std::vector<std::string> out;
  std::ifstream in(plugin_state(name));
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

void add_line(const char* name, const std::string& line) {
  fs::create_directories(plugin_state(name).parent_path());
  std::ofstream(plugin_state(name), std::ios::app) << line << "\n";
}

// `claude plugin ...` as setup drives it: --help (FAKE_CLAUDE_NO_PLUGIN makes
// this Claude one without plugin commands), list --json, marketplace add
// SOURCE (the marketplace it serves is named FAKE_CLAUDE_MARKETPLACE_NAME,
// "jivane" unless set), and install NAME@MARKETPLACE, which needs that
// marketplace added first; update and uninstall of an installed plugin. The
// records Claude Code keeps of them are kept as it keeps them (plugin_records.cpp).
std::optional<int> plugin_main(const std::vector<std::string>& a) {
  using W = std::vector<std::string>;
  const bool none = jiv::fakes::knob("FAKE_CLAUDE_NO_PLUGIN").has_value();
  if (none) {
    std::cerr << "error: unknown command 'plugin'\n";
    return 1;
  }
  if (a == W{"plugin", "--help"}) {
    std::cout << "Usage: claude plugin [options] [command]\n\nManage Claude Code plugins\n\nCommands:\n"
                 "  install <plugin>        Install a plugin from available marketplaces\n"
                 "  list [options]          List installed plugins\n"
                 "  marketplace             Manage Claude Code marketplaces\n"
                 "  uninstall <plugin>      Uninstall an installed plugin\n";
    return 0;
  }
  if (a == W{"plugin", "list", "--json"}) {
    std::string out = "[";
    for (const auto& id : state_lines("installed.txt"))
      out += (out.size() > 1 ? "," : "") + std::string("{\"id\":\"") + id + "\",\"scope\":\"user\",\"enabled\":true}";
    std::cout << out << "]\n";
    return 0;
  }
  if (a.size() == 4 && a[1] == "marketplace" && a[2] == "add") {
    const std::string name = jiv::fakes::knob("FAKE_CLAUDE_MARKETPLACE_NAME").value_or("jivane");
    add_line("marketplaces.txt", name + " " + a[3]);
    jiv::fakes::claude::record_marketplace_add(name, a[3]);
    std::cout << "Successfully added marketplace: " << name << "\n";
    return 0;
  }
  if (a.size() == 3 && a[1] == "install") {
    const auto at = a[2].find('@');
    const std::string market = at == std::string::npos ? "" : a[2].substr(at + 1);
    bool known = false;
    for (const auto& l : state_lines("marketplaces.txt")) known = known || l.substr(0, l.find(' ')) == market;
    if (!known) {
      std::cerr << "Plugin \"" << a[2] << "\" not found in any configured marketplace\n";
      return 1;
    }
    if (auto code = jiv::fakes::claude::record_plugin_command("install", a[2])) return *code;
    add_line("installed.txt", a[2]);
    std::cout << "Successfully installed plugin: " << a[2] << "\n";
    return 0;
  }
  if (a.size() == 3 && (a[1] == "update" || a[1] == "uninstall"))
    return jiv::fakes::claude::record_plugin_command(a[1], a[2]);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  jiv::fakes::log_call("claude", args);
  if (auto code = jiv::fakes::apply_failure_knobs("FAKE_CLAUDE")) return *code;
  auto has = [&](const std::string& flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  namespace c = jiv::fakes::claude;
  auto stream_json = [&] {
    auto at = std::find(args.begin(), args.end(), "--input-format");
    return at != args.end() && at + 1 != args.end() && at[1] == "stream-json";
  };
  if (!args.empty() && args[0] == "plugin") {
    if (auto code = plugin_main(args)) return *code;
  }
  // The plugin removals uninstall runs: logged, and answered as done (the failure knobs fail them).
  if (args.size() == 3 && args[0] == "plugin" && args[1] == "uninstall") {
    std::cout << "Uninstalled " << args[2] << "\n";
    return 0;
  }
  if (args.size() == 4 && args[0] == "plugin" && args[1] == "marketplace" && args[2] == "remove") {
    std::cout << "Removed marketplace " << args[3] << "\n";
    return 0;
  }
  if ((has("-p") || has("--print")) && stream_json()) return c::stream_main(args);
  if (has("-p") || has("--print")) return c::print_main(args);
  if (!args.empty() && (args[0] == "agents" || args[0] == "stop" || args[0] == "rm")) return c::listing_main(args);
  if (has("--bg") || (!args.empty() && args[0] == "daemon")) return c::supervisor_main(args);
  if (has("--session-id")) return c::interactive_main(args);
  // `claude --resume U`: an interactive session that holds its transcript for
  // FAKE_CLAUDE_RESUME_MS (60 s unless set) and then ends with 0.
  if (has("--resume")) {
    jiv::fakes::sleep_ms(jiv::fakes::knob_ms("FAKE_CLAUDE_RESUME_MS", 60000));
    return 0;
  }
  // `claude attach ID`: the terminal joined to a background session; stays
  // FAKE_CLAUDE_ATTACH_MS (0 unless set), then exits with FAKE_CLAUDE_ATTACH_EXIT (0 unless set).
  if (!args.empty() && args[0] == "attach") {
    std::cerr << "claude (stand-in): attached " << (args.size() > 1 ? args[1] : "") << "\n";
    jiv::fakes::sleep_ms(jiv::fakes::knob_ms("FAKE_CLAUDE_ATTACH_MS", 0));
    return static_cast<int>(jiv::fakes::knob_ms("FAKE_CLAUDE_ATTACH_EXIT", 0));
  }
  // `claude logs ID [--follow]`: <fake_dir>/answers/claude-logs, else one line
  // naming the id; following then waits for an interrupt and exits 130 on it.
  if (!args.empty() && args[0] == "logs") {
    std::ifstream in(jiv::fakes::fake_dir() / "answers" / "claude-logs", std::ios::binary);
    if (in)
      std::cout << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    else
      std::cout << "log of " << (args.size() > 1 ? args[1] : "") << "\n";
    std::cout << std::flush;
    if (!has("--follow")) return 0;
    ::signal(SIGINT, [](int) { ::_exit(130); });
    for (;;) ::pause();
  }
  std::cerr << "claude (stand-in): no such command\n";
  return 2;
}
