#include "front/door/account_seam.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/text/visible.h"
#include "config/agents_config/agents_config.h"
#include "drivers/claude/config_dirs.h"
#include "spawn/gate/spawn_gate_lanes.h"

namespace jiv::front::door::account_seam {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr const char* kPrefix = "jiv: agents spawn: ";

Refused refused(std::string line) { return Refused{2, {kPrefix + std::move(line) + "; nothing was spawned"}, {}}; }

// A record that names the account without a directory of its own: a shared slot,
// which holds ~/.claude only while `config accounts use` has put it there.
bool named_without_dir(const fs::path& cwd, const std::string& account) {
  const auto records = agents_config::config_lookup(cwd, {"accounts", "records"});
  const auto* list = records ? records->as_array() : nullptr;
  if (!list) return false;
  for (const auto& r : *list) {
    const auto* id = r.get("id");
    if (id && id->as_string() && *id->as_string() == account) return true;
  }
  return false;
}

// Why the directory holds no login Claude Code could start from, or none when it holds one.
std::optional<std::string> missing_login(claude_vault::External& ext, const fs::path& dir) {
  auto blobs = claude_vault::slot_blobs(ext, dir);
  if (!blobs) {
    if (blobs.error() == "non-ascii-slot-dir") return "its config dir is not ASCII, so no keychain item can name it";
    return "the keychain could not be read";
  }
  if (!blobs->empty()) return std::nullopt;
  const std::string file = text::visible_controls((dir / ".credentials.json").string());
  std::error_code ec;
  const std::string state = fs::exists(dir / ".credentials.json", ec) ? " holds no login" : " is missing";
  // Without a keychain the file is the only place the login can be: say so,
  // rather than leave the operator to find the keychain was never asked.
  if (!ext.has_keychain())
    return "this machine has no keychain, and " + file + ", where Claude Code keeps the login without one," + state;
  return "no keychain item holds its login, and " + file + state;
}

}  // namespace

std::variant<Resolved, Refused> resolve(const std::string& account, const std::optional<std::string>& harness,
                                        const fs::path& cwd, claude_vault::External& ext) {
  const std::string shown = text::visible_controls(account);
  // Accounts are Claude logins; another harness would start on its own credentials
  // while the row claimed the account.
  if (harness && *harness != "claude")
    return refused("--account " + shown + " names a Claude login, and this spawn runs " +
                   text::visible_controls(*harness) +
                   "; accounts are claude-only (spawn with -H claude, or without --account)");
  if (account == "default") return Resolved{account, std::nullopt};

  std::optional<fs::path> dir;
  for (auto& [id, path] : claude_roster::isolated_account_dirs())
    if (id == account) {
      dir = std::move(path);
      break;
    }
  if (!dir) {
    if (named_without_dir(cwd, account))
      return refused("account " + shown +
                     " has no config_dir of its own: it is a shared slot that holds ~/.claude only while `jiv config "
                     "accounts use " +
                     shown + "` has put it there; give its [[accounts.records]] entry a config_dir to spawn on it");
    return refused("unknown account " + shown + ": no [[accounts.records]] entry with id = \"" + shown +
                   "\" and a config_dir names it in .jiv/config.toml here, the global config.toml or "
                   "~/.jiv/config.toml");
  }

  // The gate's own order: the account quota lock before the login.
  std::vector<std::string> notes;
  if (auto lock = spawn_gate_lanes::check_account_quota_lock(cwd, account, notes))
    return Refused{lock->exit_code, std::move(notes), lock->receipt};
  if (auto why = missing_login(ext, *dir)) {
    const std::string remedy = "CLAUDE_CONFIG_DIR=" + dir->string() + " claude /login";
    Json receipt = Json::object();
    receipt["status"] = "refused";
    receipt["reason"] = "account_not_logged_in";
    receipt["account"] = account;
    receipt["config_dir"] = dir->string();
    receipt["detail"] = *why;
    receipt["remedy"] = remedy;
    return Refused{78,
                   {"spawn-gate: account " + shown + " cannot log in (" + *why +
                    "); refusing; no worker launched; run: " + remedy},
                   std::move(receipt)};
  }
  for (const auto& n : notes) std::fprintf(stderr, "%s\n", n.c_str());
  return Resolved{account, std::move(dir)};
}

void apply(const Resolved& r, const std::string& source) {
  if (r.config_dir)
    ::setenv("CLAUDE_CONFIG_DIR", r.config_dir->c_str(), 1);
  else
    ::unsetenv("CLAUDE_CONFIG_DIR");
  ::setenv("JIV_LAUNCH_ACCOUNT", r.account.c_str(), 1);
  ::setenv("JIV_LAUNCH_ACCOUNT_SOURCE", source.c_str(), 1);
}

}  // namespace jiv::front::door::account_seam
