#pragma once
// The jiv-agents process entry: fast verbs run before anything else is set up,
// every other word goes to the dispatcher. Both keep their verbs in tables of
// one line per word, built from the handler shapes below:
//
//   {"word", module::run},             // takes the rest (the words after the verb)
//   {"word", all(module::run)},        // takes the whole vector, the verb word included
//   {"word", +[]() { return f(); }},   // takes nothing
//   {"word", module::run_with_home},   // takes the rest and the AgentsHome
//   {"word", pending("what is missing")},  // refuses until its subsystem lands

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pending/pending.h"
#include "home/paths/paths.h"

namespace jiv::entry {

/// The words a handler receives.
using Words = std::span<const std::string>;

/// How a table line calls its handler.
struct Handler {
  enum class Shape { rest, all, none, rest_home, pending };
  Shape shape = Shape::pending;
  int (*words_fn)(Words) = nullptr;
  int (*none_fn)() = nullptr;
  int (*home_fn)(Words, const paths::AgentsHome&) = nullptr;
  const char* missing = nullptr;

  constexpr Handler(int (*f)(Words)) : shape(Shape::rest), words_fn(f) {}
  constexpr Handler(int (*f)()) : shape(Shape::none), none_fn(f) {}
  constexpr Handler(int (*f)(Words, const paths::AgentsHome&)) : shape(Shape::rest_home), home_fn(f) {}
  constexpr Handler(Shape s, int (*f)(Words), const char* m) : shape(s), words_fn(f), missing(m) {}

  /// Runs the handler for `args` (verb word first).
  int call(const std::vector<std::string>& args) const;
};

/// A handler that receives the whole argument vector, the verb word included.
constexpr Handler all(int (*f)(Words)) { return Handler(Handler::Shape::all, f, nullptr); }

/// A refusal for a verb whose subsystem is not built yet; `missing` names it.
constexpr Handler pending(const char* missing) { return Handler(Handler::Shape::pending, nullptr, missing); }

/// One line of a verb table.
struct Verb {
  const char* word;
  Handler handler;
};

/// True when no word of `later` is also a word of `earlier`: a table consulted
/// after another could never answer for a word the first one holds, so the
/// tables are checked with this when they are compiled.
constexpr bool disjoint(std::span<const Verb> earlier, std::span<const Verb> later) {
  for (const auto& l : later)
    for (const auto& e : earlier)
      if (*l.word && std::string_view(l.word) == e.word) return false;
  return true;
}

/// Finds `word` in a table by exact, case-sensitive comparison.
const Verb* find(std::span<const Verb> table, const std::string& word);

// refuse_pending, the refusal of a verb whose subsystem is missing, lives in
// cli/pending so the least forms below the entry can answer with it too.

/// Runs the verb named by argv[1..] and returns the process exit code.
int main(int argc, char** argv);

/// Links the lower areas of the program to the ones that serve them (the
/// write gates of node rows among them), as every verb but the cheapest ones
/// has them before it runs.
void wire_process();

/// True when `word` is a verb this program runs itself: a table line whose
/// handler is built, help and version, or a verb of the daemon conversation.
bool serves(const std::string& word);

}  // namespace jiv::entry

namespace jiv::dispatch {

/// The dispatcher of every verb that is not a fast verb; `args` holds the verb word first.
int run(std::vector<std::string> args);

/// `entry::serves` for the words the dispatcher answers.
bool serves(const std::string& word);

}  // namespace jiv::dispatch
