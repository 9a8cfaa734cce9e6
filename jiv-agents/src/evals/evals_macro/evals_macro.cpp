// The least form of `evals-macro`: the escalation scoreboard's words.

#include "evals/evals_macro/evals_macro.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "evals/scoreboard_escalation/scoreboard_escalation.h"

namespace jiv::evals_macro {
namespace {

constexpr std::int64_t kDefaultDays = 28;

std::optional<std::int64_t> whole_number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int not_built(std::ostream& err) {
  err << "jiv-agents: evals-macro: not built into this jiv-agents yet (it needs the evals macro report)\n";
  return 2;
}

}  // namespace

int run_evals_macro(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  bool escalation = false, json = false, other = false;
  std::int64_t since_days = kDefaultDays;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    std::optional<std::string_view> value;
    if (w == "--escalation") {
      escalation = true;
    } else if (w == "--json" || w == "-J") {
      json = true;
    } else if (w == "--since-days") {
      if (i + 1 == words.size()) {
        err << "evals-macro: --since-days needs a number of days\n";
        return 2;
      }
      value = words[++i];
    } else if (w.substr(0, 13) == "--since-days=") {
      value = w.substr(13);
    } else {
      other = true;
    }
    if (value) {
      auto n = whole_number(*value);
      if (!n) {
        err << "evals-macro: --since-days needs a whole number of days, not " << text::debug_quoted(*value) << "\n";
        return 2;
      }
      since_days = *n;
    }
  }
  // The other words belong to the macro report, which is not built yet.
  if (!escalation || other) return not_built(err);
  return scoreboard_escalation::run_escalation_view(since_days, json, out, err);
}

int run_evals_macro(const std::vector<std::string>& words) {
  return run_evals_macro(words, std_streams::out(), std_streams::err());
}

}  // namespace jiv::evals_macro
