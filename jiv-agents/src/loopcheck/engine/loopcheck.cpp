#include "loopcheck/engine/loopcheck.h"

#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "os/env/env.h"

namespace jiv::loopcheck {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace fire_history {

void emit_to_both(const fs::path& project, const fs::path& global, std::string_view type, const Json& data) {
  Json ev = Json::object();
  ev["ts"] = time_text::now_rfc3339_ms();
  ev["type"] = std::string(type);
  ev["source"] = "hook";
  ev["data"] = data;
  std::string line;
  try {
    line = ev.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    std::fprintf(stderr, "loop-check: failed to serialize event %.*s\n", static_cast<int>(type.size()), type.data());
    return;
  }
  auto write = [&](const fs::path& journal) {
    auto r = event_store::append_envelope(journal, line);
    if (!r)
      std::fprintf(stderr, "loop-check: failed to write event %.*s to %s: %s\n", static_cast<int>(type.size()),
                   type.data(), paths::display_lossy(journal).c_str(), r.error().message().c_str());
  };
  write(project);
  if (!paths::components_equal(project, global)) write(global);
}

}  // namespace fire_history

namespace args {

Result<LoopCheckArgs, ArgsError> parse_args(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "loop-check") return tl::make_unexpected(ArgsError{"expected loop-check first"});
  LoopCheckArgs out;
  bool have_driver = false, have_state = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--hook-input-stdin") {
      out.hook_input_stdin = true;
      continue;
    }
    if (w != "--driver" && w != "--state" && w != "--transcript" && w != "--cwd")
      return tl::make_unexpected(ArgsError{"unexpected argument '" + w + "'"});
    if (i + 1 >= words.size()) return tl::make_unexpected(ArgsError{"a value is required for '" + w + "'"});
    const std::string& v = words[++i];
    if (w == "--driver") {
      if (v != "target" && v != "lead")
        return tl::make_unexpected(ArgsError{"invalid value '" + v + "' for '--driver': expected target or lead"});
      out.driver = v;
      have_driver = true;
    } else if (w == "--state") {
      out.state = v;
      have_state = true;
    } else if (w == "--transcript") {
      out.transcript = v;
    } else {
      out.cwd = v;
    }
  }
  if (!have_driver) return tl::make_unexpected(ArgsError{"the argument '--driver' is required"});
  if (!have_state) return tl::make_unexpected(ArgsError{"the argument '--state' is required"});
  return out;
}

}  // namespace args

std::pair<int, std::string> decide_with_payload(const args::LoopCheckArgs& parsed, std::string_view payload) {
  (void)parsed;
  (void)payload;
  // The stop decision ladder lives here once it is built; until then no verdict
  // is given, and the stop hook's unavailable fallback holds the session.
  std::fprintf(stderr, "loop-check: the stop decision ladder is not built into this jiv-agents yet\n");
  return {1, std::string()};
}

fs::path default_global_events_path() {
  if (auto g = env::var("GLOBAL_EVENTS_PATH")) return fs::path(*g);
  auto home = paths::AgentsHome::from_env();
  fs::path parent = home.path().parent_path();
  return (parent.empty() ? home.path() : parent) / "events.jsonl";
}

namespace settings {

std::optional<std::string> scan_manifest_field(std::string_view manifest, std::string_view key) {
  while (!manifest.empty()) {
    auto nl = manifest.find('\n');
    std::string_view line = manifest.substr(0, nl);
    manifest = nl == std::string_view::npos ? std::string_view{} : manifest.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || text::trim(line.substr(0, colon)) != key) continue;
    std::string_view v = text::trim(line.substr(colon + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    v = text::trim(v);
    if (v.empty() || v == "null") continue;
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace settings

}  // namespace jiv::loopcheck
