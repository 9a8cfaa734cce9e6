/*
 * Decides whether a Claude agent may be started in a directory by reading the trust flag in the
 * account's .claude.json. spawn_preflight_refuses takes the spawn's parameters and hands them to
 * preflight, which makes the directory absolute, lets resolved_config_root pick the configuration
 * directory and lets check read the file there. The files are read anew on each call and nothing
 * is cached, so a newly recorded acceptance counts at the next spawn.
 */
#include "drivers/claude/workspace_trust.h"

#include <toml++/toml.h>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claude_workspace_trust {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::optional<std::string> string_member(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The account's `config_dir` from the global configuration; nothing sends the
// caller on to the environment's fallbacks.
std::optional<fs::path> account_config_dir(std::string_view account) {
  auto path = agents_config::global_config_path();
  if (!path) return std::nullopt;
  auto text = safe_read::read_regular(*path, safe_read::kConfigCap);
  if (!text) return std::nullopt;
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const toml::node* table = doc.get("accounts");
  // The providers table is consulted only when accounts is absent; an accounts entry that is no
  // table or has no records array ends the search.
  if (!table) table = doc.get("providers");
  const toml::array* records = table && table->is_table() ? table->as_table()->get_as<toml::array>("records") : nullptr;
  if (!records) return std::nullopt;
  // The last record with the id decides, even when it names no directory.
  for (std::size_t i = records->size(); i-- > 0;) {
    const toml::table* rec = records->get(i)->as_table();
    if (!rec) continue;
    auto id = rec->get_as<std::string>("id");
    if (!id || id->get() != account) continue;
    auto dir = rec->get_as<std::string>("config_dir");
    // Returning here instead of going on keeps an earlier record with the same id from supplying
    // its directory.
    if (!dir) return std::nullopt;
    std::string_view trimmed = text::trim(dir->get());
    if (trimmed.empty()) return std::nullopt;
    return expand_home(trimmed);
  }
  return std::nullopt;
}

bool accepted(const Json& doc, const std::string& key) {
  if (!doc.is_object()) return false;
  auto projects = doc.find("projects");
  if (projects == doc.end() || !projects->is_object()) return false;
  auto entry = projects->find(key);
  if (entry == projects->end() || !entry->is_object()) return false;
  auto flag = entry->find("hasTrustDialogAccepted");
  // Only the JSON boolean true counts; the string "true" and the number 1 do not.
  return flag != entry->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

fs::path expand_home(std::string_view text) {
  auto home = env::var("HOME");
  if (text.size() > 1 && text.substr(0, 2) == "~/" && home)
    return fs::path(*home) / fs::path(std::string(text.substr(2)));
  return fs::path(std::string(text));
}

fs::path resolved_config_root(const std::optional<std::string>& account) {
  if (account) {
    std::string_view name = text::trim(*account);
    if (!name.empty())
      if (auto dir = account_config_dir(name)) return *dir;
  }
  // An empty CLAUDE_CONFIG_DIR counts as unset, so the search goes on to HOME.
  if (auto dir = env::nonempty("CLAUDE_CONFIG_DIR")) return *dir;
  if (auto home = env::var("HOME")) return *home;
  return "/";
}

// A missing, unreadable or malformed file is treated like one without the flag: the caller gets
// the file's path, meaning not trusted.
std::optional<std::string> check(const fs::path& root, const fs::path& cwd) {
  fs::path file = root / ".claude.json";
  std::optional<Json> doc;
  if (auto text = safe_read::read_regular(file, safe_read::kStateDocCap)) {
    auto parsed = Json::parse(*text, nullptr, false);
    if (!parsed.is_discarded()) doc = std::move(parsed);
  }
  // Trust may be recorded under either spelling: for a link /link to /work, both /link and /work
  // are tried. fs::canonical fails for a directory that does not exist, and then only the given
  // spelling is left.
  std::vector<std::string> keys = {text::utf8_lossy(cwd.native())};
  std::error_code ec;
  fs::path canonical = fs::canonical(cwd, ec);
  if (!ec) keys.push_back(text::utf8_lossy(canonical.native()));
  if (doc)
    for (const auto& k : keys)
      if (accepted(*doc, k)) return std::nullopt;
  return text::utf8_lossy(file.native());
}

Outcome preflight(std::string_view harness, std::string_view substrate, const std::optional<std::string>& account,
                  std::string_view cwd) {
  if (harness != "claude" || substrate == "pane") return {};
  fs::path dir(std::string{cwd});
  if (!dir.is_absolute()) {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) return {};
    // An empty cwd takes the current directory itself, because joining /w with an empty path gives
    // /w/, which is not the key /w.
    dir = cwd.empty() ? here : here / dir;
  }
  if (auto file = check(resolved_config_root(account), dir)) return {Outcome::Kind::Untrusted, *file};
  return {Outcome::Kind::Trusted, {}};
}

bool spawn_preflight_refuses(const Json& params, std::string_view substrate) {
  if (env::operator_switch("JIV_SPAWN_GATE") == std::optional<std::string>("0")) return false;
  // A missing provider means codex, so preflight answers NotApplicable and such a spawn is not
  // refused.
  std::string harness = string_member(params, "provider").value_or("codex");
  std::string cwd = string_member(params, "cwd").value_or("");
  auto outcome = preflight(harness, substrate, string_member(params, "account"), cwd);
  if (outcome.kind != Outcome::Kind::Untrusted) return false;
  std::fprintf(stderr,
               "Workspace not trusted. Run claude in %s once and accept the trust prompt, then retry. (trust read "
               "from %s)\n",
               cwd.empty() ? "." : cwd.c_str(), outcome.trust_file.c_str());
  return true;
}

}  // namespace jiv::claude_workspace_trust
