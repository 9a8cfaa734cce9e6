/*
 * Settles a node's dispatch verb by weighing two answers: the verb the row declares, and the one
 * its plan rung leads to or, for a planless row, its difficulty, size and the floor. A declared
 * verb other than /target and /blueprint returns at once, before the plan rung is asked for.
 * Otherwise a lifecycle verb must be derivable even when one is declared; the declared verb then
 * wins, and the explanation names both where they differ.
 */
#include "backlog/ready/effective_verb.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/ready/internal/fields.h"
#include "backlog/ready/plan_rung.h"
#include "backlog/ready/row_helpers.h"
#include "base/text/text.h"
#include "harness/provider/provider.h"

namespace jiv::backlog_ready {

using fields::s_field;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string floor_word(const std::string& floor) {
  std::string f = ascii_lower(text::trim(floor, text::Blanks::Unicode));
  return f == "low" || f == "medium" || f == "never" ? f : "high";
}

}  // namespace

Result<EffectiveVerb, std::string> effective_verb_with_floor(const json_text::Json& row, const std::string& floor) {
  const std::string fl = floor_word(floor);
  const std::string* id = s_field(row, "id");
  const std::string node = id ? *id : "unknown";

  std::optional<std::string> declared;
  if (const std::string* v = s_field(row, "dispatch_verb")) {
    std::string trimmed(text::trim(*v, text::Blanks::Unicode));
    if (!trimmed.empty()) {
      // A token that parses is rewritten as a slash and its verb, so "$target" and "/jiv:target"
      // both compare equal to "/target". The bare word "target" stays as written and so counts as
      // outside the lifecycle.
      auto token = provider::parse_verb_token(trimmed);
      declared = token ? "/" + std::string(token->verb) : trimmed;
    }
  }
  // A verb outside the lifecycle keeps its precedence; the caller decides.
  if (declared && *declared != "/target" && *declared != "/blueprint")
    return EffectiveVerb{std::nullopt, fmt::format("verb=lifecycle(out-of-family {}; declared precedence holds)", *declared)};

  const std::string rung(plan_rung(row));
  const std::string* d = s_field(row, "difficulty");
  const std::string difficulty = d ? ascii_lower(text::trim(*d, text::Blanks::Unicode)) : "";
  std::optional<std::string> verb;
  std::string receipt;
  if (rung == "idea" || rung == "design") {
    verb = "/blueprint";
    receipt = fmt::format("plan {}", rung);
  } else if (rung == "ready" || rung == "in_progress" || rung == "in_review") {
    // The rung alone does not earn /target: notes with a ready status still go to /blueprint.
    if (is_blueprint_doc(row)) {
      verb = "/target";
      receipt = fmt::format("plan {}", rung);
    } else {
      verb = "/blueprint";
      receipt = fmt::format("plan {} not a blueprint", rung);
    }
  } else if (rung == "none" && (difficulty == "low" || difficulty == "medium" || difficulty == "high")) {
    const std::string* size = s_field(row, "size");
    // The whole word must match, so " l " is large and "XL" is not.
    const bool large = size && ascii_upper(text::trim(*size, text::Blanks::Unicode)) == "L";
    // Size and premise question count only under "high"; "never" matches no arm, so even high
    // difficulty at size L gives /target.
    const bool blueprint = fl == "low" || (fl == "medium" && difficulty != "low") ||
                           (fl == "high" && (difficulty == "high" || large || has_premise_question(row)));
    if (blueprint) {
      verb = "/blueprint";
      receipt = fmt::format("intake difficulty={}", difficulty);
    } else {
      verb = "/target";
      receipt = fmt::format(
          "lean dispatch: planless {} node plans inline at target; blueprint waits for high difficulty, size L, or an "
          "open premise question, so no blueprint lane is owed",
          difficulty);
    }
  }
  // Reached by an unreadable plan, or by a planless row whose difficulty is not one of the three
  // words; a declared /target does not prevent the error.
  if (!verb)
    return Err(fmt::format("dispatch verb cannot be derived for node {}: plan rung {} with difficulty {} answers no "
                           "lifecycle rung",
                           node, text::debug_quoted(rung), text::debug_quoted(difficulty)));
  if (!declared || *declared == *verb)
    return EffectiveVerb{*verb, fmt::format("verb=lifecycle({} -> {})", receipt, *verb)};
  return EffectiveVerb{*declared, fmt::format("verb=declared({}; lifecycle answers {}: {})", *declared, *verb, receipt)};
}

}  // namespace jiv::backlog_ready
