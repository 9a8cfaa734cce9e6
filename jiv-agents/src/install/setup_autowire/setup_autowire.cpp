#include "install/setup_autowire/setup_autowire.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "home/reclaim/reclaim.h"
#include "install/setup_autowire/plugin_source.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::setup_autowire {

namespace {

using Kind = WireOutcome::Kind;
using Json = nlohmann::json;

constexpr std::string_view kNoRepo = "no plugin repository is configured in this build";
constexpr std::string_view kNoHome = "HOME is not set; cannot resolve the harness config dir";
constexpr std::string_view kNoAgents = "the jiv-agents binary is missing; run `jiv doctor update`";

WireOutcome out(Kind k, std::string note = {}) { return {k, std::move(note)}; }

std::optional<Json> json_of(std::string_view text) {
  auto j = Json::parse(text::trim(text), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string text_member(const Json& j, const char* key, std::string_view fallback = "") {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return std::string(fallback);
}

bool executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

bool on_path(const std::string& program) {
  const std::string path = env::var("PATH").value_or("");
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (executable_file(dir.empty() ? fs::path(program) : fs::path(dir) / program)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The snippets print what the front end knows about its own packaged files.
const char* const kCodexSnippet =
    "import json\n"
    "from jiv.setup.codex_plugin import CodexPluginError, converge, inspect_freshness\n"
    "try:\n"
    "    fresh = inspect_freshness()\n"
    "    if getattr(fresh, 'status', None) == 'fresh':\n"
    "        out = {'status': 'already-installed', 'note': ''}\n"
    "    else:\n"
    "        r = converge(channel='release')\n"
    "        if getattr(r, 'action', None) == 'no-op':\n"
    "            out = {'status': 'already-installed', 'note': ''}\n"
    "        else:\n"
    "            out = {'status': 'installed', 'note': f'{r.plugin_id} {r.version}; start a new Codex session'}\n"
    "except CodexPluginError as e:\n"
    "    out = {'status': 'failed', 'note': f'{e.stage}: {e.detail}'}\n"
    "print(json.dumps(out))\n";
const char* const kPiSnippet = "from jiv.setup.integration import _pi_extension_src\nprint(_pi_extension_src())\n";
const char* const kAgySnippet =
    "from jiv.setup.integration import _agy_adapter_path, _agy_role_adapter_path, _agy_guard_adapter_path\n"
    "for f in (_agy_adapter_path, _agy_role_adapter_path, _agy_guard_adapter_path):\n"
    "    p = f()\n"
    "    print(p if p else '-')\n";

struct Context {
  std::optional<fs::path> home;
  std::optional<std::string> agents;  ///< as text for the runner
  const Programs& programs;
  const Runner& runner;
  const PluginSource& source;
};

WireOutcome gemini(const Context& c) {
  auto listed = c.runner({"gemini", "extensions", "list"});
  if (listed && listed->find("jivane") != std::string::npos) return out(Kind::AlreadyInstalled);
  if (c.source.repo_url.empty()) return out(Kind::Failed, std::string(kNoRepo));
  auto r = c.runner({"gemini", "extensions", "install", c.source.repo_url});
  if (!r) return out(Kind::Failed, r.error());
  return out(Kind::Installed);
}

WireOutcome codex(const Context& c) {
  auto o = py_eval(c.programs.front_end, kCodexSnippet);
  if (!o) return out(Kind::Failed, "the jiv-py engine is missing or failed; run `jiv doctor update`");
  return parse_codex_receipt(*o);
}

WireOutcome opencode(const Context& c) {
  if (!c.agents) return out(Kind::Failed, std::string(kNoAgents));
  auto have = c.runner({*c.agents, "plugin-install", "--installed", "--json", "opencode"});
  if (have) {
    auto j = json_of(*have);
    if (j && j->is_object() && text_member(*j, "status") == "installed") return out(Kind::AlreadyInstalled);
  }
  auto r = c.runner({*c.agents, "plugin-install", "--json", "opencode"});
  if (!r) return out(Kind::Failed, r.error());
  return parse_opencode_receipt(*r);
}

WireOutcome pi(const Context& c) {
  if (!c.agents) return out(Kind::Failed, std::string(kNoAgents));
  auto src = py_eval(c.programs.front_end, kPiSnippet);
  if (!src) return out(Kind::Failed, "the jiv-py engine is missing; cannot locate the pi extension source");
  auto status = c.runner({*c.agents, "plugin-install", "pi", "--status", "--extension-src", *src, "--json"});
  if (status) {
    auto j = json_of(*status);
    if (j && j->is_object() && j->contains("installed") && (*j)["installed"] == true)
      return out(Kind::AlreadyInstalled);
  }
  auto r = c.runner({*c.agents, "plugin-install", "pi", "--extension-src", *src, "--json"});
  if (!r) return out(Kind::Failed, r.error() + "; run `jiv doctor update --rust`");
  auto j = json_of(*r);
  if (!j || !j->is_object()) return out(Kind::Failed, "unreadable install receipt");
  const std::string note = text_member(*j, "note");
  if (!j->contains("status") || !(*j)["status"].is_string()) return out(Kind::Failed, "unreadable install receipt");
  const std::string st = (*j)["status"].get<std::string>();
  if (st == "installed") return out(Kind::Installed, note);
  return out(Kind::Failed, st + ": " + note);
}

WireOutcome agy(const Context& c) {
  if (!c.home) return out(Kind::Failed, std::string(kNoHome));
  if (!c.agents) return out(Kind::Failed, std::string(kNoAgents));
  auto o = py_eval(c.programs.front_end, kAgySnippet);
  auto paths = o ? parse_agy_paths(*o) : std::nullopt;
  if (!paths) return out(Kind::Failed, "the jiv-py engine is missing; cannot locate the agy adapters");
  if (!paths->adapter)
    return out(Kind::NeedsManualFinish,
               "adapter ships in the plugin (not this CLI-only install); wire hooks/jivane-agy-target-stop-hook.sh "
               "into ~/.gemini/config/hooks.json by hand");
  const std::string hooks = (*c.home / ".gemini" / "config" / "hooks.json").string();
  auto status = c.runner({*c.agents, "plugin-install", "agy", "--hooks-status", "--hooks-file", hooks, "--json"});
  auto sj = status ? json_of(*status) : std::nullopt;
  if (!sj || !sj->is_object() || !sj->contains("file"))
    return out(Kind::Failed, "the jiv-agents binary does not answer --hooks-status; run `jiv doctor update --rust`");
  std::vector<std::string> cmd = {*c.agents, "plugin-install", "agy", "--hooks", "--adapter", *paths->adapter,
                                  "--hooks-file", hooks};
  if (paths->role_adapter) cmd.insert(cmd.end(), {"--promote", *paths->role_adapter});
  if (paths->guard_adapter) cmd.insert(cmd.end(), {"--guard", *paths->guard_adapter});
  cmd.push_back("--json");
  auto r = c.runner(cmd);
  if (!r) return out(Kind::Failed, r.error());
  auto j = json_of(*r);
  return out(Kind::Installed, j ? text_member(*j, "note", "Stop hook installed") : "Stop hook installed");
}

}  // namespace

PluginSource built_plugin_source() { return {JIV_PLUGIN_REPO_URL, JIV_PLUGIN_MARKETPLACE}; }

bool classify(std::span<const std::string> a) {
  return a.size() == 3 && a[0] == "config" && a[1] == "setup" && a[2] == "auto-wire";
}

WireOutcome claude_wire(const fs::path& home, const Runner& runner, const PluginSource& source) {
  const fs::path skills = home / ".claude" / "skills" / "jiv";
  struct stat st {};
  if (::stat((skills / ".claude-plugin" / "plugin.json").c_str(), &st) == 0)
    return out(Kind::AlreadyInstalled, "skills-dir");
  auto listed = runner({"claude", "plugin", "list", "--json"});
  if (listed && claude_list_has_jiv(*listed)) return out(Kind::AlreadyInstalled);
  bool plugin_ok = static_cast<bool>(runner({"claude", "plugin", "--help"}));
  // Adding a marketplace fetches what it serves; with none configured only an
  // already-added one can still install.
  if (plugin_ok && !source.marketplace.empty())
    plugin_ok = static_cast<bool>(runner({"claude", "plugin", "marketplace", "add", source.marketplace}));
  if (plugin_ok && runner({"claude", "plugin", "install", "jiv@jivane"})) return out(Kind::Installed);
  if (source.repo_url.empty()) return out(Kind::Failed, std::string(kNoRepo));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(skills, ec))) reclaim::remove_tree_in_place(skills);
  auto cloned = runner({"git", "clone", "--depth", "1", source.repo_url, skills.string()});
  if (!cloned) return out(Kind::Failed, cloned.error());
  return out(Kind::Installed, "skills-dir; no `claude plugin update`");
}

std::string outcome_line(std::string_view label, const WireOutcome& o) {
  const auto with = [&](const char* word) {
    return o.note.empty() ? fmt::format("  {}: {}", label, word) : fmt::format("  {}: {} ({})", label, word, o.note);
  };
  switch (o.kind) {
    case Kind::Installed: return with("installed");
    case Kind::AlreadyInstalled: return with("already installed");
    case Kind::NeedsManualFinish: return fmt::format("  {}: needs a manual finish - {}", label, o.note);
    case Kind::Failed: break;
  }
  return fmt::format("  {}: FAILED ({})", label, o.note);
}

std::optional<AgyPaths> parse_agy_paths(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto nl = text.find('\n');
    pieces.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (pieces.size() < 3) return std::nullopt;
  const auto path = [](std::string_view p) -> std::optional<std::string> {
    p = text::trim(p);
    if (p.empty() || p == "-") return std::nullopt;
    return std::string(p);
  };
  return AgyPaths{path(pieces[0]), path(pieces[1]), path(pieces[2])};
}

bool claude_list_has_jiv(std::string_view text) {
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return false;
  for (const auto& e : j) {
    const std::string id = text_member(e, "id");
    if (id.size() >= 4 && id.starts_with("jiv@")) return true;
  }
  return false;
}

WireOutcome parse_codex_receipt(std::string_view text) {
  auto j = json_of(text);
  if (!j) return out(Kind::Failed, "unreadable receipt from the jiv-py engine");
  const std::string note = text_member(*j, "note"), st = text_member(*j, "status");
  if (st == "already-installed") return out(Kind::AlreadyInstalled, note);
  if (st == "installed") return out(Kind::Installed, note);
  return out(Kind::Failed, note);
}

WireOutcome parse_opencode_receipt(std::string_view text) {
  auto j = json_of(text);
  if (!j) return out(Kind::Failed, "unreadable install receipt");
  std::uint64_t written = 0;
  if (j->is_object() && j->contains("written") && (*j)["written"].is_number_unsigned())
    written = (*j)["written"].get<std::uint64_t>();
  const std::string note = fmt::format("{} file(s) (jivane {}) -> {}", written, text_member(*j, "version", "?"),
                                       text_member(*j, "config_dir", "?"));
  const std::string st = text_member(*j, "status");
  return out(st == "installed" || st == "partial" ? Kind::Installed : Kind::Failed, note);
}

std::optional<std::string> py_eval(const std::optional<fs::path>& front_end, const std::string& snippet) {
  if (!front_end) return std::nullopt;
  bounded_cmd::Command cmd(front_end->string(), {"-c", snippet});
  auto r = bounded_cmd::output_with_timeout_stdin(std::move(cmd), std::numeric_limits<std::uint64_t>::max(), "");
  if (!r || !r->success()) return std::nullopt;
  return std::string(text::trim(text::utf8_lossy(r->out)));
}

Result<std::string, std::string> real_run(const std::vector<std::string>& command) {
  bounded_cmd::Command cmd(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
  auto r = bounded_cmd::output_with_timeout_stdin(std::move(cmd), std::numeric_limits<std::uint64_t>::max(), "");
  if (!r) {
    const std::string err = r.error().os_error ? std::strerror(r.error().os_error) : r.error().text;
    return Err(command.front() + ": " + err);
  }
  if (!r->success()) {
    std::string detail(text::trim(text::utf8_lossy(r->err)));
    if (detail.empty()) detail = std::string(text::trim(text::utf8_lossy(r->out)));
    std::string joined;
    for (const auto& w : command) joined += (joined.empty() ? "" : " ") + w;
    return Err(fmt::format("`{}` exited {}: {}", joined, r->exit_code().value_or(-1), detail));
  }
  return text::utf8_lossy(r->out);
}

std::string report(const Programs& programs, const Runner& runner, const PluginSource& source) {
  static constexpr std::pair<const char*, const char*> kHarnesses[] = {
      {"claude", "Claude Code"}, {"gemini", "Gemini CLI"}, {"codex", "Codex CLI"},
      {"opencode", "OpenCode"},  {"pi", "pi"},             {"agy", "Antigravity CLI"},
  };
  Context c{std::nullopt, std::nullopt, programs, runner, source};
  if (auto h = env::nonempty("HOME")) c.home = fs::path(*h);
  if (programs.agents) {
    struct stat st {};
    if (::stat(programs.agents->c_str(), &st) == 0 && S_ISREG(st.st_mode))
      c.agents = text::valid_utf8(programs.agents->string()) ? programs.agents->string() : "jiv-agents";
  }
  std::vector<std::string> lines, skipped;
  for (const auto& [program, label] : kHarnesses) {
    if (!on_path(program)) {
      skipped.push_back(label);
      continue;
    }
    const std::string_view p = program;
    WireOutcome o = p == "claude"     ? (c.home ? claude_wire(*c.home, runner, source) : out(Kind::Failed, std::string(kNoHome)))
                    : p == "gemini"   ? gemini(c)
                    : p == "codex"    ? codex(c)
                    : p == "opencode" ? opencode(c)
                    : p == "pi"       ? pi(c)
                                      : agy(c);
    lines.push_back(outcome_line(label, o));
  }
  if (lines.empty()) return "  no agent CLIs detected on PATH - nothing to wire.\n";
  std::string text = "wired the jiv plugin into your agent CLIs:\n";
  for (const auto& l : lines) text += l + "\n";
  if (!skipped.empty()) {
    std::string joined;
    for (const auto& s : skipped) joined += (joined.empty() ? "" : ", ") + s;
    text += "  skipped (not on PATH): " + joined + "\n";
  }
  return text;
}

int run(const Programs& programs) {
  const std::string text = report(programs, real_run, built_plugin_source());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::setup_autowire
