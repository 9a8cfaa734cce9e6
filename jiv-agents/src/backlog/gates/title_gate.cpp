#include "backlog/gates/title_gate.h"

#include <fmt/format.h>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"

namespace jiv::backlog::title_gate {

namespace {

struct Compiled {
  std::string_view name;
  regex::Regex pattern;
};

// Compiled on first use and kept for the process; the patterns are constants
// and always compile.
const std::vector<Compiled>& compiled() {
  static const std::vector<Compiled> all = [] {
    std::vector<Compiled> out;
    for (const auto& [name, pattern] : LEAK_PATTERNS) out.push_back({name, *regex::Regex::compile(pattern)});
    return out;
  }();
  return all;
}

// The leftmost match of one class in the title; when the engine gives up, the
// title itself stands for the match, so the title is refused, never let through
// unchecked.
std::optional<std::string_view> leftmost(const Compiled& c, std::string_view title) {
  auto found = c.pattern.find(title);
  if (!found) return title;
  if (!*found) return std::nullopt;
  return (*found)->str();
}

std::string shown(std::string_view sample) {
  if (graph_store::char_count(sample) <= kSampleLimit) return std::string(sample);
  return std::string(text::first_code_points(sample, kSampleLimit - 3)) + "...";
}

}  // namespace

std::vector<std::string> title_leak_classes(std::string_view title) {
  std::vector<std::string> out;
  for (const auto& c : compiled())
    if (leftmost(c, title)) out.emplace_back(c.name);
  return out;
}

std::optional<std::string> refusal_message(std::string_view id, std::string_view title) {
  for (const auto& c : compiled()) {
    auto sample = leftmost(c, title);
    if (!sample) continue;
    return fmt::format(
        "public title gate refused {}: title carries a {} (\"{}\"). Titles publish to the public roadmap; put paths "
        "and session ids in --details.",
        id, c.name, shown(*sample));
  }
  if (auto count = graph_store::char_count(title); count > kTitleLimit)
    return fmt::format(
        "public title gate refused {}: title is {} chars (limit {}). Titles render on one public line; put the rest "
        "in --details.",
        id, count, kTitleLimit);
  return std::nullopt;
}

Result<void, StoreError> enforce_title_gate(const Rows& before, const Rows& after) {
  if (after.empty()) return {};
  // The first stored row of each id, found only when a titled row asks.
  std::optional<graph_store::IdIndex> first_before;
  for (const auto& row : after) {
    const std::string* id = graph_store::entry_id_ref(row);
    if (!id) continue;
    auto title = row.find("title");
    if (title == row.end() || !title->is_string() || title->get_ref<const std::string&>().empty()) continue;
    const auto& text = title->get_ref<const std::string&>();
    if (!before.empty()) {
      if (!first_before) {
        first_before.emplace();
        first_before->reserve(before.size());
        for (const auto& b : before)
          if (const std::string* bid = graph_store::entry_id_ref(b)) first_before->emplace(*bid, &b);
      }
      if (auto twin = first_before->find(*id); twin != first_before->end()) {
        auto was = twin->second->find("title");
        if (was != twin->second->end() && was->is_string() && was->get_ref<const std::string&>() == text) continue;
      }
    }
    if (auto why = refusal_message(*id, text)) return Err(StoreError::refused(*why));
  }
  return {};
}

}  // namespace jiv::backlog::title_gate
