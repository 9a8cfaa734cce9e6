/*
 * Reads a JSON names record and maps each team's key to its title. A record that can't be read or
 * has another shape ends in an empty map, never an error.
 */
#include "backlog/org_titles/org_titles.h"

#include "base/json_text/json_text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::org_titles {

namespace {
// A names record of this size holds thousands of teams; anything larger is not one.
constexpr size_t kNamesCap = 16 * 1024 * 1024;
}  // namespace

std::map<std::string, std::string> titles(const std::filesystem::path& team_names) {
  std::map<std::string, std::string> out;
  auto text = safe_read::read_regular(team_names, kNamesCap);
  // The fallback applies only when the path asked for has this exact file name, and only after a
  // failed read; a record that reads but doesn't parse gives no titles.
  if (!text && team_names.filename() == "team_names.json")
    text = safe_read::read_regular(team_names.parent_path() / "role_names.json", kNamesCap);
  if (!text) return out;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return out;
  auto teams = doc->find("teams");
  if (teams == doc->end() || !teams->is_object()) return out;
  for (auto it = teams->begin(); it != teams->end(); ++it) {
    if (!it.value().is_object()) continue;
    auto title = it.value().find("title");
    if (title != it.value().end() && title->is_string()) out[it.key()] = title->get<std::string>();
  }
  return out;
}

}  // namespace jiv::org_titles
