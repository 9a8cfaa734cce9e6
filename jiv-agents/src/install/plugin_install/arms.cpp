/*
 * Carries out the arms of plugin-install, each turning a result from the install, check or hooks
 * code into printed lines and a process exit code. Results go to stdout and refusals or failures
 * to stderr. Code 1 is an operation that failed or a grok status that is unknown, 2 is a request
 * that cannot be started, and 3 and 4 come from the freshness checks. The arms keep no state
 * between them; what they share is the plugin roots and the source directory they look up.
 */
#include "install/plugin_install/arms.h"

#include <cstdio>
#include <string>

#include "home/paths/paths.h"
#include "home/reclaim/reclaim.h"
#include "install/agy_hooks/agy_hooks.h"
#include "install/plugin_install/env_retract.h"
#include "install/plugin_install/grok.h"
#include "install/plugin_install/harness_install.h"
#include "install/plugin_install/roots.h"
#include "install/plugin_install/stage.h"
#include "install/plugin_install/stage_check.h"
#include "os/env/env.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

// Flushing per line keeps these messages in order with stderr and with anything a child process
// writes to the same stream.
void line_to(std::FILE* to, const std::string& line) {
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

// An unset option stays unset instead of becoming an empty path, so the hooks code can tell the
// two apart.
std::optional<fs::path> path_of(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return fs::path(*v);
}

}  // namespace

int check_exit_code(std::string_view status) {
  if (status == "stale") return 3;
  if (status == "unknown") return 4;
  return 0;
}

// The install must succeed before anything else is touched: on failure the exports, old copies and
// disk are left as they were.
int harness_install_arm(const PluginInstallArgs& a) {
  const std::string name = a.target.value_or("");
  auto receipt = install_harness(name, a.force);
  if (!receipt) {
    line_to(stderr, "plugin install " + name + " FAILED: " + receipt.error());
    return 1;
  }
  line_to(stdout, "plugin install " + name + ": " + *receipt);
  env_retract_receipt();
  // Looked up after the install, so the roots it has just registered are in the list that
  // remove_stale_copies judges by.
  const auto found = plugin_roots();
  const auto removal = remove_stale_copies(paths::dirs_home(), found.roots);
  for (const auto& note : removal.notes) line_to(stdout, note);
  if (!removal.removed.empty()) {
    std::string joined;
    for (const auto& p : removal.removed) joined += (joined.empty() ? "" : ", ") + paths::display_lossy(p);
    line_to(stdout, "removed stale copies: " + joined);
  }
  // A named string, because the span only points at it and needs it alive during the call. The
  // result is dropped: the install has already succeeded, so reclaim does not alter the exit code.
  const std::string apply = "--apply";
  (void)reclaim::run_reclaim(std::span<const std::string>(&apply, 1), paths::AgentsHome::from_env());
  std::fflush(stdout);
  return 0;
}

int check_arm(const PluginInstallArgs& a) {
  const fs::path source = a.source ? fs::path(*a.source) : default_source_dir();
  // A named stage is compared alone; without one, the registered roots are checked.
  if (a.stage) {
    const auto c = check_stage_report(fs::path(*a.stage), source);
    print_check(c, a.json);
    return check_exit_code(c.status);
  }
  const auto found = plugin_roots();
  const auto report = check_roots_report(found.roots, found.problems, source);
  if (a.json) {
    try {
      line_to(stdout, report.to_json().dump());
    } catch (const std::exception& e) {
      line_to(stderr, std::string("plugin-install --check: serialization error: ") + e.what());
    }
  } else {
    print_roots_report(report);
  }
  return report.exit_code;
}

int env_only_arm(const PluginInstallArgs&) {
  env_retract_receipt();
  return 0;
}

int agy_hooks_arm(const PluginInstallArgs& a) {
  // An unset target also compares unequal to "agy", so it is refused here.
  if (a.target != "agy") {
    line_to(stderr, "plugin install: --hooks/--hooks-status apply to the agy arm; name it: plugin-install agy --hooks");
    return 2;
  }
  // HOME is required even when --hooks-file names the file.
  auto home = env::var("HOME");
  if (!home) {
    line_to(stderr, "plugin install agy --hooks: no HOME; cannot resolve the hooks file");
    return 2;
  }
  const fs::path file = a.hooks_file ? fs::path(*a.hooks_file) : fs::path(*home) / ".gemini" / "config" / "hooks.json";
  // Tested before the install path, so with both flags nothing is written, and --adapter is not
  // needed.
  if (a.hooks_status) {
    const auto st = agy_hooks::status(file, path_of(a.adapter), path_of(a.team), path_of(a.guard));
    if (a.json) {
      std::string text;
      try {
        text = st.to_json();
      } catch (const std::exception& e) {
        line_to(stderr, std::string("plugin install agy --hooks-status: serialization error: ") + e.what());
        return 1;
      }
      line_to(stdout, text);
      return 0;
    }
    line_to(stdout, "agy hooks " + paths::display_lossy(file) + ": " + st.summary());
    return 0;
  }
  if (!a.adapter) {
    line_to(stderr, "plugin install agy --hooks: --adapter <path> is required");
    return 2;
  }
  auto receipt = agy_hooks::install(file, fs::path(*a.adapter), path_of(a.team), path_of(a.guard));
  if (!receipt) {
    line_to(stderr, "plugin install agy --hooks refused: " + receipt.error());
    return 1;
  }
  if (a.json) {
    std::string text;
    try {
      text = receipt->to_json();
    } catch (const std::exception& e) {
      line_to(stderr, std::string("plugin install agy --hooks: serialization error: ") + e.what());
      return 1;
    }
    line_to(stdout, text);
    return 0;
  }
  line_to(stdout, receipt->note);
  return 0;
}

int grok_status_arm(const PluginInstallArgs&) {
  const std::string receipt = grok_status_receipt();
  line_to(stdout, receipt);
  // The receipt's first word decides: "unknown: ..." gives 1, while "absent: ..." is a valid
  // answer and gives 0.
  return receipt.starts_with("unknown") ? 1 : 0;
}

}  // namespace jiv::plugin_install
