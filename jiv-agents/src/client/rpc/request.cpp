#include "client/rpc/request.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "client/rpc/cli_args.h"
#include "config/agents_config/agents_config.h"
#include "journal/event_store/validate.h"

namespace jiv::request {

namespace {

// Value flags whose "--flag=value" spelling is split into two words.
const char* const kSplitFlags[] = {
    "--provider",
    "--harness",
    "--from",
    "--cwd",
    "--message",
    "--name",
    "--node",
    "--session-id",
    "--status",
    "--progress",
    "--from-name",
    "--timeout",
    "--model",
    "--mode",
    "--substrate",
    "--workspace",
    "--squad",
    "--split",
    "--portal",
    "--tab",
    "--at",
    "--permission-mode",
    "--effort",
    "--add-dir",
    "--audit-actor",
    "--audit-reason",
    "--audit-request-id",
    "--audit-reclaimed-bytes",
    "--agent",
    "--tools",
    "--deny-tools",
    "--account",
    "--harness-arg",
    "--role-level",
    "--role-scope",
};

struct TextFlag {
  std::vector<std::string> flags;
  std::string key;
  std::string label;
};

const std::vector<TextFlag> kTextFlags = {
    {{"--cwd", "-c"}, "cwd", "--cwd"},
    {{"--message"}, "message", "--message"},
    {{"--name"}, "name", "--name"},
    {{"--node"}, "node", "--node"},
    {{"--node-reason"}, "node_reason", "--node-reason"},
    {{"--session-id"}, "session_id", "--session-id"},
    {{"--status"}, "status", "--status"},
    {{"--progress"}, "progress", "--progress"},
    {{"--from"}, "from", "--from"},  // resume_id for every verb but spawn
    {{"--from-name"}, "from_name", "--from-name"},
    {{"--mode"}, "mode", "--mode"},
    {{"--model", "-m"}, "model", "-m/--model"},
    {{"--effort"}, "effort", "--effort"},
    {{"--account"}, "account", "--account"},
    {{"--workspace", "--squad", "-s"}, "squad", "-s/--workspace"},
    {{"--split", "-x"}, "split", "-x/--split"},
    {{"--tab"}, "tab", "--tab"},
    {{"--at"}, "at", "--at"},
    {{"--permission-mode"}, "permission_mode", "--permission-mode"},
    {{"--add-dir"}, "add_dir", "--add-dir"},
    {{"--agent"}, "agent", "--agent"},
    {{"--tools"}, "tools", "--tools"},
    {{"--deny-tools"}, "deny_tools", "--deny-tools"},
    {{"--audit-actor"}, "audit_actor", "--audit-actor"},
    {{"--audit-reason"}, "audit_reason", "--audit-reason"},
    {{"--audit-request-id"}, "audit_request_id", "--audit-request-id"},
};

struct Switch {
  std::vector<std::string> flags;
  std::string key;
};

const std::vector<Switch> kSwitches = {
    {{"--all", "-A"}, "all"},
    {{"--force", "-F"}, "force"},
    {{"--yolo", "-Y"}, "yolo"},
    {{"--here", "--in-place"}, "here"},
    {{"--no-wait"}, "no_wait"},
    {{"--fresh"}, "fresh"},
    {{"--audit-worktree-touched"}, "audit_worktree_touched"},
};

struct NumberFlag {
  std::vector<std::string> flags;
  std::string key;
  std::string label;
  uint64_t max;
  std::string refusal;
};

const std::vector<NumberFlag> kNumberFlags = {
    {{"--timeout", "-t"}, "timeout", "--timeout", UINT64_MAX, "--timeout needs a numeric value"},
    {{"--portal"}, "portal", "--portal", 255, "--portal takes an index 0-255"},
    {{"--audit-reclaimed-bytes"},
     "audit_reclaimed_bytes",
     "--audit-reclaimed-bytes",
     UINT64_MAX,
     "--audit-reclaimed-bytes needs a non-negative integer"},
};

const char* const kExpectedVerbs =
    "--emit-schema|active-backlog-receipt|adopt|announce|canonical-check|ask|attach|authorized-merge|bash-census|"
    "board|claim|codex-assign-project|compaction|component-verdict|provider-cap|source-pin|team-orphans|team-fold|"
    "detect|digest|distress-scan|drive|drive-authority|evals-macro|evidence-gate|finalize|fleet-incident|grid|help|"
    "host|judge|kill-check|lead-checkin|lead-escalation-text|lead-history|term-ledger|route-slot|list|logs|loop|"
    "loop-check|loops|mail-inject|manifest-eval|manifest-for-session|name-codes|name-mint|name-parse|needs|"
    "node-origin|node-route|notify-watch|orphan-reap|feed|ping|pr-heal|probe-run|honesty-sweep|prove-it-verdicts|"
    "test-run|promote|publish-review|reap|roster-reap|reconcile|reclaim|plugin-install|recover|registry-json|"
    "reentry-plan|rename|term-shape|term-state|report|review-coverage|review-summary|census|restart|resume|"
    "resume-argv|review-start|rm|scratch|session-start-bytes|spawn|spawn-gate|spawn-overlay|spawn-axes|"
    "fallback-chain|state|status|stop|subscribe|task-context-gate|task-context-payload|task-context-prepare|"
    "task-context-revalidate|task-context-show|task-context-stage|territory-rows|territory-verdict|trace|"
    "verify-evidence|version|wait";

// Sets a key keeping the position of an earlier value (ordered_json does this).
void set(Json& params, const std::string& key, Json value) { params[key] = std::move(value); }

std::optional<uint64_t> parse_number(const std::string& s, uint64_t max) {
  auto v = agents_config::parse_positive_decimal(s);
  if (!v || *v > max) return std::nullopt;
  return v;
}

bool is_known_harness(const std::string& s) {
  const auto& k = known_harnesses();
  return std::find(k.begin(), k.end(), s) != k.end();
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string provider_refusal(const std::string& verb, const std::string& raw) {
  std::string v = trim(raw);
  if (verb != "spawn")
    return "--provider/-P was split at the axis rename: the CLI binary is --harness/-H; a model vendor is only "
           "routable at spawn (`jiv agents spawn --provider " +
           v + " --model <m>`).";
  if (is_known_harness(v)) return v + " is a harness, not a provider; use --harness " + v;
  return "--provider " + v +
         " names a model vendor; routing is applied by the jiv CLI (`jiv agents spawn ... "
         "--provider " +
         v + " --model <m>`), not by jiv-agents directly";
}

std::optional<std::string> substrate_refusal(const std::string& v) {
  if (v == "pane" || v == "thread" || v == "headless") return std::nullopt;
  if (v == "bg") return "substrate 'bg' was retired; use --substrate thread";
  return "--substrate must be one of: pane, thread, headless (got " + v + ")";
}

}  // namespace

std::string lossy_utf8(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool good = len > 0 && i + len <= in.size();
    for (size_t k = 1; good && k < len; ++k) good = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (good) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

const std::vector<std::string>& known_harnesses() {
  static const std::vector<std::string> k = {"claude", "codex",        "gemini", "agy",   "opencode",
                                             "pi",     "cursor-agent", "grok",   "zcode", "jivane"};
  return k;
}

std::string known_providers_csv() {
  std::string out;
  for (const auto& h : known_harnesses()) {
    if (!out.empty()) out += ", ";
    out += h;
  }
  return out;
}

OutputSwitches output_switches(std::span<const std::string> words) {
  OutputSwitches s;
  for (const auto& w : words) {
    if (w == "--argv") break;
    if (w == "--json" || w == "-J") s.json = true;
    if (w == "--no-discovered") s.show_discovered = false;
  }
  s.stdout_is_tty = ::isatty(1) == 1;
  return s;
}

std::vector<std::string> split_joined_flags(std::span<const std::string> words) {
  std::vector<std::string> out;
  bool stopped = false;
  for (const auto& w : words) {
    if (stopped) {
      out.push_back(w);
      continue;
    }
    if (w == "--" || w == "--argv") {
      stopped = true;
      out.push_back(w);
      continue;
    }
    auto eq = w.find('=');
    if (w.rfind("--", 0) == 0 && eq != std::string::npos) {
      std::string flag = w.substr(0, eq);
      bool known =
          std::any_of(std::begin(kSplitFlags), std::end(kSplitFlags), [&](const char* f) { return flag == f; });
      if (known) {
        out.push_back(flag);
        out.push_back(w.substr(eq + 1));
        continue;
      }
    }
    out.push_back(w);
  }
  return out;
}

Result<ClientRequest, std::string> build_request(const std::string& verb, std::span<const std::string> input) {
  std::vector<std::string> words = split_joined_flags(input);
  std::optional<cli_args::SpawnAxes> axes;
  if (verb == "spawn") {
    auto scanned = cli_args::SpawnAxes::scan(words);
    if (!scanned) return Err(scanned.error());
    axes = *scanned;
    words = cli_args::SpawnAxes::strip_axes(words, axes->fence);
  }

  Json params = Json::object();
  std::vector<std::string> positionals;
  std::optional<size_t> dash_point;
  std::optional<std::string> harness, provider;
  std::optional<std::vector<std::string>> argv;
  bool after_dash = false;

  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (after_dash) {
      positionals.push_back(w);
      continue;
    }
    auto take_value = [&](const std::string& label) -> Result<std::string, std::string> {
      if (i + 1 >= words.size()) return Err(label + " needs a value");
      return words[++i];
    };
    bool handled = false;
    for (const auto& t : kTextFlags) {
      if (std::find(t.flags.begin(), t.flags.end(), w) == t.flags.end()) continue;
      auto v = take_value(t.label);
      if (!v) return Err(v.error());
      std::string key = t.key == "from" && verb != "spawn" ? "resume_id" : t.key;
      set(params, key, *v);
      handled = true;
      break;
    }
    if (handled) continue;
    for (const auto& s : kSwitches) {
      if (std::find(s.flags.begin(), s.flags.end(), w) == s.flags.end()) continue;
      set(params, s.key, true);
      handled = true;
      break;
    }
    if (handled) continue;
    for (const auto& n : kNumberFlags) {
      if (std::find(n.flags.begin(), n.flags.end(), w) == n.flags.end()) continue;
      auto v = take_value(n.label);
      if (!v) return Err(v.error());
      auto num = parse_number(*v, n.max);
      if (!num) return Err(n.refusal);
      set(params, n.key, *num);
      handled = true;
      break;
    }
    if (handled) continue;

    if (w == "--json" || w == "-J") {
      if (verb == "spawn") set(params, "json_out", true);
    } else if (w == "--cross-project") {
      if (verb != "rm" && verb != "stop") return Err("unknown flag: " + w);
      set(params, "cross_project", true);
    } else if (w == "--harness-arg") {
      auto v = take_value("--harness-arg");
      if (!v) return Err(v.error());
      if (!params.contains("harness_args")) params["harness_args"] = Json::array();
      if (params["harness_args"].is_array()) params["harness_args"].push_back(*v);
    } else if (w == "--substrate") {
      auto v = take_value("--substrate");
      if (!v) return Err(v.error());
      if (auto r = substrate_refusal(*v)) return Err(*r);
      set(params, "substrate", *v);
    } else if (w == "--headless" || w == "--once" || w == "-o" || (w == "-p" && verb == "spawn")) {
      if (!params.contains("substrate")) set(params, "substrate", "headless");
    } else if (w == "-p") {
      return Err(
          "-p is not valid here; the one-shot short (--headless) is spawn-only, and the CLI binary is --harness/-H. "
          "(--provider/-P was split at the axis rename.)");
    } else if (w == "--defaults-applied") {
      set(params, "defaults_applied", "unenforced");
    } else if (w.rfind("--defaults-applied=", 0) == 0) {
      std::string v = w.substr(std::string("--defaults-applied=").size());
      if (v != "enforced" && v != "unenforced") return Err("--defaults-applied takes 'enforced' or 'unenforced'");
      set(params, "defaults_applied", v);
    } else if (w == "--harness" || w == "-H") {
      auto v = take_value("--harness");
      if (!v) return Err(v.error());
      harness = *v;
    } else if (w == "--provider" || w == "-P") {
      auto v = take_value("--provider");
      if (!v) return Err(v.error());
      provider = *v;
    } else if (w == "--role-level" || w == "--role-scope") {
      return Err(w + " is read by the spawn composition, which is not built into this jiv-agents yet");
    } else if (w == "--argv") {
      std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      if (!rest.empty() && rest.front() == "--") rest.erase(rest.begin());
      argv = std::move(rest);
      break;
    } else if (w == "--verbose" || w == "--discovered" || w == "--no-discovered") {
      // accepted; output switches only
    } else if (w == "--dry-run" || w == "--allow-new-id") {
      if (verb != "resume") return Err("unknown flag: " + w);
    } else if (w == "--") {
      after_dash = true;
      dash_point = positionals.size();
    } else if (w.rfind("--", 0) == 0) {
      return Err("unknown flag: " + w);
    } else {
      positionals.push_back(w);
    }
  }

  if (provider) return Err(provider_refusal(verb, *provider));
  if (verb == "spawn") {
    if (axes->provider) return Err(provider_refusal("spawn", *axes->provider));
    if (axes->harness) set(params, "provider", *axes->harness);
    if (axes->model) set(params, "model", *axes->model);
    if (axes->effort) set(params, "effort", *axes->effort);
    if (axes->account) set(params, "account", *axes->account);
    if (axes->substrate) {
      if (auto r = substrate_refusal(*axes->substrate)) return Err(*r);
      set(params, "substrate", *axes->substrate);
    }
  } else if (harness) {
    set(params, "provider", *harness);
  }
  if (argv) {
    Json a = Json::array();
    for (auto& s : *argv) a.push_back(s);
    set(params, "argv", a);
  }

  ClientRequest out;
  auto name_from = [&](size_t idx) { set(params, "name", positionals[idx]); };
  if (verb == "rm") {
    if (positionals.empty()) return Err("rm needs a <name>");
    name_from(0);
    out.method = "agent.rm";
  } else if (verb == "stop") {
    if (positionals.empty()) return Err("stop needs a <name>");
    name_from(0);
    out.method = "agent.stop";
  } else if (verb == "ask") {
    if (positionals.empty()) return Err("ask needs a <name>");
    name_from(0);
    if (!params.contains("message") && positionals.size() > 1) {
      std::string msg;
      for (size_t i = 1; i < positionals.size(); ++i) msg += (i > 1 ? " " : "") + positionals[i];
      set(params, "message", msg);
    }
    out.method = "agent.ask";
  } else if (verb == "list") {
    out.method = "agent.list";
  } else if (verb == "reconcile") {
    out.method = "agent.reconcile";
  } else if (verb == "rename") {
    // The --name value is the new label; the first positional names the row.
    if (!params.contains("name")) return Err("rename needs --name <new-label>");
    if (positionals.empty()) return Err("rename needs a <name> to rename");
    Json new_name = params["name"];
    params.erase("name");
    set(params, "name", positionals[0]);
    set(params, "new_name", new_name);
    out.method = "agent.rename";
  } else if (verb == "resume") {
    return Err(
        "resume conversion is read by the resume, wake and pane lifecycle, which is not built into this "
        "jiv-agents yet");
  } else if (verb == "spawn") {
    size_t consumed = 0;
    if (!params.contains("name")) {
      if (positionals.empty()) return Err("spawn needs a <name> or --name");
      set(params, "name", positionals[0]);
      consumed = 1;
    }
    if (dash_point && *dash_point > consumed) {
      std::vector<std::string> extra(positionals.begin() + static_cast<std::ptrdiff_t>(*dash_point), positionals.end());
      positionals.resize(*dash_point);
      if (!params.contains("harness_args")) params["harness_args"] = Json::array();
      if (params["harness_args"].is_array())
        for (auto& e : extra) params["harness_args"].push_back(e);
    }
    if (!params.contains("message") && positionals.size() > consumed) {
      std::string msg;
      for (size_t i = consumed; i < positionals.size(); ++i) msg += (i > consumed ? " " : "") + positionals[i];
      set(params, "message", msg);
    }
    out.method = "agent.spawn";
  } else {
    return Err("unknown verb: " + verb + " (expected " + kExpectedVerbs + ")");
  }
  out.params = std::move(params);
  return out;
}

void ensure_request_cwd(const std::string& method, Json& params, const std::filesystem::path& cwd) {
  if (method != "agent.ask" && method != "agent.spawn") return;
  if (!params.is_object() || params.contains("cwd")) return;
  params["cwd"] = lossy_utf8(cwd.string());
}

GateFlags gate_flags_from_params(const Json& params) {
  GateFlags g;
  if (params.is_object()) {
    auto f = params.find("force");
    g.force = f != params.end() && f->is_boolean() && f->get<bool>();
    auto n = params.find("no_wait");
    g.no_wait = n != params.end() && n->is_boolean() && n->get<bool>();
  }
  return g;
}

int unresolvable_ask_exit(const Json& params, const std::string& name) {
  using event_store::validate::py_repr_str;
  const Json* provider = nullptr;
  if (params.is_object())
    if (auto it = params.find("provider"); it != params.end()) provider = &*it;
  if (provider && provider->is_string() && !is_known_harness(provider->get<std::string>())) {
    std::fprintf(stderr, "unknown provider %s; supported: %s\n", py_repr_str(provider->get<std::string>()).c_str(),
                 known_providers_csv().c_str());
  } else {
    std::fprintf(stderr, "provider is required for new agent %s; pass --provider one of: %s\n",
                 py_repr_str(name).c_str(), known_providers_csv().c_str());
  }
  return 2;
}

}  // namespace jiv::request
