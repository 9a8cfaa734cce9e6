// `pr-watch refresh`: the plist rendered from the configuration, written when
// it changed, the agent bounced when it changed or a bounce is forced, and the
// heal status line last.

#include <fmt/format.h>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "pr_watch/refresh/refresh.h"
#include "pr_watch/status/status.h"

namespace jiv::pr_watch::refresh {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: jiv-agents pr-watch refresh [--force-bounce] [--caller <name>] [--jiv-binary <path>]\n";

// The throwing form of current_path is avoided: when the directory cannot be determined, lookups
// start from the relative ".".
fs::path current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}

}  // namespace

// Arguments are checked before the configuration is read, so a usage error returns 2 even when the
// watcher is disabled.
LeafOutput leaf_output(std::span<const std::string> args) {
  std::string caller = "refresh";
  std::optional<std::string> program;
  bool force = false;
  // An option that takes a value matches only if another word follows; as the last word it falls
  // through to the usage text. When an option is repeated, the last value wins.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--force-bounce") {
      force = true;
    } else if ((a == "--caller" || a == "--jiv-binary") && i + 1 < args.size()) {
      (a == "--caller" ? caller : program.emplace()) = args[++i];
    } else {
      return {kUsage, 2};
    }
  }
  const fs::path cwd = current_dir();
  if (!status::as_bool(agents_config::config_lookup(cwd, {"pr_watch", "enabled"}), false))
    return {"pr-watch: disabled; nothing to refresh.\n", 0};
  // Stands unless the setting is a positive integer: 0, -5, 1.5 and the string "900" all leave 600
  // in place.
  std::int64_t interval = 600;
  if (auto v = agents_config::config_lookup(cwd, {"pr_watch", "interval_seconds"}))
    if (auto i = v->as_integer(); i && *i > 0) interval = *i;
  const fs::path agents_dir = status::launch_agents_dir();
  const fs::path root = status::state_root(cwd);
  const std::string binary = program ? *program : text::utf8_lossy(scrape::jiv_py());
  const fs::path plist = agents_dir / status::kPlistName;

  // Each branch only fills `outcome` instead of returning, so the heal line follows a failed write
  // or bounce too, and the exit code stays that of the failure.
  LeafOutput outcome;
  auto wrote = write_if_changed(plist, render_plist(agents_dir, binary, std::nullopt, interval));
  if (!wrote)
    outcome = {fmt::format("failed to write plist {}: {}", plist.string(), wrote.error()), 1};
  else if (*wrote || force)
    outcome = bounce(plist, status::kLabel, true, true, caller, root);
  else
    outcome = {fmt::format("plist unchanged; not re-registered ({})", caller), 0};

  fs::path home = paths::AgentsHome::from_env().path();
  // The journal lies beside the agents' home, not in it: a home of /a/b gives /a/events.jsonl.
  fs::path journal = home.has_parent_path() ? home.parent_path() / "events.jsonl" : fs::path(".jiv/events.jsonl");
  std::string heal =
      status::heal_readout(status::as_bool(agents_config::config_lookup(cwd, {"auto_heal", "enabled"}), false), journal);
  return {fmt::format("pr-watch refresh: {}\n{}\n", outcome.text, heal), outcome.code};
}

}  // namespace jiv::pr_watch::refresh
