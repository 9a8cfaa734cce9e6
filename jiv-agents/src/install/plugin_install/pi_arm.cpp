// The pi arm of `plugin-install` and the loop install probe.
#include <unistd.h>

#include <cstdio>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/pi/pi.h"
#include "harness/provider/provider.h"
#include "home/paths/paths.h"
#include "install/opencode_install/opencode_install.h"
#include "install/plugin_install/child_run.h"
#include "install/plugin_install/grok.h"
#include "install/plugin_install/harness_arms.h"
#include "install/plugin_install/stage.h"
#include "install/plugin_install/zcode.h"
#include "os/env/env.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

using json_text::Json;

void pi_err(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

fs::path pi_extension_file() { return pi::pi_agent_dir() / "extensions" / "jivane.ts"; }

std::string pi_agent_dir_source() {
  auto v = env::var("PI_CODING_AGENT_DIR");
  return v && text::valid_utf8(*v) && !text::trim(*v, text::Blanks::Unicode).empty() ? "env" : "default";
}

std::string pi_skills_text() {
  auto root = provider::plugin_root();
  if (!root) return "unresolved: no plugin-root pointer";
  std::error_code ec;
  if (fs::is_directory(*root / "skills", ec)) return paths::display_lossy(*root) + "/skills";
  return "unresolved: " + paths::display_lossy(*root) + " names no skills dir";
}

bool pi_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool pi_same_bytes(const fs::path& a, const fs::path& b) {
  auto eq = files_byte_equal(a, b);
  return eq && *eq;
}

std::string probe_string_member(const Json& j, const char* key, const std::string& fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool probe_true_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

LoopInstall probe_problem(std::string text) { return {LoopInstall::Kind::Problem, std::move(text)}; }

LoopInstall probe_zcode() {
  auto config = zcode_config_path();
  if (!config) return probe_problem(config.error());
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  auto top = repo_root(cwd);
  if (!top) return probe_problem(top.error());
  auto built = build_stage(*top, state_root() / "plugin-stage");
  if (!built) return probe_problem(built.error());
  const std::string shown = paths::display_lossy(*config);
  std::FILE* f = std::fopen(config->c_str(), "rb");
  if (!f) {
    if (errno == ENOENT) return probe_problem("zcode config " + shown + " is absent; run jiv config plugin install zcode");
    return probe_problem("cannot read " + shown + ": " + std::error_code(errno, std::generic_category()).message());
  }
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  std::string parse_error;
  auto doc = json_text::parse(text, &parse_error);
  if (!doc) return probe_problem(shown + " does not parse: " + parse_error);
  const std::string live = paths::display_lossy(built->live);
  if (doc->is_object()) {
    auto plugins = doc->find("plugins");
    if (plugins != doc->end() && plugins->is_object()) {
      auto dirs = plugins->find("dirs");
      if (dirs != plugins->end() && dirs->is_array())
        for (const auto& d : *dirs)
          if (d.is_string() && d.get<std::string>() == live) return {LoopInstall::Kind::Current, ""};
    }
  }
  return probe_problem("zcode config " + shown + " does not list the current stage dir; run jiv config plugin install zcode");
}

LoopInstall probe_opencode() {
  const Json s = opencode_install::installed_status();
  const std::string status = probe_string_member(s, "status", "");
  if (status == "installed") return {LoopInstall::Kind::Current, ""};
  std::string reason;
  if (probe_true_member(s, "binary_missing"))
    reason = "the opencode binary was not found; set JIV_OPENCODE_BIN or install it at ~/.opencode/bin/opencode";
  else if (status == "absent")
    reason = "no jivane extension is installed";
  else if (status == "partial")
    reason = "installed extension files are missing";
  else if (probe_true_member(s, "contract_changed"))
    reason = "the opencode contract changed since install";
  else
    reason = "the installed extension differs from source";
  return probe_problem("opencode install status reads " + status + ": " + reason + "; installed " +
                 probe_string_member(s, "version", "unknown") + " vs source " + probe_string_member(s, "source_version", "unknown"));
}

}  // namespace

void print_pi_receipt(bool installed, const fs::path& dest, const std::string& source_label, const std::string& skills,
                      bool json) {
  const std::string status = installed ? "installed" : "absent";
  const std::string shown = paths::display_lossy(dest);
  std::string line;
  if (json) {
    Json j = Json::object();
    j["installed"] = installed;
    j["cli"] = "pi";
    j["label"] = "pi";
    j["status"] = status;
    j["note"] = "extension -> " + shown + " (agent dir from " + source_label + ", skills: " + skills + ")";
    j["dest"] = shown;
    j["agent_dir_source"] = source_label;
    j["skills"] = skills;
    line = json_text::compact_dumps(j, false);
  } else {
    line = "pi extension " + status + ": " + shown + " (agent dir from " + source_label + ", skills: " + skills + ")";
  }
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int run_pi_arm(bool status, bool json, const std::optional<std::string>& extension_src) {
  const fs::path dest = pi_extension_file();
  if (status) {
    bool installed = pi_regular(dest);
    if (installed && extension_src) installed = pi_same_bytes(fs::path(*extension_src), dest);
    print_pi_receipt(installed, dest, pi_agent_dir_source(), pi_skills_text(), json);
    return 0;
  }
  if (!extension_src) {
    pi_err("plugin install pi: --extension-src <path> is required (or pass --status)");
    return 2;
  }
  const fs::path src(*extension_src);
  if (!pi_regular(src)) {
    pi_err("plugin install pi: extension source " + *extension_src + " is not a file");
    return 1;
  }
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path("/");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    pi_err("plugin install pi: cannot create " + paths::display_lossy(dir) + ": " + ec.message());
    return 1;
  }
  const fs::path tmp = dir / (".jivane.ts." + std::to_string(::getpid()) + ".tmp");
  fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    pi_err("plugin install pi: cannot stage the copy: " + ec.message());
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return 1;
  }
  fs::rename(tmp, dest, ec);
  if (ec) {
    pi_err("plugin install pi: cannot finalize " + paths::display_lossy(dest) + ": " + ec.message());
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return 1;
  }
  print_pi_receipt(true, dest, pi_agent_dir_source(), pi_skills_text(), json);
  return 0;
}

LoopInstall loop_install_probe(const std::string& harness, const std::optional<fs::path>& extension_src) {
  if (harness == "pi") {
    const fs::path ext = pi_extension_file();
    if (pi_regular(ext) && (!extension_src || pi_same_bytes(ext, *extension_src))) return {LoopInstall::Kind::Current, ""};
    return probe_problem("pi extension " + paths::display_lossy(ext) + " is absent or stale");
  }
  if (harness == "grok") {
    const std::string receipt = grok_status_receipt();
    if (receipt.size() >= 9 && receipt.starts_with("reachable")) return {LoopInstall::Kind::Current, ""};
    return probe_problem(receipt);
  }
  if (harness == "zcode") return probe_zcode();
  if (harness == "opencode") return probe_opencode();
  return {};
}

}  // namespace jiv::plugin_install
