/*
 * Screens a text for Codex by matching its first word against the verbs in the codex row of the
 * packaged capability contract. A word that opens with neither '/' nor '$' returns early, so
 * ordinary prose passes even when the contract cannot be read.
 */
#include <algorithm>

#include "base/text/text.h"
#include "drivers/codex/codex_inject.h"
#include "harness/capabilities/harness_capabilities.h"

namespace jiv::codex_inject {

namespace {

// The first word: leading Unicode white space skipped, then up to the next.
std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto cp = text::decode_lenient(s, i);
    if (!cp.valid || !text::is_unicode_space(cp.cp)) break;
    i += cp.len;
  }
  // An undecodable byte belongs to the word, since only a valid white space code point ends it.
  std::size_t j = i;
  while (j < s.size()) {
    auto cp = text::decode_lenient(s, j);
    if (cp.valid && text::is_unicode_space(cp.cp)) break;
    j += cp.len;
  }
  return s.substr(i, j - i);
}

bool listed(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

NativeCommandCheck codex_native_command_refusal(std::string_view text) {
  using K = NativeCommandCheck::Kind;
  std::string_view word = first_word(text);
  if (word.empty() || (word.front() != '/' && word.front() != '$')) return {};
  auto contract = harness_capabilities::HarnessContract::packaged();
  if (!contract) return {K::PolicyUnreadable, "capability contract unreadable: " + contract.error().message()};
  auto row = contract->capabilities("codex");
  if (!row) return {K::PolicyUnreadable, "Codex capability row unreadable: " + row.error().message()};
  const auto& caps = row->get();
  // A verb in both lists passes. The whole word is compared, case included.
  if (listed(caps.native_verbs, word) && !listed(caps.review_verbs, word))
    return {K::Refused, std::string(kNativeCommandRefusal)};
  return {};
}

}  // namespace jiv::codex_inject
