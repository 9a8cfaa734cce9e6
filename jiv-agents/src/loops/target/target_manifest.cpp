#include "loops/target/target_manifest.h"

#include <system_error>

#include <fmt/format.h>

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::loop_target {

namespace fs = std::filesystem;
using loop_runtime::LoopError;

namespace {
// A manifest is a short front matter and a body; this bounds a runaway file.
constexpr std::size_t kManifestCap = 16 * 1024 * 1024;

std::string strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

constexpr std::string_view kMissing = "No state file found at .jiv/target-state.md - run /target first to initialize";
}  // namespace

std::optional<TargetManifest> parse_target_manifest(std::string_view text) {
  std::string_view t = text;
  const size_t first = t.find_first_not_of(" \t\r\n\v\f");
  t.remove_prefix(first == std::string_view::npos ? t.size() : first);
  if (t.substr(0, 3) != "---") return std::nullopt;
  t.remove_prefix(3);
  const size_t close = t.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view front = t.substr(0, close);
  std::string input, jiv_id, plan_path, session_id, harness;
  size_t pos = 0;
  for (;;) {
    size_t nl = front.find('\n', pos);
    std::string_view line = front.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    line = text::trim(line);
    if (!line.empty() && line.front() != '#') {
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view key = text::trim(line.substr(0, colon));
        const std::string value = strip_quotes(text::trim(line.substr(colon + 1)));
        if (key == "input") input = value;
        else if (key == "jiv_id") jiv_id = value;
        else if (key == "plan_path") plan_path = value;
        else if (key == "session_id") session_id = value;
        else if (key == "harness_session_id") harness = value;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  TargetManifest m;
  m.id = !jiv_id.empty() ? jiv_id : session_id;
  if (m.id.empty()) return std::nullopt;
  m.input = std::move(input);
  m.plan_path = std::move(plan_path);
  if (!harness.empty() && harness != "null") m.harness_session_id = std::move(harness);
  return m;
}

loop_runtime::Unit unit_of(const TargetManifest& m) {
  loop_runtime::Unit u;
  u.id = m.id;
  u.title = m.input;
  u.session_id = m.id;
  if (!m.plan_path.empty()) u.input = m.plan_path;
  return u;
}

Result<TargetQueue, LoopError> queue_from_manifest(const fs::path& cwd) {
  const fs::path path = cwd / ".jiv" / "target-state.md";
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec)))
    return Err(LoopError::queue(fmt::format("{} (looked in: {})", kMissing, path.string())));
  auto text = safe_read::read_regular(path, kManifestCap);
  if (!text) return Err(LoopError::io(text.error().message()));
  if (!text::valid_utf8(*text)) return Err(LoopError::io(fmt::format("{}: stream did not contain valid UTF-8", path.string())));
  auto m = parse_target_manifest(*text);
  if (!m) return Err(LoopError::queue(fmt::format("{} (manifest missing required fields)", kMissing)));
  return TargetQueue(unit_of(*m));
}

}  // namespace jiv::loop_target
