// The manifest reader: TOML document to checked, ordered rules with compiled
// patterns. The build's table tool runs this same reader over the built-in
// documents, so a built-in manifest that does not parse fails the build.

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/text/text.h"
#include "harness/manifest/manifest.h"

namespace jiv::manifest {
namespace {

// Turns the text of a manifest into a Manifest or into the first error met. Manifest::parse checks
// the top-level keys and hands each array element to parse_rule, which reads the fields in a fixed
// order and calls Region::parse for selectors, parse_gate for condition trees and parse_answer for
// the optional answer table. parse_gate and parse_children call each other down the tree and pass
// the depth along. Errors travel back as Result values; the TOML library's parse exception is
// caught at the top and turned into one. Sorting waits until every rule has parsed.
constexpr int kMaxGateDepth = 16;
constexpr std::string_view kBottomPrefix = "bottom_non_empty_lines(";

ManifestError error(ManifestError::Kind kind, std::string text) { return ManifestError{kind, std::move(text)}; }

// Also serves for out-of-range values, unknown keys and misplaced tables, so the MissingField kind
// covers more than absence. Callers put the detail in the field text, as in 'priority (out of i32
// range)'.
ManifestError missing(std::string_view rule, std::string_view field) {
  return error(ManifestError::Kind::MissingField, fmt::format("rule {}: missing or wrong-typed field '{}'", rule, field));
}

// Shared by four cases: a gate that is no table, one without exactly one key, an unknown key, and
// an empty all/any list.
ManifestError gate_shape(std::string_view rule) {
  return error(ManifestError::Kind::GateShape,
               fmt::format("rule {}: gate table must have exactly one of contains/regex/line_regex/all/any/not", rule));
}

// Keys in byte order, whatever order the table keeps them in, so that the first
// unknown key reported does not depend on the TOML library.
std::vector<std::string_view> sorted_keys(const toml::table& t) {
  // The views point into the table's own keys, so the table must outlive the returned list.
  std::vector<std::string_view> keys;
  for (const auto& [k, v] : t) keys.push_back(k.str());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Adds the rule's id and the pattern to the engine's message, because the engine knows neither.
Result<regex::Regex, ManifestError> compile(std::string_view rule, const std::string& pattern) {
  auto re = regex::Regex::compile(pattern);
  if (!re)
    return Err(error(ManifestError::Kind::BadRegex, fmt::format("rule {}: bad regex '{}': {}", rule, pattern,
                                                                re.error().message())));
  return std::move(*re);
}

// Declared ahead because parse_children and parse_gate call each other.
Result<Gate, ManifestError> parse_gate(const toml::node& value, std::string_view rule, int depth);

// Keeps the children in document order and stops at the first bad one, dropping those already
// built. The caller passes its own depth; the step down is added here.
Result<std::vector<Gate>, ManifestError> parse_children(const toml::array& list, std::string_view rule,
                                                        int parent_depth) {
  std::vector<Gate> out;
  out.reserve(list.size());
  for (const auto& child : list) {
    auto g = parse_gate(child, rule, parent_depth + 1);
    if (!g) return Err(std::move(g.error()));
    out.push_back(std::move(*g));
  }
  return out;
}

Result<Gate, ManifestError> parse_gate(const toml::node& value, std::string_view rule, int depth) {
  // Checked before the node is looked at, which bounds the recursion for any document. A rule's
  // outermost gate has depth 0, so sixteen nested "not" tables around a "contains" put it at depth
  // 16 and pass, while a seventeenth puts it at 17 and fails. The message spells the limit out, so
  // it has to change together with kMaxGateDepth.
  if (depth > kMaxGateDepth)
    return Err(error(ManifestError::Kind::GateTooDeep, fmt::format("rule {}: gate nested deeper than 16", rule)));
  const toml::table* t = value.as_table();
  // The size test also makes the dereference of begin() below valid, since an empty table has no
  // first entry.
  if (!t || t->size() != 1) return Err(gate_shape(rule));
  // The table's iterator owns the pair it hands out, so it must outlive its use.
  const auto only = t->begin();
  const std::string_view key = only->first.str();
  const toml::node& child = only->second;
  Gate g;
  if (key == "contains" || key == "regex" || key == "line_regex") {
    g.kind = key == "contains" ? Gate::Kind::Contains : key == "regex" ? Gate::Kind::Regex : Gate::Kind::LineRegex;
    const auto* s = child.as_string();
    if (!s) return Err(missing(rule, fmt::format("gate.{}", key)));
    // An empty string is contained in every text, so such a gate would hold everywhere; it is
    // refused before any pattern is compiled.
    if (s->get().empty()) return Err(missing(rule, fmt::format("gate.{} (must be non-empty)", key)));
    g.text = s->get();
    // A contains gate keeps only its text. Both regex kinds compile the same way and keep source
    // and compiled form; g.kind alone tells them apart afterwards.
    if (g.kind != Gate::Kind::Contains) {
      auto re = compile(rule, g.text);
      if (!re) return Err(std::move(re.error()));
      g.re = std::move(*re);
    }
    return g;
  }
  if (key == "all" || key == "any") {
    g.kind = key == "all" ? Gate::Kind::All : Gate::Kind::Any;
    const auto* list = child.as_array();
    if (!list) return Err(missing(rule, fmt::format("gate.{}", key)));
    // With this check, each All or Any gate built here has at least one child, so an evaluator
    // need not decide what an empty list means.
    if (list->empty()) return Err(gate_shape(rule));
    auto children = parse_children(*list, rule, depth);
    if (!children) return Err(std::move(children.error()));
    g.children = std::move(*children);
    return g;
  }
  // The value is itself a gate table, not a list, so an array here fails with the shape error. A
  // Not gate holds exactly one child.
  if (key == "not") {
    g.kind = Gate::Kind::Not;
    auto inner = parse_gate(child, rule, depth + 1);
    if (!inner) return Err(std::move(inner.error()));
    g.children.push_back(std::move(*inner));
    return g;
  }
  return Err(gate_shape(rule));
}

// Depends on the rule's state and region, so parse_rule must have read both first. Unknown keys
// are reported before a missing option or send, the reverse of the order in parse_rule.
Result<AnswerGrammar, ManifestError> parse_answer(const toml::node& value, std::string_view rule,
                                                  std::string_view state, const Region& region) {
  if (state != "blocked") return Err(missing(rule, "answer (only allowed on a state = \"blocked\" rule)"));
  if (region.kind != Region::Kind::BottomNonEmptyLines)
    return Err(missing(rule, "answer (region must be bottom_non_empty_lines(N))"));
  const toml::table* t = value.as_table();
  if (!t) return Err(missing(rule, "answer (must be a table)"));
  for (auto key : sorted_keys(*t))
    if (key != "option" && key != "send") return Err(missing(rule, fmt::format("answer unknown key '{}'", key)));
  const auto* option = t->get_as<std::string>("option");
  if (!option) return Err(missing(rule, "answer.option"));
  auto re = compile(rule, option->get());
  if (!re) return Err(std::move(re.error()));
  // Both named groups must exist in the pattern. idx is tested first, so a pattern with neither
  // group reports idx.
  for (const char* group : {"idx", "label"})
    if (!re->group_number(group))
      return Err(missing(rule, fmt::format("answer.option (missing named capture '{}')", group)));
  const auto* send = t->get_as<std::string>("send");
  if (!send || (send->get() != "digit" && send->get() != "digit_enter"))
    return Err(missing(rule, "answer.send (must be \"digit\" or \"digit_enter\")"));
  // The check above left just two possible words, so anything other than "digit" is "digit_enter"
  // here.
  return AnswerGrammar{std::move(*re), send->get() == "digit" ? AnswerGrammar::Send::Digit
                                                              : AnswerGrammar::Send::DigitEnter};
}

// Used only to test an id; the id itself is stored with its surrounding blanks.
bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

Result<ManifestRule, ManifestError> parse_rule(const toml::node& element) {
  static const std::vector<std::string_view> kAllowed = {"answer",         "context_gate", "context_region",
                                                         "gate",           "id",           "priority",
                                                         "region",         "skip_state_update", "state"};
  const toml::table* t = element.as_table();
  // An element that is no table and a table without a string id end in the same error, under
  // "<unnamed>" because there is no id to print yet.
  const toml::value<std::string>* id = t ? t->get_as<std::string>("id") : nullptr;
  if (!id) return Err(missing("<unnamed>", "id"));
  if (blank(id->get())) return Err(missing("<unnamed>", "id (must be non-empty)"));
  ManifestRule r;
  r.id = id->get();
  // Refers to the string inside r, so r must not be moved from while error texts still need the
  // label.
  const std::string& label = r.id;

  const auto* state = t->get_as<std::string>("state");
  if (!state) return Err(missing(label, "state"));
  r.state = state->get();

  const auto* priority = t->get_as<int64_t>("priority");
  if (!priority) return Err(missing(label, "priority"));
  const int64_t p = priority->get();
  // TOML integers have 64 bits, so the range is tested before the cast: 2147483648 is refused here
  // instead of being narrowed to a different priority.
  if (p < std::numeric_limits<int32_t>::min() || p > std::numeric_limits<int32_t>::max())
    return Err(missing(label, "priority (out of i32 range)"));
  r.priority = static_cast<int32_t>(p);

  const auto* region = t->get_as<std::string>("region");
  if (!region) return Err(missing(label, "region"));
  auto reg = Region::parse(region->get(), label);
  if (!reg) return Err(std::move(reg.error()));
  r.region = *reg;

  // Fetched as a plain node so that an absent key, which leaves the default, can be told from a
  // value of the wrong type, which is an error.
  if (const toml::node* skip = t->get("skip_state_update")) {
    const auto* b = skip->as_boolean();
    if (!b) return Err(missing(label, "skip_state_update (must be a boolean)"));
    r.skip_state_update = b->get();
  }

  const toml::node* gate = t->get("gate");
  if (!gate) return Err(missing(label, "gate"));
  auto g = parse_gate(*gate, label, 0);
  if (!g) return Err(std::move(g.error()));
  r.gate = std::move(*g);

  const toml::node* ctx_region = t->get("context_region");
  const toml::node* ctx_gate = t->get("context_gate");
  // The negations turn the pointers into booleans, so the comparison is true when exactly one of
  // the two keys is present.
  if (!ctx_region != !ctx_gate)
    return Err(missing(label, "context_region and context_gate (must be provided together)"));
  if (ctx_region) {
    const auto* s = ctx_region->as_string();
    if (!s) return Err(missing(label, "context_region"));
    auto cr = Region::parse(s->get(), label);
    if (!cr) return Err(std::move(cr.error()));
    // Starts again at depth 0, so the context gate has the full nesting allowance whatever the
    // main gate used.
    auto cg = parse_gate(*ctx_gate, label, 0);
    if (!cg) return Err(std::move(cg.error()));
    r.context.emplace(*cr, std::move(*cg));
  }

  // Has to follow the state and region steps, whose results it passes on.
  if (const toml::node* answer = t->get("answer")) {
    auto a = parse_answer(*answer, label, r.state, r.region);
    if (!a) return Err(std::move(a.error()));
    r.answer = std::move(*a);
  }

  // Last, so that a rule with both a bad value and a stray key reports the value.
  for (auto key : sorted_keys(*t))
    if (std::find(kAllowed.begin(), kAllowed.end(), key) == kAllowed.end())
      return Err(missing(label, fmt::format("unknown key '{}'", key)));
  return r;
}

}  // namespace

// Selectors are matched exactly, with case and outer blanks significant; only the number between
// the parentheses is trimmed.
Result<Region, ManifestError> Region::parse(std::string_view selector, std::string_view rule) {
  if (selector == "whole_recent") return Region{Kind::WholeRecent, 0};
  if (selector == "prompt_box_body") return Region{Kind::PromptBoxBody, 0};
  if (selector == "osc_title") return Region{Kind::OscTitle, 0};
  if (selector == "osc_progress") return Region{Kind::OscProgress, 0};
  if (selector.starts_with(kBottomPrefix) && selector.ends_with(")")) {
    // The prefix holds the opening parenthesis and has 23 characters, so
    // "bottom_non_empty_lines(12)" with 26 leaves 26 - 23 - 1 = 2, the "12". The subtraction
    // cannot go below zero, because prefix and closing parenthesis are different characters and
    // the selector therefore has at least 24.
    std::string_view arg = selector.substr(kBottomPrefix.size(), selector.size() - kBottomPrefix.size() - 1);
    arg = text::trim(arg, text::Blanks::Unicode);
    auto n = text::parse_decimal<uint64_t>(arg, text::DecimalForm{.plus = true});
    if (!n) return Err(missing(rule, "region (bottom_non_empty_lines arg)"));
    if (*n == 0) return Err(missing(rule, "region (bottom_non_empty_lines arg must be > 0)"));
    return Region{Kind::BottomNonEmptyLines, *n};
  }
  return Err(error(ManifestError::Kind::UnknownRegion, fmt::format("rule {}: unknown region selector '{}'", rule,
                                                                   selector)));
}

Result<Manifest, ManifestError> Manifest::parse(std::string_view document) {
  toml::table doc;
  try {
    doc = toml::parse(document);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return Err(error(ManifestError::Kind::InvalidToml,
                     fmt::format("manifest is not valid TOML: {} at line {}, column {}", e.description(), b.line,
                                 b.column)));
  }
  // Here a stray key is reported before any bad value, unlike within a rule.
  for (auto key : sorted_keys(doc))
    if (key != "rule" && key != "min_engine_version")
      return Err(missing("<root>", fmt::format("unknown key '{}'", key)));

  Manifest m;
  if (const toml::node* v = doc.get("min_engine_version")) {
    const auto* i = v->as_integer();
    // Both bounds are tested on the 64-bit value, so 4294967296 is refused before the cast could
    // turn it into 0.
    if (!i || i->get() < 0 || i->get() > std::numeric_limits<uint32_t>::max())
      return Err(missing("<root>", "min_engine_version (must be a non-negative integer)"));
    m.min_engine_version = static_cast<uint32_t>(i->get());
  }
  // A document without this key is valid and gives a manifest with no rules.
  if (const toml::node* v = doc.get("rule")) {
    const auto* list = v->as_array();
    if (!list) return Err(missing("<root>", "rule (must be an array of tables)"));
    m.rules.reserve(list->size());
    for (const auto& element : *list) {
      auto r = parse_rule(element);
      if (!r) return Err(std::move(r.error()));
      m.rules.push_back(std::move(*r));
    }
  }
  // Highest priority first. Stability keeps document order among equals: priorities 5, 10, 5
  // become 10, then the first 5, then the second.
  std::stable_sort(m.rules.begin(), m.rules.end(),
                   [](const ManifestRule& a, const ManifestRule& b) { return a.priority > b.priority; });
  return m;
}

}  // namespace jiv::manifest
