#include "drivers/claude/claude_adopt.h"

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "drivers/claude/claude_drive.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claude_adopt {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Transcripts of long sessions run to tens of megabytes; past this the file is
// not a transcript this reader should hold in memory.
constexpr std::size_t kTranscriptCap = 256u << 20;
constexpr std::size_t kSettingsCap = 1u << 20;

// Calls `visit` for each record of the session's transcript that parses as an object.
void each_record(std::string_view session_id, const std::function<void(const Json&)>& visit) {
  auto path = claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), std::string(session_id));
  if (!path) return;
  auto text = safe_read::read_regular(*path, kTranscriptCap);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    // A half-written last line (the session is still running) is passed over.
    auto record = json_text::parse(line);
    if (record && record->is_object()) visit(*record);
  }
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> transcript_stamp(std::string_view session_id) {
  std::optional<std::string> stamp;
  each_record(session_id, [&](const Json& r) {
    if (auto t = string_member(r, "timestamp"); t && !t->empty()) stamp = *t;
  });
  return stamp;
}

std::optional<std::string> transcript_model(std::string_view session_id) {
  std::optional<std::string> model;
  each_record(session_id, [&](const Json& r) {
    auto msg = r.find("message");
    if (msg == r.end() || !msg->is_object()) return;
    // Claude Code writes "<synthetic>" on messages it made up itself (errors, interrupts).
    if (auto m = string_member(*msg, "model"); m && !m->empty() && *m != "<synthetic>") model = *m;
  });
  return model;
}

fs::path route_settings_dir() {
  if (auto d = env::var("JIV_ROUTE_SETTINGS_DIR")) return fs::path(*d);
  fs::path home = env::var("HOME").value_or(".");
  return home / ".jiv" / "route-settings";
}

std::optional<std::string> provider_from_route_settings(std::string_view model) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(route_settings_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  // Listing order differs between file systems; by name, "first" means the same everywhere.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto text = safe_read::read_regular(f, kSettingsCap);
    if (!text) continue;
    auto doc = json_text::parse(*text);
    if (!doc || !doc->is_object()) continue;
    auto envs = doc->find("env");
    if (envs == doc->end() || !envs->is_object()) continue;
    if (string_member(*envs, "ANTHROPIC_MODEL") != std::optional<std::string>(model)) continue;
    return string_member(*envs, "JIV_ROUTE_PROVIDER");
  }
  return std::nullopt;
}

}  // namespace jiv::claude_adopt
