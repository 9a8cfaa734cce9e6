/*
 * Works on command lines as lists of words, in both directions. One half reads an existing list:
 * it steps over a leading `env` and its options to find the program's name or the value of an
 * assignment. The other half builds the lists that attach to a session, follow an agent's output,
 * or show a notice for a row with no viewport.
 */
#include "mux/agents/argv_facts.h"

#include "mux/rows/forms.h"
#include "mux/rows/overrides.h"

namespace jiv::mux_agents::argv_facts {

namespace {

bool assignment(const std::string& word) { return word.find('=') != std::string::npos; }

}  // namespace

// Gives the index of the first word after `env`'s options, or none when the command is not `env`.
// For `env -u X A=1 claude` it is 3. The final clamp covers a trailing `-u` with no name, which
// would step past the end.
std::optional<std::size_t> env_assignments_start(const Argv& argv) {
  if (argv.empty() || argv[0] != "env") return std::nullopt;
  std::size_t i = 1;
  while (i < argv.size()) {
    const std::string& w = argv[i];
    if (w == "--") return std::min(i + 1, argv.size());
    if (w.empty() || w.front() != '-') break;
    // The unset options take the next word as the name to unset.
    i += (w == "-u" || w == "--unset") ? 2 : 1;
  }
  return std::min(i, argv.size());
}

// Skips assignments after `env`, then keeps what follows the last slash, so `env A=1
// /usr/bin/claude` gives `claude`. A path ending in a slash leaves nothing and gives none.
std::optional<std::string> cmd_from_argv(const Argv& argv) {
  std::optional<std::string> program;
  if (const auto start = env_assignments_start(argv)) {
    for (std::size_t i = *start; i < argv.size() && !program; ++i)
      if (!assignment(argv[i])) program = argv[i];
  } else if (!argv.empty()) {
    program = argv[0];
  }
  if (!program) return std::nullopt;
  std::string cmd = program->substr(program->rfind('/') == std::string::npos ? 0 : program->rfind('/') + 1);
  if (cmd.empty()) return std::nullopt;
  return cmd;
}

// The search stops at the first word without `=`, so the program's own arguments are not mistaken
// for environment settings.
std::optional<std::string> env_token_from_argv(const Argv& argv, std::string_view prefix) {
  const auto start = env_assignments_start(argv);
  if (!start) return std::nullopt;
  for (std::size_t i = *start; i < argv.size() && assignment(argv[i]); ++i) {
    if (!std::string_view(argv[i]).starts_with(prefix)) continue;
    // The first assignment of the name decides, even an empty one.
    std::string value = argv[i].substr(prefix.size());
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

Argv attach_base(std::string_view id) { return {"claude", "attach", std::string(id)}; }

// An id that fails the safety check gets no command. The environment wrapper needs a `config_dir`
// and a harness that is `claude` or unrecorded; without a `config_dir` the account is ignored.
std::optional<Argv> attach_argv_for(const std::optional<std::string>& harness, std::string_view id,
                                    const std::optional<std::string>& account,
                                    const std::optional<std::string>& config_dir) {
  if (!agents_view::safe_attach_id(id)) return std::nullopt;
  if (harness && *harness == "pi") return agents_view::pi_attach_argv(id);
  std::optional<Argv> argv;
  if (harness)
    if (const auto form = agents_view::declared_form(agents_view::FormKind::Attach, *harness)) argv = form->render(id);
  if (!argv) argv = attach_base(id);
  if (!config_dir || (harness && *harness != "claude")) return argv;
  Argv wrapped = {"env", "CLAUDE_CONFIG_DIR=" + *config_dir};
  if (account) wrapped.push_back("JIV_ACCOUNT=" + *account);
  wrapped.insert(wrapped.end(), argv->begin(), argv->end());
  return wrapped;
}

Argv peek_argv(std::string_view name) { return {"jiv", "agents", "peek", std::string(name), "--follow"}; }

Argv locate_argv(const agents_view::RegistryAgent& row) {
  const std::string harness = row.harness ? *row.harness : "(none recorded)";
  // The word after the script becomes `$0`, and the rest are printed one per line because `printf`
  // repeats its format. Row text travels as arguments, so the shell does not parse it. `exec cat`
  // then waits on input, keeping the notice on screen.
  return {"sh",
          "-c",
          "printf '%s\\n' \"$@\"; exec cat",
          "jiv-locate",
          "thread view - no live viewport exists for this row",
          "",
          "name:      " + row.name,
          "harness:   " + harness,
          "substrate: daemon-hosted (no pane; the daemon owns the session)",
          "cwd:       " + (row.cwd.empty() ? std::string("(none recorded)") : row.cwd),
          "",
          "why: the " + harness +
              " harness owns no interactive attach form and no transcript reader, so no live viewport can be opened "
              "for it here.",
          "",
          "what reaches it: jiv agents mail send " + row.name};
}

}  // namespace jiv::mux_agents::argv_facts
