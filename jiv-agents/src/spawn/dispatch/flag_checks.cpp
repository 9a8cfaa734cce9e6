/*
 * Turns raw spawn parameters into typed flags and returns the text of the first rule they break.
 * read_flag_inputs does the parsing; check_spawn_flags then tests the provider, the mode and yolo
 * pair, the command line, the permission mode, the effort, passthrough duplicates and last the
 * support per provider. That order decides which message a caller with several mistakes sees. No
 * state is kept between calls.
 */
#include "spawn/dispatch/flag_checks.h"

#include <algorithm>

#include "drivers/claude/claude_ask.h"
#include "drivers/codex/codex_posture.h"
#include "harness/effort_surface/effort_surface.h"
#include "harness/provider/provider.h"
#include "spawn/dispatch/spawn_run.h"

namespace jiv::spawn_flags {

using json_text::Json;

namespace {

// The two readers differ on an empty string: text_of keeps it as a given value, so that an empty
// effort can be refused, while nonempty_of reads it as absent.
std::optional<std::string> text_of(const Json& params, const char* key) { return spawn_run::param_text(params, key); }
std::optional<std::string> nonempty_of(const Json& params, const char* key) {
  return spawn_run::param_nonempty(params, key);
}

// Each passthrough spelling and the parameter that carries the same value.
const std::optional<std::string>* passthrough_owner(const FlagInputs& in, const std::string& flag) {
  // The result points into the given inputs and lives only as long as they do. Null means that the
  // flag has no counterpart here, which differs from a pointer to an empty optional: a known flag
  // that was not given.
  if (flag == "--agent") return &in.agent;
  if (flag == "--tools" || flag == "--allowedTools") return &in.tools;
  if (flag == "--model") return &in.model;
  if (flag == "--effort") return &in.effort;
  if (flag == "--add-dir") return &in.add_dir;
  if (flag == "--deny-tools" || flag == "--disallowedTools") return &in.deny_tools;
  if (flag == "--permission-mode") return &in.permission_mode;
  return nullptr;
}

std::string unsupported(const char* flag, const std::string& provider) {
  return std::string(flag) + " is not supported for harness " + claude_ask::py_repr(provider) +
         "; drop it or use a harness that maps it\n";
}

// Needs permission_mode to be set, since it is dereferenced below; check_spawn_flags calls this
// only then.
std::optional<std::string> permission_check(const FlagInputs& in) {
  const std::string& p = in.provider;
  if (p == "claude") return std::nullopt;
  // Codex is looked up on each substrate, other harnesses only for a headless run, so gemini on
  // "bg" is refused without a lookup. A failed lookup and a plain no both fall through to the
  // refusal.
  if (p == "codex" || in.substrate == "headless") {
    auto mappable = codex_posture::permission_mappable(p, *in.permission_mode, in.substrate);
    if (mappable && *mappable) return std::nullopt;
  }
  std::string remedy = p == "codex"    ? "drop --permission-mode and pass -Y/--yolo"
                       : p == "jivane" ? "pass a mode its capability row lists in permission_modes"
                                       : "use --substrate pane";
  return "--permission-mode is not supported for harness " + claude_ask::py_repr(p) +
         " on --substrate thread/headless (its one-shot lane hardcodes its own bypass form); " + remedy + "\n";
}

std::optional<std::string> support_check(const FlagInputs& in) {
  const std::string& p = in.provider;
  if (in.model && p == "zcode") return unsupported("--model", p);
  if (in.add_dir && p != "claude" && p != "codex" && p != "agy") return unsupported("--add-dir", p);
  if (in.agent && p == "codex") {
    // The prefix is cut because the text names a role file: "jiv:reviewer" gives
    // .codex/agents/reviewer.toml, and a plain "reviewer" gives the same.
    std::string agent = in.agent->rfind("jiv:", 0) == 0 ? in.agent->substr(4) : *in.agent;
    return "--agent is not supported for harness 'codex': codex has no main-thread agent flag. Its native form is "
           "the agent role .codex/agents/" +
           agent + ".toml: seed the session to call spawn_agent with agent_type " + agent + ", or pass -H claude.\n";
  }
  // Must stay below the codex branch, or this general text would hide the advice given there.
  if (in.agent && p != "claude") return unsupported("--agent", p);
  if (in.tools && p != "claude") return unsupported("--tools", p);
  if (in.deny_tools && p != "claude") return unsupported("--deny-tools", p);
  return std::nullopt;
}

}  // namespace

FlagInputs read_flag_inputs(const Json& params, std::string provider, std::string substrate) {
  FlagInputs in;
  in.provider = std::move(provider);
  in.substrate = std::move(substrate);
  in.permission_mode = text_of(params, "permission_mode");
  in.effort = text_of(params, "effort");
  in.model = text_of(params, "model");
  if (params.is_object()) {
    auto yolo = params.find("yolo");
    // Only a JSON true counts. The string "true" leaves yolo off, and the type test keeps
    // get<bool>() away from values of another type.
    in.yolo = yolo != params.end() && yolo->is_boolean() && yolo->get<bool>();
    auto args = params.find("harness_args");
    // A value that is not an array leaves the default empty array, so the later loop has nothing
    // to walk.
    if (args != params.end() && args->is_array()) in.harness_args = *args;
    auto argv = params.find("argv");
    in.command_line = argv != params.end() && argv->is_array() && !argv->empty();
  }
  in.add_dir = nonempty_of(params, "add_dir");
  in.agent = nonempty_of(params, "agent");
  in.tools = nonempty_of(params, "tools");
  in.deny_tools = nonempty_of(params, "deny_tools");
  return in;
}

std::optional<std::string> check_spawn_flags(const FlagInputs& in) {
  if (!provider::is_known_provider(in.provider))
    return "unknown provider " + claude_ask::py_repr(in.provider) + "; supported: " + provider::known_providers_csv() +
           "\n";
  // Tested before the mode itself, so the pair is refused even for claude, which permission_check
  // would let through.
  if (in.permission_mode && in.yolo)
    return std::string("--permission-mode and --yolo are mutually exclusive; pass one\n");
  // Only a pane runs the command line after --argv; a thread or one-shot turn
  // would drop it and start with a prompt the caller never wrote.
  if (in.command_line && (in.substrate == "bg" || in.substrate == "headless"))
    return "--argv gives the command line a pane runs; a " + std::string(in.substrate == "bg" ? "thread" : "headless") +
           " spawn runs none: give its prompt after the name or with --message\n";
  if (in.permission_mode)
    if (auto r = permission_check(in)) return r;
  if (in.effort) {
    // Refused before the provider is consulted, so zcode with an empty effort gets this text and
    // not one about its own effort support.
    if (in.effort->empty()) return std::string("--effort must be non-empty\n");
    // Only a refusal matters here; another kind of answer passes and its content is dropped.
    auto answer = effort_surface::effort_tokens(in.provider, *in.effort);
    if (const auto* refusal = std::get_if<effort_surface::Refusal>(&answer)) return refusal->text + "\n";
  }
  for (const auto& element : in.harness_args) {
    if (!element.is_string()) continue;
    const std::string& arg = element.get_ref<const std::string&>();
    // Elements without a leading dash are taken as values of an earlier flag, so "Bash" after
    // "--allowedTools" and a bare "model=x" are skipped.
    if (arg.empty() || arg[0] != '-') continue;
    // "-model", "--model" and "--model=x" all name the flag "--model".
    std::string_view body(arg);
    // An argument of dashes alone finds no other character; the clamp to the size then leaves an
    // empty body instead of cutting past the end, and the resulting "--" has no owner. For
    // "--model=x" two dashes go, the cut at '=' leaves "model", and the flag is "--model".
    body.remove_prefix(std::min(body.find_first_not_of('-'), body.size()));
    std::string flag = "--" + std::string(body.substr(0, body.find('=')));
    const auto* owner = passthrough_owner(in, flag);
    // An empty value is no second source.
    if (owner && *owner && !(*owner)->empty())
      return "refusing " + flag +
             " on both sides: jiv emitted it from its own flag and the passthrough carries it too. Two sources for "
             "one value is the defect, not the collision. Drop one.\n";
  }
  // Comes last, so a flag that is both duplicated and unsupported is reported as duplicated.
  return support_check(in);
}

}  // namespace jiv::spawn_flags
