/*
 * Derives Claude's directories from environment variables, reads the control key, and collects
 * isolated accounts from TOML files. For the accounts, isolated_account_dirs builds the candidate
 * files in order of precedence, hands each readable text to parse_isolated_config_dirs, and keeps
 * the first pair seen for an id. The parser takes its text and home as arguments and touches
 * neither environment nor disk. No result is kept between calls.
 */
#include "drivers/claude/config_dirs.h"

#include <set>

#include <toml++/toml.h>

#include "base/text/text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claude_roster {

namespace fs = std::filesystem;

namespace {

// Configuration and key files are small; anything bigger is not one of them.
constexpr std::size_t kReadCap = 4 << 20;

fs::path home_or_dot() {
  auto home = env::var("HOME");
  return home ? fs::path(*home) : fs::path(".");
}

const toml::array* record_array(const toml::table& doc) {
  // `providers` is the older home of the records, read only when `accounts` is absent.
  const toml::node* holder = doc.get("accounts");
  if (!holder) holder = doc.get("providers");
  // An `accounts` that is present but not a table ends the search here: `providers` is not tried
  // as a second choice.
  if (!holder || !holder->is_table()) return nullptr;
  const toml::node* records = holder->as_table()->get("records");
  return records ? records->as_array() : nullptr;
}

}  // namespace

fs::path config_dir() {
  if (auto o = env::var("CLAUDE_DIR_OVERRIDE")) return fs::path(*o);
  return home_or_dot() / ".claude";
}

fs::path daemon_dir_in(const std::optional<fs::path>& config) {
  if (auto d = env::var("JIV_CLAUDE_DAEMON_DIR")) return fs::path(*d);
  if (config) return *config / "daemon";
  return home_or_dot() / ".claude" / "daemon";
}

std::optional<std::string> read_control_key_in(const fs::path& dir) {
  auto text = safe_read::read_regular(dir / "control.key", kReadCap);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  auto key = text::trim(*text, text::Blanks::Unicode);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::vector<AccountDir> parse_isolated_config_dirs(std::string_view toml_text, const std::optional<fs::path>& home) {
  std::vector<AccountDir> out;
  toml::table doc;
  try {
    doc = toml::parse(toml_text);
  } catch (const toml::parse_error&) {
    return out;
  }
  const toml::array* records = record_array(doc);
  if (!records) return out;
  for (const auto& rec : *records) {
    const toml::table* t = rec.as_table();
    if (!t) continue;
    // A value of another type reads as absent, so config_dir=3 skips that record instead of
    // failing the file.
    auto id = (*t)["id"].value<std::string>();
    auto dir = (*t)["config_dir"].value<std::string>();
    if (!id || id->empty() || !dir) continue;
    // Trimming only decides whether the value is blank. The path is stored untrimmed, so ' /x '
    // keeps its spaces.
    if (text::trim(*dir, text::Blanks::Unicode).empty()) continue;
    // Only a leading "~/" is expanded: with home /u, "~/alt" becomes /u/alt, while a bare "~"
    // stays a literal path. Without a home the record is dropped.
    if (dir->rfind("~/", 0) == 0) {
      if (!home) continue;
      out.emplace_back(*id, *home / dir->substr(2));
    } else {
      out.emplace_back(*id, fs::path(*dir));
    }
  }
  return out;
}

std::vector<AccountDir> isolated_account_dirs() {
  std::vector<fs::path> candidates;
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) candidates.push_back(cwd / ".jiv" / "config.toml");
  if (auto g = env::var("JIV_GLOBAL_SETTINGS_PATH"); g && text::valid_utf8(*g)) {
    fs::path p(*g);
    // A value with no parent (the root alone) names no directory.
    if (!p.empty() && p != p.root_path()) candidates.push_back(p.parent_path() / "config.toml");
  }
  if (auto home = env::var("HOME")) candidates.push_back(fs::path(*home) / ".jiv" / "config.toml");

  std::vector<AccountDir> out;
  std::set<std::string> seen;
  for (const auto& file : candidates) {
    auto text = safe_read::read_regular(file, kReadCap);
    if (!text || !text::valid_utf8(*text)) continue;
    std::optional<fs::path> home;
    if (auto h = env::var("HOME")) home = fs::path(*h);
    // The parser keeps repeated ids, so this set removes duplicates within one file as well as
    // between files.
    for (auto& pair : parse_isolated_config_dirs(*text, home))
      if (seen.insert(pair.first).second) out.push_back(std::move(pair));
  }
  return out;
}

}  // namespace jiv::claude_roster
