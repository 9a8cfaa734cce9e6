/*
 * Finds the accounts that have their own configuration directory and links running workers to
 * them. Configuration text is parsed into (id, directory) pairs, the global file's pairs are
 * reduced to one per id, and the lookups and roster functions build on that list. Nothing is
 * cached: each call reads the files again.
 */
#include "mux/rows/accounts.h"

#include <set>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "mux/connections/connections.h"
#include "mux/rows/merge.h"
#include "mux/rows/overrides.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::agents_view {

namespace fs = std::filesystem;
using agents_config::ConfigValue;

namespace {

// The choice of table is made on presence alone: an `accounts` without `records` gives null and
// does not fall back to `providers`.
const agents_config::ConfigArray* records_of(const ConfigValue& doc) {
  const ConfigValue* holder = doc.get("accounts");
  if (!holder) holder = doc.get("providers");
  if (!holder) return nullptr;
  const auto* records = holder->get("records");
  return records ? records->as_array() : nullptr;
}

}  // namespace

// Unusable input shrinks the result instead of failing: a bad document gives an empty list and a
// bad record is skipped. Duplicate ids are kept here.
std::vector<IsolatedAccount> parse_isolated_dirs(std::string_view text, const std::optional<std::string>& home) {
  std::vector<IsolatedAccount> out;
  auto doc = agents_config::parse_document(text);
  if (!doc) return out;
  const auto* records = records_of(*doc);
  if (!records) return out;
  for (const auto& r : *records) {
    if (!r.is_table()) continue;
    const auto* id = r.get("id");
    const auto* dir = r.get("config_dir");
    if (!id || !id->as_string() || id->as_string()->empty()) continue;
    // Trimming serves the blank check only; the directory is passed on untrimmed.
    if (!dir || !dir->as_string() || text::trim(*dir->as_string()).empty()) continue;
    out.emplace_back(*id->as_string(), fs::path(connections_view::expand_tilde(*dir->as_string(), home)));
  }
  return out;
}

std::vector<IsolatedAccount> isolated_account_dirs() {
  auto home = env::var("HOME");
  std::vector<IsolatedAccount> out;
  std::set<std::string> kept;
  for (const auto& file : override_files()) {
    if (file.project) continue;
    auto text = read_config_text(file.path);
    if (!text) continue;
    // `insert` reports whether the id is new, so later records of an id are dropped across files
    // as well.
    for (auto& [id, dir] : parse_isolated_dirs(*text, home))
      if (kept.insert(id).second) out.emplace_back(id, std::move(dir));
  }
  return out;
}

std::optional<fs::path> account_config_dir(std::string_view id) {
  for (auto& [aid, dir] : isolated_account_dirs())
    if (aid == id) return std::move(dir);
  return std::nullopt;
}

std::vector<IsolatedAccount> isolated_roster_paths() {
  auto out = isolated_account_dirs();
  for (auto& entry : out) entry.second = entry.second / "daemon" / "roster.json";
  return out;
}

std::map<std::string, IsolatedAccount> roster_accounts() {
  std::map<std::string, IsolatedAccount> out;
  for (const auto& [account, dir] : isolated_account_dirs()) {
    const auto text = safe_read::read_regular(dir / "daemon" / "roster.json", safe_read::kStateDocCap);
    if (!text) continue;
    const auto workers = parse_roster(*text);
    if (!workers) continue;
    // `try_emplace` leaves an existing entry alone, so account order decides who owns a worker id
    // listed twice.
    for (const auto& w : *workers) out.try_emplace(w.id, account, dir);
  }
  return out;
}

}  // namespace jiv::agents_view
