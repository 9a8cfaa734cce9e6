#include "pr/heal_extract/heal_extract.h"

#include <algorithm>

#include "base/regex/regex_engine.h"

namespace jiv::heal::extract {

namespace {

// Every group 1 of `re` over `text`, in order; a match the engine gives up on
// ends the scan with what was found.
std::vector<std::string> all_groups(const regex::Regex& re, std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto m = re.find(text, at);
    if (!m || !*m) break;
    if (auto g = (*m)->group(1)) out.emplace_back(*g);
    at = (*m)->end() > (*m)->start() ? (*m)->end() : (*m)->end() + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> pytest_nodeids(std::string_view log) {
  static const regex::Regex re = *regex::Regex::compile(R"((?m)^FAILED (\S+::\S+))");
  std::vector<std::string> out;
  for (std::string id : all_groups(re, log)) {
    // The suite runs from the repository root or from cli/: one test, one id.
    while (id.rfind("cli/", 0) == 0) id.erase(0, 4);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

std::vector<std::string> cargo_test_names(std::string_view log) {
  static const regex::Regex re = *regex::Regex::compile(R"((?m)^test (\S+) \.\.\. FAILED)");
  return all_groups(re, log);
}

std::optional<std::string> run_id(std::string_view link) {
  static const regex::Regex re = *regex::Regex::compile(R"(^https?://[^/]+/[^/]+/[^/]+/actions/runs/(\d+))");
  auto m = re.find(link);
  if (!m || !*m) return std::nullopt;
  auto g = (*m)->group(1);
  if (!g) return std::nullopt;
  return std::string(*g);
}

}  // namespace jiv::heal::extract
