#include "install/plugin_install/verb.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "home/paths/paths.h"
#include "install/plugin_install/arms.h"
#include "install/plugin_install/harness_arms.h"
#include "install/plugin_install/stage.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

bool is_mode_word(std::string_view w) {
  return w == "--check" || w == "--restage" || w == "--env-only" || w == "--stage-only";
}

std::optional<std::string> PluginInstallArgs::*value_field(std::string_view w) {
  if (w == "--stage") return &PluginInstallArgs::stage;
  if (w == "--source") return &PluginInstallArgs::source;
  if (w == "--adapter") return &PluginInstallArgs::adapter;
  if (w == "--team" || w == "--promote") return &PluginInstallArgs::team;
  if (w == "--guard") return &PluginInstallArgs::guard;
  if (w == "--hooks-file") return &PluginInstallArgs::hooks_file;
  if (w == "--extension-src") return &PluginInstallArgs::extension_src;
  return nullptr;
}

bool PluginInstallArgs::*flag_field(std::string_view w) {
  if (w == "--json" || w == "-J") return &PluginInstallArgs::json;
  if (w == "--force") return &PluginInstallArgs::force;
  if (w == "--yes") return &PluginInstallArgs::yes;
  if (w == "--dry-run") return &PluginInstallArgs::dry_run;
  if (w == "--uninstall") return &PluginInstallArgs::uninstall;
  if (w == "--status") return &PluginInstallArgs::status;
  if (w == "--installed") return &PluginInstallArgs::installed;
  if (w == "--hooks") return &PluginInstallArgs::hooks;
  if (w == "--hooks-status") return &PluginInstallArgs::hooks_status;
  return nullptr;
}

void err_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

void out_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int usage() {
  err_line("usage: jiv-agents plugin-install <claude|codex|opencode|agy|grok> [--force]");
  err_line("       jiv-agents plugin-install --check [--stage <dir>] [--source <dir>] [--json|-J]");
  err_line("         (no --stage checks every plugin root; exit is the worst status across roots)");
  err_line("       jiv-agents plugin-install --restage [--source <dir>]");
  return 2;
}

fs::path source_or_cwd(const PluginInstallArgs& a) {
  if (a.source) return fs::path(*a.source);
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path() : cwd;
}

int restage_arm(const PluginInstallArgs& a) {
  auto r = restage_stage(source_or_cwd(a), state_root() / "plugin-stage");
  if (!r) {
    err_line("plugin install: " + r.error());
    return 1;
  }
  if (r->absent) {
    out_line("plugin stage: absent, skipped");
    return 0;
  }
  out_line("plugin stage: restaged " + std::to_string(r->files) + " files from " + paths::display_lossy(r->top) +
           " at " + r->head12);
  return 0;
}

int stage_only_arm(const PluginInstallArgs& a) {
  auto top = repo_root(source_or_cwd(a));
  if (!top) {
    err_line("plugin install: " + top.error());
    return 1;
  }
  auto built = build_stage(*top, state_root() / "plugin-stage");
  if (!built) {
    err_line("plugin install: " + built.error());
    return 1;
  }
  prime_plugin_root_pointer(built->live);
  out_line(paths::display_lossy(built->live));
  return 0;
}

}  // namespace

PluginInstallArgs parse_plugin_install_args(const std::vector<std::string>& args) {
  PluginInstallArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (auto field = value_field(w)) {
      if (i + 1 < args.size()) {
        a.*field = args[++i];
      } else {
        a.*field = std::nullopt;
      }
      continue;
    }
    if (auto flag = flag_field(w)) {
      a.*flag = true;
      continue;
    }
    if (is_mode_word(w)) {
      if (!a.target)
        a.target = w;
      else
        a.extra_mode_word = w;
      continue;
    }
    if (!a.target && (w.empty() || w.front() != '-')) a.target = w;
  }
  return a;
}

int run_plugin_install(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const PluginInstallArgs a = parse_plugin_install_args(args);
  if (a.extra_mode_word) {
    err_line("plugin install: `" + *a.extra_mode_word +
             "` after a harness name is not a form; the read-only drift check is `jiv-agents plugin-install "
             "--check` (no harness name; it checks every plugin root)");
    return 2;
  }
  if (a.hooks || a.hooks_status) return agy_hooks_arm(a);
  if (!a.target) return usage();
  const std::string& t = *a.target;
  if (t == "--restage") return restage_arm(a);
  if (t == "--stage-only") return stage_only_arm(a);
  if (t == "--check") return check_arm(a);
  if (t == "--env-only") return env_only_arm(a);
  if (t == "pi") return run_pi_arm(a.status, a.json, a.extension_src);
  if (t == "grok" && a.status) return grok_status_arm(a);
  if (t == "opencode") return run_opencode_arm(a.json, a.uninstall, a.status, a.installed, a.yes, a.dry_run);
  if (a.yes || a.dry_run) {
    err_line("plugin install: --yes/--dry-run apply to the opencode arm only");
    return 2;
  }
  if (a.uninstall || a.status || a.installed) {
    err_line("plugin install: --uninstall/--status/--installed apply to the opencode or grok arms");
    return 2;
  }
  return harness_install_arm(a);
}

}  // namespace jiv::plugin_install
