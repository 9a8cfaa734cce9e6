/*
 * Turns command-line words into a re-entry plan and prints it as JSON on stdout, while its own
 * diagnostics go to stderr. A "holder" call is recognised first and handed to the session-holder
 * report; other input is parsed, resolved against the registry and serialized. Asking for a plan
 * can change the registry, because resolve_reentry records a recovered route on the row.
 */
#include "loops/reentry/reentry_verb.h"

#include <cctype>
#include <cstdio>
#include <optional>

#include "base/text/text.h"
#include "drivers/claude/claude_sessions.h"
#include "home/paths/paths.h"
#include "loops/reentry/reentry_plan.h"

namespace jiv::reentry {

namespace {

// Accepts 36 characters: five hex groups of either case joined by dashes. Each read is
// bounds-checked first, and the final test rejects trailing text.
bool uuid_shaped(const std::string& s) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= s.size() || s[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++at)
      if (at >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[at]))) return false;
  }
  return at == s.size();
}

// Compares against transition_word, so the accepted spellings cannot drift from the printed ones.
std::optional<Transition> transition_of(const std::string& word) {
  for (auto t : {Transition::Attach, Transition::Resume, Transition::Recover, Transition::Revive})
    if (transition_word(t) == word) return t;
  return std::nullopt;
}

int usage(const std::string& line) {
  std::fprintf(stderr, "reentry-plan: %s\n", line.c_str());
  return 2;
}

std::string optional_word(const std::optional<std::string>& s) {
  return s ? "Some(" + text::debug_quoted(*s) + ")" : "None";
}

}  // namespace

int run_reentry_plan(std::span<const std::string> args, const paths::AgentsHome& home) {
  if (args.size() >= 2 && args[0] == "holder") {
    std::vector<std::string> ids(args.begin() + 1, args.end());
    bool all = true;
    // One id of another shape sends the whole call to the ordinary parser, where "holder" is an
    // agent name and the next word a usage error.
    for (const auto& id : ids) all = all && uuid_shaped(id);
    if (all) return claude_sessions::run_holder_action(ids);
  }
  std::optional<std::string> name, session;
  // The default transition is resume; an option given twice keeps its last value.
  std::optional<std::string> transition_text = std::string(transition_word(Transition::Resume));
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--transition") {
      // A missing value becomes none and is refused here, which is what lets the resolve call
      // below dereference both optionals.
      transition_text = i + 1 < args.size() ? std::optional<std::string>(args[++i]) : std::nullopt;
      if (!transition_text || !transition_of(*transition_text))
        return usage("unknown --transition " + optional_word(transition_text) + "  (attach|resume|recover|revive)");
    } else if (w == "--session") {
      if (i + 1 >= args.size()) return usage("--session needs a value");
      session = args[++i];
    } else if (w.starts_with("-") || name) {
      return usage("unexpected argument " + text::debug_quoted(w));
    } else {
      name = w;
    }
  }
  if (!name) return usage("an agent name is required");
  auto plan = resolve_reentry(home.registry_json(), *name, *transition_of(*transition_text), session, std::nullopt);
  if (!plan) {
    std::fprintf(stderr, "reentry: refused: %s\n", plan.error().c_str());
    return 3;
  }
  std::string text;
  try {
    // The text is complete before anything is printed, so a failed dump leaves no partial JSON on
    // stdout.
    text = plan->to_json().dump(2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reentry-plan: could not serialize the plan: %s\n", e.what());
    return 1;
  }
  std::fprintf(stdout, "%s\n", text.c_str());
  return 0;
}

}  // namespace jiv::reentry
