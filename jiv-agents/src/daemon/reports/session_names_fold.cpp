/*
 * Adds aliases to registry rows from two sources: the names file kept for the mux, and each row's
 * directory joined to its short id. The file is read and reduced to usable pairs before any
 * transaction opens, and without a pair the pass ends there, default aliases included. Inside the
 * transaction the file's names go in first, so they win over a default alias that would clash. No
 * step adds an alias that some row already uses as a name or alias.
 */
#include "daemon/reports/session_names_fold.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "home/state_layout/state_layout.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/update.h"

namespace jiv::session_names_fold {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Names and aliases share one space across all rows, so a new alias is checked against both. The
// comparison is exact, including case.
bool taken(const state::Registry& reg, const std::string& alias) {
  for (const auto& r : reg.agents) {
    if (r.name == alias) return true;
    if (std::find(r.aliases.begin(), r.aliases.end(), alias) != r.aliases.end()) return true;
  }
  return false;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The names file belongs to the mux under the home's .jiv, whatever the state root.
fs::path names_file() {
  auto home = env::var("HOME");
  // Without HOME the path is relative to the working directory.
  fs::path base = home ? fs::path(*home) / ".jiv" : fs::path(".jiv");
  return state_layout::place(base, "session-names.json");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> pairs_of(const Json& doc) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!doc.is_object()) return out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // The type test has to come before get_ref, which throws on a value that is not a string.
    if (it.key().empty() || !it->is_string()) continue;
    auto name = text::trim(it->get_ref<const std::string&>(), text::Blanks::Unicode);
    if (name.empty()) continue;
    out.emplace_back(it.key(), std::string(name));
  }
  return out;
}

size_t fold_into(state::Registry& reg, const std::vector<std::pair<std::string, std::string>>& pairs) {
  size_t added = 0;
  for (const auto& [key, name] : pairs) {
    state::RegistryEntry* row = nullptr;
    // The first matching row wins. The empty short id is ruled out so that rows without one cannot
    // match an empty key.
    for (auto& r : reg.agents)
      if (r.harness_session_id == key || (!r.short_id.empty() && r.short_id == key)) {
        row = &r;
        break;
      }
    if (!row) continue;
    if (row->name == name || std::find(row->aliases.begin(), row->aliases.end(), name) != row->aliases.end()) continue;
    if (taken(reg, name)) continue;
    row->aliases.push_back(name);
    ++added;
  }
  return added;
}

size_t mint_default_aliases(state::Registry& reg) {
  struct Snap {
    std::string name, cwd, short_id;
  };
  std::vector<Snap> snaps;
  for (const auto& r : reg.agents) snaps.push_back({r.name, r.cwd, r.short_id});
  size_t added = 0;
  for (const auto& s : snaps) {
    state::RegistryEntry* row = nullptr;
    for (auto& r : reg.agents)
      if (r.name == s.name) {
        row = &r;
        break;
      }
    if (!row || s.short_id.empty()) continue;
    // A name or alias that already ends in the short id counts as the default alias, which keeps
    // repeated passes from adding more.
    if (ends_with(row->name, s.short_id) ||
        std::any_of(row->aliases.begin(), row->aliases.end(), [&](const auto& a) { return ends_with(a, s.short_id); }))
      continue;
    // filename() of "/other/billing/" is empty, so trailing slashes go first and leave "billing".
    // A lone "/" is kept and ends up as "session".
    std::string dir = s.cwd;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string base = fs::path(dir).filename().string();
    if (base == "..") base.clear();
    // A root directory (or a name that is not UTF-8) gives no usable base.
    if (base.empty() || !text::valid_utf8(base)) base = "session";
    std::string alias = base + "-" + s.short_id;
    if (taken(reg, alias)) continue;
    row->aliases.push_back(alias);
    ++added;
  }
  return added;
}

void fold_session_names(const paths::AgentsHome& home, const daemon::Emitter& emitter) {
  // Reads at most 16 MiB (16 shifted left by 20 bits).
  auto text = safe_read::read_regular(names_file(), 16u << 20);
  if (!text) return;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return;
  auto pairs = pairs_of(*doc);
  if (pairs.empty()) return;
  size_t count = 0;
  // Both steps share one transaction, so the second sees the aliases the first has just added.
  auto r = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
    count = fold_into(reg, pairs);
    count += mint_default_aliases(reg);
  });
  // The count is the mutation's own; a transaction that then failed still says what it found.
  (void)r;
  if (count > 0) {
    Json d = Json::object();
    d["count"] = count;
    emitter.emit("session_aliases_merged", d);
  }
}

}  // namespace jiv::session_names_fold
