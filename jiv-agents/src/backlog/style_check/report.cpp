/*
 * Builds the message shown for a refused text: a headline, one paragraph for each violation in
 * order of rule number, then advice. The loop over the violations also notes which rules occurred,
 * and those notes with the surface choose the advice paragraphs. Blank lines join the paragraphs,
 * and an empty list gives an empty string.
 */
#include <algorithm>

#include "backlog/style_check/style_check.h"
#include "base/text/text.h"

namespace jiv::backlog::style_check {
namespace {

std::string_view rule_name(std::uint32_t rule) {
  static constexpr std::string_view names[] = {"length", "semicolon", "modal",    "contraction",
                                               "condition", "wrap",    "wordcap", "filler"};
  // Rules count from 1, so rule 3 reads names[2], "modal". The range test keeps 0 and numbers
  // above 8 from reading outside the table.
  return rule >= 1 && rule <= 8 ? names[rule - 1] : "?";
}

// The excerpt as one line of at most twelve words, double quotes turned to
// apostrophes so that the quoted excerpt stays one quotation.
std::string excerpt(std::string_view sentence) {
  std::string quoted(sentence);
  std::replace(quoted.begin(), quoted.end(), '"', '\'');
  const auto words = text::unicode_words(quoted);
  std::vector<std::string_view> kept(words.begin(), words.begin() + std::min<std::size_t>(words.size(), 12));
  std::string out = text::join(kept, " ");
  // Exactly twelve words get no dots; thirteen give the first twelve and the dots.
  if (words.size() > 12) out += " ...";
  return out;
}

// Takes the text between the first two double quotes of a detail, so one that reads uses "should"
// gives should. The advice thus depends on how the detail is worded.
std::string quoted_word(std::string_view detail) {
  const auto open = detail.find('"');
  // A missing first quote passes its npos on to close, so one test below covers both a missing
  // first and a missing second quote.
  const auto close = open == std::string_view::npos ? open : detail.find('"', open + 1);
  if (close == std::string_view::npos) return "the refused word";
  return std::string(detail.substr(open + 1, close - open - 1));
}

}  // namespace

std::string format_violations(const std::vector<Violation>& violations, std::string_view surface) {
  if (violations.empty()) return {};
  std::vector<std::string> paragraphs{"message blocked by the style rules."};
  std::vector<const Violation*> ordered;
  for (const auto& v : violations) ordered.push_back(&v);
  // Sorting pointers leaves the caller's list as it was. The stable sort keeps violations of one
  // rule in the order they were given.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Violation* a, const Violation* b) { return a->rule < b->rule; });
  const Violation* first_modal = nullptr;
  const Violation* first_contraction = nullptr;
  bool wordcap = false;
  for (const Violation* v : ordered) {
    paragraphs.push_back("rule " + std::to_string(v->rule) + " (" + std::string(rule_name(v->rule)) + "): " + v->detail +
                         " \"" + excerpt(v->sentence) + "\"");
    if (v->rule == kModal && !first_modal) first_modal = v;
    if (v->rule == kContraction && !first_contraction) first_contraction = v;
    if (v->rule == kWordcap) wordcap = true;
  }
  if (wordcap)
    paragraphs.insert(paragraphs.end(),
                      {"Cut articles, filler, pleasantries, hedges. Fragments work. Keep technical terms exact.",
                       "Status: X. Why Y. Done at Z.",
                       "Approval: Problem X. Options Y or Z. I recommend Z because A. Your call?",
                       "Put findings on the node and link it."});
  // One word is enough for the example. The first modal wins over the first contraction, and
  // without either the advice is left out.
  if (const Violation* named = first_modal ? first_modal : first_contraction)
    paragraphs.insert(paragraphs.end(), {"A quoted word is a mention, not a use.",
                                         "Wrap \"" + quoted_word(named->detail) + "\" in double quotes or backticks to name it.",
                                         "This refusal does that with every word it names."});
  if (surface == "markdown") {
    paragraphs.push_back(
        "commit the rewrite, then run \"jiv doctor lint style --surface markdown --diff-base <base>\" to check it.");
  } else {
    paragraphs.push_back("add a style-exception line with a reason, or pass --style-exception.");
    // With a word cap violation the command names the caller's surface, and an empty surface
    // becomes "mail". Without one it names pr-body whatever the surface.
    paragraphs.push_back(wordcap ? "run \"jiv doctor lint style --stdin --surface " +
                                       std::string(surface.empty() ? "mail" : surface) +
                                       "\" to check a rewrite first. Fewer words."
                                 : "run \"jiv doctor lint style --stdin --surface pr-body\" to check a rewrite first.");
  }
  return text::join(paragraphs, "\n\n");
}

}  // namespace jiv::backlog::style_check
