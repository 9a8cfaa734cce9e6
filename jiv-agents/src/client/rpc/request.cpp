#include "client/rpc/request.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string_view>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "client/rpc/cli_args.h"
#include "config/agents_config/agents_config.h"
#include "drivers/claude/launch_text.h"
#include "harness/provider/provider.h"
#include "registry/self/spawn_stamp.h"
#include "spawn/dispatch/placement.h"
#include "spawn/dispatch/spawn_axes.h"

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

// The tables are constant data, so a program that never parses a request (a
// hook) builds nothing for them at start. A flag has up to three spellings.
using Spellings = std::array<std::string_view, 3>;

struct TextFlag {
  Spellings flags;
  std::string_view key;
  std::string_view label;
};

constexpr TextFlag kTextFlags[] = {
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
  Spellings flags;
  std::string_view key;
};

constexpr Switch kSwitches[] = {
    {{"--all", "-A"}, "all"},
    {{"--force", "-F"}, "force"},
    {{"--yolo", "-Y"}, "yolo"},
    {{"--here", "--in-place"}, "here"},
    {{"--no-wait"}, "no_wait"},
    {{"--fresh"}, "fresh"},
    {{"--audit-worktree-touched"}, "audit_worktree_touched"},
};

struct NumberFlag {
  Spellings flags;
  std::string_view key;
  std::string_view label;
  uint64_t max;
  std::string_view refusal;
};

constexpr NumberFlag kNumberFlags[] = {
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
  auto v = text::parse_decimal<uint64_t>(s);
  if (!v || *v > max) return std::nullopt;
  return v;
}

std::string provider_refusal(const std::string& verb, const std::string& raw) {
  std::string v(text::trim(raw));
  if (verb != "spawn")
    return "--provider/-P was split at the axis rename: the CLI binary is --harness/-H; a model vendor is only "
           "routable at spawn (`jiv agents spawn --provider " +
           v + " --model <m>`).";
  if (provider::is_known_provider(v)) return v + " is a harness, not a provider; use --harness " + v;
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

// Appends to params.harness_args (created as a list when absent; left alone when it is not a list).
void append_harness_args(Json& params, const std::vector<std::string>& args) {
  if (!params.contains("harness_args")) params["harness_args"] = Json::array();
  if (params["harness_args"].is_array())
    for (const auto& a : args) params["harness_args"].push_back(a);
}

auto refuse(std::string text) { return Err(Refusal{std::move(text)}); }

// What the scan of a verb's words leaves: the flags already in params, and the
// rest for the verb's own shape.
struct ScannedWords {
  Json params = Json::object();
  std::vector<std::string> positionals;
  std::optional<size_t> dash_point;  ///< positionals before a bare "--"; spawn hands the rest to the harness
  std::optional<std::string> harness, provider;
  std::optional<std::vector<std::string>> argv;  ///< the words after "--argv"
  bool dry_run = false, allow_new_id = false;    ///< resume's conversion flags, read by its shape
};

// The spawn axes are read, and removed, before the rest of the spawn grammar sees the words.
Result<std::optional<cli_args::SpawnAxes>, Refusal> take_spawn_axes(const std::string& verb,
                                                                    std::vector<std::string>& words) {
  if (verb != "spawn") return std::optional<cli_args::SpawnAxes>();
  JIV_ASSIGN_OR_RETURN(cli_args::SpawnAxes axes, cli_args::SpawnAxes::scan(words));
  words = cli_args::SpawnAxes::strip_axes(words, axes.fence);
  return std::optional<cli_args::SpawnAxes>(std::move(axes));
}

// Reads the words left to right: the table flags and the verb-independent flags
// go into params; the first wrong word is refused.
class WordScan {
 public:
  WordScan(const std::string& verb, const std::vector<std::string>& words) : verb_(verb), words_(words) {}

  Result<ScannedWords, Refusal> run() {
    for (i_ = 0; i_ < words_.size(); ++i_) {
      const std::string& w = words_[i_];
      if (after_dash_) {
        out_.positionals.push_back(w);
        continue;
      }
      JIV_ASSIGN_OR_RETURN(const bool taken, table_flag(w));
      if (taken) continue;
      JIV_ASSIGN_OR_RETURN(const bool argv_started, other_word(w));
      if (argv_started) break;
    }
    return std::move(out_);
  }

 private:
  // The word after the flag at the cursor, which moves past it.
  Result<std::string, Refusal> value_for(const std::string& label) {
    if (i_ + 1 >= words_.size()) return refuse(label + " needs a value");
    return words_[++i_];
  }

  // A flag of the text, switch or number tables; false when `w` is none of them.
  Result<bool, Refusal> table_flag(const std::string& w) {
    // Unused spellings are empty, and a word is never empty here.
    auto names = [&w](const Spellings& flags) {
      return !w.empty() && std::find(flags.begin(), flags.end(), w) != flags.end();
    };
    for (const auto& t : kTextFlags) {
      if (!names(t.flags)) continue;
      JIV_ASSIGN_OR_RETURN(std::string v, value_for(std::string(t.label)));
      // --from is the resume id for every verb but spawn.
      std::string key(t.key == "from" && verb_ != "spawn" ? std::string_view("resume_id") : t.key);
      set(out_.params, key, v);
      return true;
    }
    for (const auto& sw : kSwitches) {
      if (!names(sw.flags)) continue;
      set(out_.params, std::string(sw.key), true);
      return true;
    }
    for (const auto& n : kNumberFlags) {
      if (!names(n.flags)) continue;
      JIV_ASSIGN_OR_RETURN(std::string v, value_for(std::string(n.label)));
      auto num = parse_number(v, n.max);
      if (!num) return refuse(std::string(n.refusal));
      set(out_.params, std::string(n.key), *num);
      return true;
    }
    return false;
  }

  // Every other word: the flags with their own rules, "--", "--argv" and the
  // positionals. True when "--argv" took the rest of the words.
  Result<bool, Refusal> other_word(const std::string& w) {
    if (w == "--json" || w == "-J") {
      if (verb_ == "spawn") set(out_.params, "json_out", true);
    } else if (w == "--cross-project") {
      if (verb_ != "rm" && verb_ != "stop") return refuse("unknown flag: " + w);
      set(out_.params, "cross_project", true);
    } else if (w == "--harness-arg") {
      JIV_ASSIGN_OR_RETURN(std::string v, value_for("--harness-arg"));
      append_harness_args(out_.params, {v});
    } else if (w == "--substrate") {
      JIV_ASSIGN_OR_RETURN(std::string v, value_for("--substrate"));
      if (auto r = substrate_refusal(v)) return refuse(*r);
      set(out_.params, "substrate", v);
    } else if (w == "--headless" || w == "--once" || w == "-o" || (w == "-p" && verb_ == "spawn")) {
      // A one-shot short never overrides a substrate named explicitly.
      if (!out_.params.contains("substrate")) set(out_.params, "substrate", "headless");
    } else if (w == "-p") {
      return refuse(
          "-p is not valid here; the one-shot short (--headless) is spawn-only, and the CLI binary is --harness/-H. "
          "(--provider/-P was split at the axis rename.)");
    } else if (w == "--defaults-applied") {
      set(out_.params, "defaults_applied", "unenforced");
    } else if (w.rfind("--defaults-applied=", 0) == 0) {
      std::string v = w.substr(std::string("--defaults-applied=").size());
      if (v != "enforced" && v != "unenforced") return refuse("--defaults-applied takes 'enforced' or 'unenforced'");
      set(out_.params, "defaults_applied", v);
    } else if (w == "--harness" || w == "-H") {
      JIV_ASSIGN_OR_RETURN(out_.harness, value_for("--harness"));
    } else if (w == "--provider" || w == "-P") {
      JIV_ASSIGN_OR_RETURN(out_.provider, value_for("--provider"));
    } else if (w == "--role-level" || w == "--role-scope") {
      auto next = words_.begin() + static_cast<std::ptrdiff_t>(i_) + 1;
      if (auto error = spawn_axes::insert_role_flag(w, next, words_.end(), out_.params)) return refuse(*error);
      i_ = static_cast<size_t>(next - words_.begin()) - 1;
    } else if (w == "--argv") {
      std::vector<std::string> rest(words_.begin() + static_cast<std::ptrdiff_t>(i_) + 1, words_.end());
      if (!rest.empty() && rest.front() == "--") rest.erase(rest.begin());
      out_.argv = std::move(rest);
      return true;
    } else if (w == "--verbose" || w == "--discovered" || w == "--no-discovered") {
      // accepted; output switches only
    } else if (w == "--dry-run" || w == "--allow-new-id") {
      if (verb_ != "resume") return refuse("unknown flag: " + w);
      (w == "--dry-run" ? out_.dry_run : out_.allow_new_id) = true;
    } else if (w == "--") {
      after_dash_ = true;
      out_.dash_point = out_.positionals.size();
    } else if (w.rfind("--", 0) == 0) {
      return refuse("unknown flag: " + w);
    } else {
      out_.positionals.push_back(w);
    }
    return false;
  }

  const std::string& verb_;
  const std::vector<std::string>& words_;
  size_t i_ = 0;
  bool after_dash_ = false;
  ScannedWords out_;
};

// The harness and provider words and the spawn axes, into params. A provider
// word is refused here: vendor routing is the front end's, not this client's.
Result<void, Refusal> apply_axes(const std::string& verb, const std::optional<cli_args::SpawnAxes>& axes,
                                 ScannedWords& s) {
  if (s.provider) return refuse(provider_refusal(verb, *s.provider));
  if (axes) {
    if (axes->provider) return refuse(provider_refusal("spawn", *axes->provider));
    // On the wire the harness is still called "provider".
    if (axes->harness) set(s.params, "provider", *axes->harness);
    if (axes->model) set(s.params, "model", *axes->model);
    if (axes->effort) set(s.params, "effort", *axes->effort);
    if (axes->account) set(s.params, "account", *axes->account);
    if (axes->substrate) {
      if (auto r = substrate_refusal(*axes->substrate)) return refuse(*r);
      set(s.params, "substrate", *axes->substrate);
    }
  } else if (s.harness) {
    set(s.params, "provider", *s.harness);
  }
  if (s.argv) {
    Json a = Json::array();
    for (auto& w : *s.argv) a.push_back(w);
    set(s.params, "argv", a);
  }
  return {};
}

// The positionals from `from` on, joined by spaces.
std::string joined_from(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
  return out;
}

// spawn: the name (unless --name gave it), the harness arguments after "--", and the message.
void shape_spawn(ScannedWords& s, size_t consumed) {
  if (s.dash_point && *s.dash_point > consumed) {
    std::vector<std::string> extra(s.positionals.begin() + static_cast<std::ptrdiff_t>(*s.dash_point),
                                   s.positionals.end());
    s.positionals.resize(*s.dash_point);
    append_harness_args(s.params, extra);
  }
  if (!s.params.contains("message") && s.positionals.size() > consumed)
    set(s.params, "message", joined_from(s.positionals, consumed));
}

// A pane spawn (the default substrate's word or none) of a known harness gets the
// interactive host mode, and a Claude one its session id, before it is sent.
Result<void, Refusal> apply_spawn_interactive_defaults(Json& params) {
  const Json* substrate = params.contains("substrate") ? &params["substrate"] : nullptr;
  if (substrate && !(substrate->is_string() && substrate->get<std::string>() == "pane")) return {};
  if (!params.contains("provider") || !params["provider"].is_string() ||
      !provider::is_known_provider(params["provider"].get<std::string>()))
    return {};
  if (auto error = spawn_placement::apply_interactive_defaults(params)) return refuse(*error);
  return {};
}

// The method of the verb, with the positionals placed into params as the verb reads them.
Result<std::string, Refusal> shape_for_verb(const std::string& verb, ScannedWords& s) {
  Json& params = s.params;
  const auto& pos = s.positionals;
  if (verb == "rm" || verb == "stop" || verb == "ask") {
    if (pos.empty()) return refuse(verb + " needs a <name>");
    set(params, "name", pos[0]);
    if (verb == "ask" && !params.contains("message") && pos.size() > 1) set(params, "message", joined_from(pos, 1));
    return "agent." + verb;
  }
  if (verb == "list" || verb == "reconcile") return "agent." + verb;
  if (verb == "rename") {
    // The --name value is the new label; the first positional names the row.
    if (!params.contains("name")) return refuse("rename needs --name <new-label>");
    if (pos.empty()) return refuse("rename needs a <name> to rename");
    Json new_name = params["name"];
    params.erase("name");
    set(params, "name", pos[0]);
    set(params, "new_name", new_name);
    return std::string("agent.rename");
  }
  if (verb == "resume") {
    // Only a thread conversion reaches the daemon; a re-entry never comes here.
    const bool thread = params.contains("substrate") && params["substrate"] == "thread";
    if (pos.size() != 1) return refuse("resume --substrate thread takes one NAME, plus --dry-run and --allow-new-id");
    if (!thread)
      return refuse(
          "resume reached the convert door without --substrate thread; this is a re-entry, not a lifecycle "
          "conversion");
    set(params, "name", pos[0]);
    set(params, "dry_run", s.dry_run);
    set(params, "allow_new_id", s.allow_new_id);
    return std::string("agent.convert");
  }
  if (verb == "spawn") {
    // The calling agent is the new agent's parent, as far as its environment tells.
    auto edge = claims::ambient_parent_edge();
    if (edge.session_id) set(params, "spawned_by_session", *edge.session_id);
    if (edge.harness) set(params, "spawned_by_harness", *edge.harness);
    if (edge.cwd) set(params, "spawned_by_cwd", *edge.cwd);
    size_t consumed = 0;
    if (!params.contains("name")) {
      if (pos.empty()) return refuse("spawn needs a <name> or --name");
      set(params, "name", pos[0]);
      consumed = 1;
    }
    shape_spawn(s, consumed);
    JIV_TRY(apply_spawn_interactive_defaults(params));
    if (auto tier = spawn_context::refuse_inherited_tier_remap(params)) return refuse(*tier);
    if (auto stamped = spawn_context::stamp_spawn_lineage(params); !stamped) return refuse(stamped.error().text);
    return std::string("agent.spawn");
  }
  return refuse("unknown verb: " + verb + " (expected " + kExpectedVerbs + ")");
}

}  // namespace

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

bool is_client_verb(std::string_view verb) {
  // The words shape_for_verb turns into methods.
  static constexpr std::string_view kShaped[] = {"ask", "list", "reconcile", "rename", "resume", "rm", "spawn", "stop"};
  return std::find(std::begin(kShaped), std::end(kShaped), verb) != std::end(kShaped);
}

Result<ClientRequest, Refusal> build_request(const std::string& verb, std::span<const std::string> input) {
  std::vector<std::string> words = split_joined_flags(input);
  JIV_ASSIGN_OR_RETURN(const std::optional<cli_args::SpawnAxes> axes, take_spawn_axes(verb, words));
  JIV_ASSIGN_OR_RETURN(ScannedWords scanned, WordScan(verb, words).run());
  JIV_TRY(apply_axes(verb, axes, scanned));
  JIV_ASSIGN_OR_RETURN(std::string method, shape_for_verb(verb, scanned));
  return ClientRequest{std::move(method), std::move(scanned.params)};
}

void ensure_request_cwd(const std::string& method, Json& params, const std::filesystem::path& cwd) {
  if (method != "agent.ask" && method != "agent.spawn") return;
  if (!params.is_object() || params.contains("cwd")) return;
  params["cwd"] = text::utf8_lossy(cwd.string());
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
  using claude_ask::py_repr;
  const Json* provider = nullptr;
  if (params.is_object())
    if (auto it = params.find("provider"); it != params.end()) provider = &*it;
  if (provider && provider->is_string() && !provider::is_known_provider(provider->get<std::string>())) {
    std::fprintf(stderr, "unknown provider %s; supported: %s\n", py_repr(provider->get<std::string>()).c_str(),
                 provider::known_providers_csv().c_str());
  } else {
    std::fprintf(stderr, "provider is required for new agent %s; pass --provider one of: %s\n", py_repr(name).c_str(),
                 provider::known_providers_csv().c_str());
  }
  return 2;
}

}  // namespace jiv::request
