/*
 * Matches the leading words of a command line to a verb module and passes that module the words
 * left over. classify only matches and run only dispatches, so a caller learns that no route fits
 * before any verb has started.
 */
#include "front/gate_verbs/gate_verbs.h"

#include "front/gate_verbs/approvals_decide.h"
#include "front/gate_verbs/coverage_check.h"
#include "front/gate_verbs/outstanding_ask.h"
#include "front/gate_verbs/outstanding_list.h"
#include "front/gate_verbs/plan_fidelity.h"
#include "front/gate_verbs/pr_info.h"

namespace jiv::front::gate_verbs {

namespace {

// The length test must come first, because the loop indexes a with no bounds check of its own.
bool starts(std::span<const std::string> a, std::initializer_list<const char*> head) {
  if (a.size() < head.size()) return false;
  std::size_t i = 0;
  for (const char* h : head)
    if (a[i++] != h) return false;
  return true;
}

}  // namespace

std::optional<Route> classify(std::span<const std::string> args) {
  using V = Route::Verb;
  // The first matching row wins. No head here is the beginning of another, so the order is free; a
  // longer head that extends an existing one would have to stand above it.
  const struct {
    std::initializer_list<const char*> head;
    V verb;
  } kRows[] = {
      {{"do", "pr", "info"}, V::pr_info},
      {{"do", "pr", "coverage-check"}, V::coverage_check},
      {{"plan", "fidelity"}, V::plan_fidelity},
      {{"do", "plan", "fidelity"}, V::plan_fidelity},
      {{"inbox", "outstanding", "ask"}, V::outstanding_ask},
      {{"inbox", "outstanding", "--json"}, V::outstanding_list},
      {{"inbox", "approvals", "decide"}, V::approvals_decide},
  };
  // The tail is a view into the caller's words, which must outlive the Route.
  for (const auto& r : kRows)
    if (starts(args, r.head)) return Route{r.verb, args.subspan(r.head.size())};
  return std::nullopt;
}

int run(const Route& r) {
  switch (r.verb) {
    case Route::Verb::pr_info: return pr_info::run(r.tail);
    case Route::Verb::coverage_check: return coverage_check::run(r.tail);
    case Route::Verb::plan_fidelity: return plan_fidelity::run(r.tail);
    case Route::Verb::outstanding_ask: return outstanding_ask::run(r.tail);
    case Route::Verb::outstanding_list: return outstanding_list::run(r.tail);
    case Route::Verb::approvals_decide: return approvals_decide::run(r.tail);
  }
  // Reached only when verb holds a value outside the enumerators.
  return 2;
}

}  // namespace jiv::front::gate_verbs
