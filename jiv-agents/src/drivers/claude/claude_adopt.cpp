#include "drivers/claude/claude_adopt.h"

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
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

// Calls `visit` for each record of the session's transcript under `projects`
// that parses as an object.
void each_record_in(const fs::path& projects, std::string_view session_id,
                    const std::function<void(const Json&)>& visit) {
  auto path = claude_drive::find_transcript_in(projects, std::string(session_id));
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

void each_record(std::string_view session_id, const std::function<void(const Json&)>& visit) {
  each_record_in(claude_drive::claude_projects_dir(), session_id, visit);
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
  if (model.empty()) return std::nullopt;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(route_settings_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  std::sort(files.begin(), files.end());
  // Every route serving the model is looked at: two that disagree on the
  // provider leave the model ambiguous, and an ambiguous model names none.
  std::optional<std::string> found;
  for (const auto& f : files) {
    auto text = safe_read::read_regular(f, kSettingsCap);
    if (!text) continue;
    auto doc = json_text::parse(*text);
    if (!doc || !doc->is_object()) continue;
    auto envs = doc->find("env");
    if (envs == doc->end() || !envs->is_object()) continue;
    if (string_member(*envs, "ANTHROPIC_MODEL") != std::optional<std::string>(model)) continue;
    auto provider = string_member(*envs, "JIV_ROUTE_PROVIDER");
    if (!provider || provider->empty()) continue;
    if (found && *found != *provider) return std::nullopt;
    found = std::move(provider);
  }
  return found;
}

std::optional<std::string> manifest_field(std::string_view manifest, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  std::string_view rest = manifest;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl), text::Blanks::Unicode);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.substr(0, prefix.size()) != prefix) continue;
    std::string_view value = text::trim(line.substr(prefix.size()), text::Blanks::Unicode);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<Activity> transcript_activity(std::string_view session_id) {
  auto path = claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), std::string(session_id));
  if (!path) return std::nullopt;
  std::error_code ec;
  auto mtime = fs::last_write_time(*path, ec);
  if (ec) return std::nullopt;
  auto at = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime));
  auto now = time_text::now();
  if (at > now) return std::nullopt;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
  return Activity{time_text::rfc3339_seconds(at), static_cast<uint64_t>(age)};
}

std::optional<std::string> transcript_title_in(const fs::path& projects, std::string_view session_id) {
  std::optional<std::string> title;
  each_record_in(projects, session_id, [&](const Json& r) {
    if (title || string_member(r, "type") != std::optional<std::string>("summary")) return;
    auto s = string_member(r, "summary");
    if (!s) return;
    auto t = text::trim(*s, text::Blanks::Unicode);
    if (!t.empty()) title = std::string(t);
  });
  return title;
}

std::string synthesized_entry_name(std::string_view session_id, std::string_view fallback_handle) {
  auto title = transcript_title_in(claude_drive::claude_projects_dir(), session_id);
  if (!title) return "t-" + std::string(fallback_handle);
  size_t at = 0, chars = 0;
  while (at < title->size() && chars < 48) {
    at += text::decode_lenient(*title, at).len;
    ++chars;
  }
  return title->substr(0, at);
}

std::vector<std::pair<fs::path, Json>> route_settings_files() {
  std::vector<std::pair<fs::path, Json>> out;
  std::error_code ec;
  for (fs::directory_iterator it(route_settings_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json" || it->path().stem().empty()) continue;
    auto text = safe_read::read_regular(it->path(), kSettingsCap);
    if (!text) continue;
    auto doc = json_text::parse(*text);
    if (!doc) continue;
    out.emplace_back(it->path(), std::move(*doc));
  }
  return out;
}

std::optional<std::string> gate_route_provider(const Json& params) {
  if (auto v = env::var("JIV_ROUTE_PROVIDER")) {
    // The trimmed view points into this text, so it must outlive the view.
    const std::string lossy = text::utf8_lossy(*v);
    auto t = text::trim(lossy, text::Blanks::Unicode);
    if (!t.empty()) return std::string(t);
  }
  if (!params.is_object()) return std::nullopt;
  auto model = string_member(params, "model");
  if (!model || model->empty()) return std::nullopt;
  return provider_from_route_settings(*model);
}

}  // namespace jiv::claude_adopt
