// The opencode arm of `plugin-install`: the installer's receipts, the plugin-array
// audit with its offer to disable, and the after-install steps.
#include <unistd.h>

#include <cstdio>

#include "base/json_text/json_text.h"
#include "home/paths/paths.h"
#include "home/reclaim/reclaim.h"
#include "install/opencode_install/opencode_install.h"
#include "install/plugin_install/env_retract.h"
#include "install/plugin_install/harness_arms.h"
#include "install/plugin_install/roots.h"
#include "install/plugin_install/stage.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

using json_text::Json;
namespace oc = opencode_config;

void oc_line(std::FILE* f, const std::string& line) {
  std::fputs(line.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// A human line: stdout, or stderr when stdout carries the JSON answer.
void oc_say(bool json, const std::string& line) { oc_line(json ? stderr : stdout, line); }

std::string oc_reason(oc::FindingKind kind) {
  return kind == oc::FindingKind::OhMyOpenagent
             ? "oh-my-openagent's mirror shadows jivane's own install; its jiv: commands load twice and its task tool "
               "collides"
             : "an unrelated npm package, not jivane; jivane loads as a local plugin file";
}

std::string oc_finding_line(const oc::Finding& f) {
  return paths::display_lossy(f.file) + ": " + f.entry + " (" + oc_reason(f.kind) + ")";
}

Json oc_finding_json(const oc::Finding& f) {
  return Json{{"file", paths::display_lossy(f.file)},
              {"entry", f.entry},
              {"kind", std::string(oc::kind_text(f.kind))},
              {"project", f.project}};
}

fs::path oc_cwd() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path() : cwd;
}

void oc_outside_notes(bool json) {
  const fs::path dir = opencode_install::config_dir_resolved().dir;
  for (const auto& p : oc::omo_config_paths(dir))
    oc_say(json, "INFO opencode: " + paths::display_lossy(p) +
                  " keeps oh-my-openagent's settings; inert while no omo plugin loads, jivane never edits it");
  auto models = oc::omo_agent_models();
  if (!models) return;
  const auto block = oc::suggested_agent_block(*models);
  if (!block.block.empty() && block.block != "{}") {
    oc_say(json,
        "suggested agent block (oh-my-openagent's model assignments, mapped onto jivane's agents; copy into "
        "opencode.json if you want them):");
    oc_say(json, block.block);
  }
  if (!block.not_carried.empty()) {
    std::string names;
    for (const auto& n : block.not_carried) names += (names.empty() ? "" : ", ") + n;
    oc_say(json, "not carried from oh-my-openagent (no jivane counterpart): " + names);
  }
}

int oc_uninstall_mode(bool json) {
  auto r = opencode_install::uninstall();
  if (!r) {
    oc_line(stderr, "plugin uninstall opencode FAILED: " + r.error());
    return 1;
  }
  if (json) {
    oc_line(stdout, json_text::compact_dumps(r->to_json(), false));
  } else {
    oc_line(stdout, "plugin uninstall opencode: " + r->status + " (" + std::to_string(r->removed) +
                        " file(s) removed from " + paths::display_lossy(r->config_dir) + ")");
    for (const auto& k : r->kept)
      oc_line(stdout, "kept user file: " + k +
                          " (its bytes changed since the install; remove it by hand if it is yours to remove)");
  }
  return r->kept.empty() ? 0 : 3;
}

int oc_status_mode(bool json) {
  const Json report = opencode_install::status_json();
  if (json) {
    oc_line(stdout, json_text::compact_dumps(report, false));
    return 0;
  }
  auto lines = report.find("doctor_lines");
  if (lines == report.end() || !lines->is_array()) {
    oc_line(stdout, "opencode: status unknown (the receipt carries no doctor lines)");
    return 0;
  }
  for (const auto& l : *lines) {
    std::string level = "INFO", text;
    if (l.is_object()) {
      if (auto v = l.find("level"); v != l.end() && v->is_string()) level = v->get<std::string>();
      if (auto v = l.find("text"); v != l.end() && v->is_string()) text = v->get<std::string>();
    }
    oc_line(stdout, level + " " + text);
  }
  return 0;
}

int oc_installed_mode(bool json) {
  const Json s = opencode_install::installed_status();
  if (json) {
    oc_line(stdout, json_text::compact_dumps(s, false));
    return 0;
  }
  auto st = s.find("status");
  oc_line(stdout, "opencode install: " + (st == s.end() ? std::string("null") : json_text::compact_dumps(*st, false)));
  return 0;
}

int oc_dry_run_mode(bool json) {
  const auto findings = oc::audit(opencode_install::config_dir_resolved().dir, oc_cwd());
  if (findings.empty()) oc_say(json, "plugin array: clean; nothing to disable");
  for (const auto& f : findings) oc_say(json, oc_finding_line(f));
  oc_outside_notes(json);
  oc_say(json, "--dry-run: nothing written; re-run without --dry-run to apply");
  return 0;
}

// Runs the reclaim with its report on stderr when stdout carries the JSON answer alone.
void oc_reclaim_after_install(bool json) {
  const std::vector<std::string> args = {"--apply"};
  int saved = -1;
  if (json) {
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    if (saved >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  (void)reclaim::run_reclaim(args, paths::AgentsHome::from_env());
  if (saved >= 0) {
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
}

int oc_install_mode(bool json, bool yes) {
  auto r = opencode_install::install(oc_cwd());
  if (!r) {
    oc_line(stderr, "plugin install opencode FAILED: " + r.error());
    return 1;
  }
  const auto findings = oc::audit(opencode_install::config_dir_resolved().dir, oc_cwd());
  oc_outside_notes(json);
  oc::DisableOutcome disabled;
  if (!findings.empty()) {
    for (const auto& f : findings) oc_say(json, oc_finding_line(f));
    disabled = decide_plugin_array(findings, json, yes);
  }
  if (json) {
    Json answer = r->to_json();
    if (!answer.is_object()) answer = Json::object();
    Json listed = Json::array();
    for (const auto& f : findings) listed.push_back(oc_finding_json(f));
    answer["plugin_array"] = Json{{"findings", std::move(listed)},
                                  {"action", "audit-only: --json never prompts and never edits"}};
    oc_line(stdout, json_text::compact_dumps(answer, false));
  } else {
    oc_line(stdout, "plugin install opencode: " + r->status + " (jivane " + r->version + " -> " +
                        paths::display_lossy(r->config_dir) + ")");
    for (const auto& l : r->replaced_legacy)
      oc_line(stdout, "replaced legacy bridge: " + l.path + " (backup: " + l.backup + ")");
    for (const auto& k : r->kept) oc_line(stdout, "kept user file: " + k + " (jivane did not overwrite it)");
    for (const auto& u : disabled.undo) oc_line(stdout, u);
  }
  for (const auto& p : disabled.problems) oc_line(stderr, p);
  for (const auto& l : env_retract_lines()) {
    if (l.problem)
      oc_line(stderr, l.text);
    else
      oc_say(json, l.text);
  }
  const auto removal = remove_stale_copies(paths::dirs_home(), plugin_roots().roots);
  for (const auto& note : removal.notes) oc_say(json, note);
  if (!removal.removed.empty()) {
    std::string joined;
    for (const auto& p : removal.removed) joined += (joined.empty() ? "" : ", ") + paths::display_lossy(p);
    oc_say(json, "removed stale copies: " + joined);
  }
  oc_reclaim_after_install(json);
  prime_plugin_root_pointer(state_root() / "plugin-stage" / "jiv");
  return r->status == "partial" ? 3 : 0;
}

}  // namespace

oc::DisableOutcome decide_plugin_array(const std::vector<oc::Finding>& findings, bool json, bool yes) {
  std::vector<const oc::Finding*> candidates;
  for (const auto& f : findings)
    if (!f.project) candidates.push_back(&f);
  if (candidates.empty()) {
    oc_say(json, "project config entries are reported, never edited");
    return {};
  }
  if (json) {
    oc_line(stderr, "kept: --json never edits; re-run without --json to disable them");
    return {};
  }
  if (yes) return oc::disable(candidates);
  if (::isatty(STDIN_FILENO)) {
    std::fputs("\nDisable these plugin entries? [Y/n] ", stdout);
    std::fflush(stdout);
    std::string answer;
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') answer += static_cast<char>(c);
    size_t b = answer.find_first_not_of(" \t\r\n\f\v");
    std::string trimmed = b == std::string::npos ? "" : answer.substr(b);
    if (trimmed.empty() || (trimmed[0] != 'n' && trimmed[0] != 'N')) return oc::disable(candidates);
  }
  oc_say(json, "kept: re-run `jiv config plugin install opencode --yes` to disable them");
  return {};
}

int run_opencode_arm(bool json, bool uninstall, bool status, bool installed, bool yes, bool dry_run) {
  if (uninstall) return oc_uninstall_mode(json);
  if (status) return oc_status_mode(json);
  if (installed) return oc_installed_mode(json);
  if (dry_run) return oc_dry_run_mode(json);
  return oc_install_mode(json, yes);
}

}  // namespace jiv::plugin_install
