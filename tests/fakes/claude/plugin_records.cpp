// The records a real Claude Code keeps of its plugins, kept by the stand-in
// the same way under $HOME/.claude/plugins, so the installer's readers meet
// what the program wrote:
//   known_marketplaces.json  {"<name>": {"source": {...}, "installLocation": P}}
//     (a directory added is {"source": "directory", "path": P}; anything else
//     is taken as a GitHub repository)
//   installed_plugins.json   {"version": 2, "plugins": {"<id>": [{"scope", "installPath", "version"}]}}
//   cache/<marketplace>/<plugin>/<version>/  the copy an install makes of a
//     directory marketplace's tree, as Claude Code loads a registered plugin.
// Knobs: FAKE_CLAUDE_UPDATE_EXIT, FAKE_CLAUDE_UNINSTALL_EXIT fail those commands
// with that status (and a line on stderr).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/claude/claude_fake.h"
#include "fakes/fake_support.h"

namespace jiv::fakes::claude {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path plugins_dir() {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".claude" / "plugins";
}

Json read_doc(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream ss;
  ss << in.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : Json::object();
}

void write_doc(const fs::path& p, const Json& j) {
  fs::create_directories(p.parent_path());
  const fs::path tmp = p.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << j.dump(2) << "\n";
  fs::rename(tmp, p);
}

std::optional<int> knob_exit(const char* name, const std::string& what) {
  auto v = knob(name);
  if (!v) return std::nullopt;
  std::cerr << "Failed to " << what << " (stand-in knob " << name << ")\n";
  return std::atoi(v->c_str());
}

std::string plugin_version(const fs::path& market) {
  Json manifest = read_doc(market / ".claude-plugin" / "plugin.json");
  auto v = manifest.find("version");
  return v != manifest.end() && v->is_string() ? v->get<std::string>() : std::string("unknown");
}

// Copies the marketplace's tree into the plugin's cache place, as an install or update does.
fs::path copy_into_cache(const Json& known, const std::string& market_name, const std::string& plugin) {
  const Json market = known.is_object() && known.contains("source") && known["source"].is_object() ? known
                                                                                                   : Json::object({{"source", Json::object()}});
  const fs::path from = market.value("installLocation", std::string());
  const fs::path to = plugins_dir() / "cache" / market_name / plugin / plugin_version(from);
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to);
  if (market["source"].value("source", std::string()) == "directory" && !from.empty())
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return to;
}

}  // namespace

int record_marketplace_add(const std::string& name, const std::string& where) {
  const fs::path file = plugins_dir() / "known_marketplaces.json";
  Json doc = read_doc(file);
  std::error_code ec;
  Json entry = Json::object();
  if (fs::is_directory(where, ec)) {
    entry["source"] = {{"source", "directory"}, {"path", where}};
    entry["installLocation"] = where;
  } else {
    entry["source"] = {{"source", "github"}, {"repo", where}};
    entry["installLocation"] = (plugins_dir() / "marketplaces" / name).string();
  }
  entry["lastUpdated"] = "2026-01-01T00:00:00.000Z";
  doc[name] = entry;
  write_doc(file, doc);
  return 0;
}

std::optional<int> record_plugin_command(const std::string& verb, const std::string& id) {
  const auto at = id.find('@');
  const std::string plugin = id.substr(0, at);
  const std::string market_name = at == std::string::npos ? "" : id.substr(at + 1);
  const fs::path file = plugins_dir() / "installed_plugins.json";
  Json doc = read_doc(file);
  if (!doc.contains("plugins") || !doc["plugins"].is_object()) {
    doc["version"] = 2;
    doc["plugins"] = Json::object();
  }
  Json& plugins = doc["plugins"];
  const bool installed = plugins.contains(id);
  Json markets = read_doc(plugins_dir() / "known_marketplaces.json");
  if (verb == "install") {
    if (installed) {
      std::cerr << "Plugin '" << id << "' is already installed. Use 'claude plugin update' to update it.\n";
      return 1;
    }
    const fs::path to = copy_into_cache(markets.value(market_name, Json()), market_name, plugin);
    plugins[id] = Json::array({{{"scope", "user"}, {"installPath", to.string()}, {"version", to.filename().string()}}});
    write_doc(file, doc);
    return std::nullopt;  // the caller prints the success line it always printed
  }
  if (verb == "update") {
    if (auto code = knob_exit("FAKE_CLAUDE_UPDATE_EXIT", "update " + id)) return code;
    if (!installed) {
      std::cerr << "Plugin '" << id << "' is not installed\n";
      return 1;
    }
    const fs::path to = copy_into_cache(markets.value(market_name, Json()), market_name, plugin);
    plugins[id] = Json::array({{{"scope", "user"}, {"installPath", to.string()}, {"version", to.filename().string()}}});
    write_doc(file, doc);
    std::cout << "Plugin \"" << id << "\" updated\n";
    return 0;
  }
  // uninstall
  if (auto code = knob_exit("FAKE_CLAUDE_UNINSTALL_EXIT", "uninstall " + id)) return code;
  if (installed) {
    for (const auto& rec : plugins[id])
      if (rec.is_object() && rec.contains("installPath") && rec["installPath"].is_string()) {
        std::error_code ec;
        fs::remove_all(rec["installPath"].get<std::string>(), ec);
      }
    plugins.erase(id);
    write_doc(file, doc);
  }
  std::cout << "Uninstalled " << id << "\n";
  return 0;
}

}  // namespace jiv::fakes::claude
