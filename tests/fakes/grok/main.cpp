// Stand-in for the grok command line, as far as the plugin installation asks
// it: `inspect --json` prints <fake_dir>/answers/grok-inspect (the JSON the test
// wrote, its `plugins` array among it) and exits 0. With no answer written it
// answers as grok does from its own plugin directory: every entry of
// <grok home>/plugins (GROK_HOME, else ~/.grok) that holds a plugin manifest,
// links followed, is listed enabled with its manifest's name, its path as
// found, and `provides.hooks` when it ships hooks/hooks.json. Every call is logged with its argv and the
// environment keys JIV_FAKE_LOG_ENV names (so a test sees GROK_SESSION_ID was
// taken away).
// Knobs (environment or knob files):
//   FAKE_GROK_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
//   (a delay is a hang; a crash is a death by signal; garbage is the whole answer)
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;
namespace fs = std::filesystem;

namespace {

nlohmann::json scanned_plugins() {
  const char* gh = std::getenv("GROK_HOME");
  const char* home = std::getenv("HOME");
  const fs::path dir = (gh ? fs::path(gh) : fs::path(home ? home : "/") / ".grok") / "plugins";
  nlohmann::json plugins = nlohmann::json::array();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    std::ifstream manifest(p / ".claude-plugin" / "plugin.json");
    if (!manifest) continue;
    auto m = nlohmann::json::parse(manifest, nullptr, false);
    std::string name = p.filename().string();
    if (m.is_object() && m.contains("name") && m["name"].is_string()) name = m["name"].get<std::string>();
    plugins.push_back({{"name", name},
                       {"enabled", true},
                       {"provides", {{"hooks", fs::is_regular_file(p / "hooks" / "hooks.json", ec)}}},
                       {"path", p.string()}});
  }
  return {{"plugins", plugins}};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("grok", args);
  if (auto code = f::apply_failure_knobs("FAKE_GROK")) return *code;
  if (args == std::vector<std::string>{"inspect", "--json"}) {
    std::ifstream in(f::fake_dir() / "answers" / "grok-inspect", std::ios::binary);
    if (!in) {
      std::cout << scanned_plugins().dump() << "\n";
      return 0;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::cout << ss.str() << std::flush;
    return 0;
  }
  std::cerr << "grok (stand-in): only `inspect --json` is supported\n";
  return 2;
}
