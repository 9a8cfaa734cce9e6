#include "resume/routes/pane_relaunch.h"

#include <cstdio>
#include <filesystem>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "client/verbs/client_verbs.h"
#include "client/verbs/py_text.h"
#include "drivers/codex/codex_route.h"
#include "drivers/codex_exec/codex_argv.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/provider/codex_roots.h"
#include "home/paths/paths.h"

namespace jiv::pane_relaunch {

namespace hc = harness_capabilities;
using json_text::Json;

namespace {

constexpr const char* kForm = "interactive_resume";

std::optional<std::string> row_text(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool worker_name_ok(const std::string& w) {
  if (w.empty() || w.size() > 64) return false;
  for (unsigned char c : w)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

// A Codex row launched on a model route cannot be resumed through a bare argv:
// the route's configuration would be lost. Gives the exit code when refused.
std::optional<int> codex_route_guard(const std::string& session_id) {
  auto home = paths::AgentsHome::from_env();
  auto rows = client_verbs::load_registry_entries(home.path() / "registry.json");
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (row_text(row, "harness_session_id") != session_id) continue;
    std::string name = row_text(row, "name").value_or(session_id);
    auto identity = codex_route::row_route_identity(row_text(row, "harness"), row_text(row, "route_provider_id"),
                                                    row_text(row, "model_name"));
    if (auto* route = std::get_if<std::pair<std::string, std::string>>(&identity)) {
      std::fprintf(stderr,
                   "resume-argv: %s runs on codex route %s; resume it with `jiv agents resume %s`, which restores the "
                   "route\n",
                   name.c_str(), route->first.c_str(), name.c_str());
      return 3;
    }
    if (auto* detail = std::get_if<std::string>(&identity)) {
      std::fprintf(stderr,
                   "resume-argv: %s was launched on a codex route and it cannot be carried through this door (%s); "
                   "resume it with `jiv agents resume %s`, which restores the route\n",
                   name.c_str(), detail->c_str(), name.c_str());
      return 3;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> build_resume_argv_tokens_split(const std::string& harness,
                                                                       const std::string& session_id,
                                                                       const std::optional<std::string>& cwd,
                                                                       bool with_cd) {
  auto rendered = hc::render_session_argv_raw(harness, kForm, session_id);
  if (!rendered) return std::nullopt;
  std::vector<std::string> words = std::move(*rendered);
  if (harness != "codex" || words.empty()) return words;
  if (cwd && !cwd->empty()) {
    size_t at = 1;
    bool remote = false;
    for (const auto& w : words) remote = remote || w == "--remote";
    if (!remote) {
      auto roots = provider::codex_writable_config_args(*cwd);
      words.insert(words.begin() + 1, roots.begin(), roots.end());
      at += roots.size();
    }
    if (with_cd) {
      at = std::min(at, words.size());
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), {"--cd", *cwd});
    }
  }
  auto trust = codex_ask::hook_trust_flag();
  words.insert(words.begin() + 1, trust.begin(), trust.end());
  return words;
}

std::optional<std::vector<std::string>> build_resume_argv(const std::string& harness, const std::string& session_id,
                                                          const std::optional<std::string>& cwd) {
  bool dir = cwd && !cwd->empty();
  auto words = build_resume_argv_tokens_split(harness, session_id, dir ? cwd : std::nullopt, dir);
  if (!words) return std::nullopt;
  auto composed = hc::compose_pre_exec(harness, kForm, std::move(*words));
  if (!composed) return std::nullopt;
  return std::move(*composed);
}

std::vector<std::string> mux_pane_run_argv(const std::string& server, const std::string& cwd,
                                           const std::vector<std::string>& command,
                                           const std::vector<std::string>& env_assignments,
                                           const std::optional<std::string>& worker) {
  std::vector<std::string> out{"mux", "pane", "run", "--server", server, "--cwd", cwd};
  if (worker && worker_name_ok(*worker)) {
    out.push_back("--worker");
    out.push_back(*worker);
  }
  out.push_back("--");
  if (!env_assignments.empty()) {
    out.push_back("env");
    out.insert(out.end(), env_assignments.begin(), env_assignments.end());
  }
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

std::variant<std::vector<std::string>, std::string> mesh_identity_assignments(const std::string& name,
                                                                              const std::string& harness,
                                                                              const std::optional<std::string>& node) {
  std::vector<std::pair<std::string, std::string>> pairs{{"JIV_AGENT_SELF", name}};
  if (!harness.empty()) pairs.emplace_back("JIV_AGENT_HARNESS", harness);
  if (node && !node->empty()) pairs.emplace_back("JIV_NODE", *node);
  for (const auto& [key, value] : pairs)
    if (value.empty() || value.find('=') != std::string::npos || value.find('\n') != std::string::npos)
      return "row identity token " + key + "=" + text::debug_quoted(value) + " cannot ride an env(1) assignment";
  return env_prefixed(pairs);
}

std::vector<std::string> env_prefixed(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [k, v] : pairs) out.push_back(k + "=" + v);
  return out;
}

std::string print_relaunch_command(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += client_verbs::shlex_quote(w);
  }
  return out;
}

int run_resume_argv(std::span<const std::string> words) {
  bool json = false, with_cd = false;
  std::optional<std::string> cwd;
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w == "--json" || w == "-J") {
      json = true;
    } else if (w == "--cd") {
      with_cd = true;
    } else if (w == "--cwd") {
      if (i + 1 >= words.size()) {
        std::fprintf(stderr, "resume-argv: --cwd needs a path\n");
        return 2;
      }
      cwd = words[++i];
    } else if (!w.empty() && w[0] == '-') {
      std::fprintf(stderr, "resume-argv: unknown flag %s\n", w.c_str());
      return 2;
    } else {
      positional.push_back(w);
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "usage: jiv-agents resume-argv <harness> <session-id> [--cwd <path>] [--cd] [--json|-J]\n");
    return 2;
  }
  const std::string& harness = positional[0];
  const std::string& session_id = positional[1];
  if (harness == "codex")
    if (auto code = codex_route_guard(session_id)) return *code;
  std::optional<std::vector<std::string>> argv;
  if (auto split = build_resume_argv_tokens_split(harness, session_id, cwd, with_cd)) {
    if (auto composed = hc::compose_pre_exec(harness, kForm, std::move(*split))) argv = std::move(*composed);
  }
  if (!argv) {
    std::fprintf(stderr, "resume-argv: harness %s declares no renderable resume form\n", harness.c_str());
    return 1;
  }
  std::string out;
  if (json) {
    Json doc = Json::object();
    doc["argv"] = *argv;
    out = doc.dump();
  } else {
    out = print_relaunch_command(*argv);
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace jiv::pane_relaunch
