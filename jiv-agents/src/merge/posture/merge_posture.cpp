/*
 * Works out from a spawn message whether the no-merge posture is set, removed or left alone, and
 * rewrites messages so that they carry the flag. The command spellings, the flag and the legacy
 * token come from an embedded TOML table, loaded on first use and shared by every function here.
 * Two notions of a word are in play: the command word and the rewrites split on Unicode white
 * space, while the tests for the flag and the token accept only the space character. Only
 * apply_env_from_message touches the environment; the rest work on their arguments and the table.
 */
#include "merge/posture/merge_posture.h"

#include <toml++/toml.h>
#include <cstdio>
#include <cstdlib>

#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::embedded {
// The extern is needed because a const at namespace scope otherwise has internal linkage and would
// not refer to the embedded text.
extern const std::string_view merge_posture_toml;
}

namespace jiv::merge_posture {

namespace {

constexpr const char* kEnvKey = "TARGET_NO_MERGE";

// Being noreturn, it lets load() use each pointer and optional after its check without another
// branch.
[[noreturn]] void table_fault(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

Carrier load() {
  toml::table t;
  try {
    t = toml::parse(embedded::merge_posture_toml);
  } catch (const toml::parse_error&) {
    table_fault("merge_posture.toml must parse");
  }
  // A missing key and a value of another type both give null here, so one check covers the two.
  const toml::table* family = t["target_family"].as_table();
  const toml::table* carrier = t["carrier"].as_table();
  if (!family || !carrier || !family->contains("spellings") || !carrier->contains("flag") ||
      !carrier->contains("legacy_token"))
    table_fault("index not found");
  const toml::array* spellings = (*family)["spellings"].as_array();
  if (!spellings) table_fault("target_family.spellings must be a list");
  Carrier c;
  // The entries keep the order of the table and are stored as written; is_target_family compares
  // them exactly, case included.
  for (const auto& s : *spellings) {
    auto v = s.value<std::string>();
    if (!s.is_string() || !v) table_fault("spellings entries must be strings");
    c.spellings.push_back(*v);
  }
  auto flag = (*carrier)["flag"].value<std::string>();
  if (!(*carrier)["flag"].is_string() || !flag) table_fault("carrier.flag");
  auto legacy = (*carrier)["legacy_token"].value<std::string>();
  if (!(*carrier)["legacy_token"].is_string() || !legacy) table_fault("carrier.legacy_token");
  c.flag = *flag;
  c.legacy_token = *legacy;
  return c;
}

// The first piece of the message split on Unicode white space.
std::string_view first_word(std::string_view m) {
  std::size_t i = 0, start = std::string_view::npos;
  while (i < m.size()) {
    // Bytes that do not decode count as part of a word, so a malformed message is still split and
    // does not fail. Leading blanks are skipped, and a message of blanks alone gives an empty
    // view. The view points into the caller's text.
    auto cp = text::decode_lenient(m, i);
    bool blank = cp.valid && text::is_unicode_space(cp.cp);
    if (!blank && start == std::string_view::npos) start = i;
    if (blank && start != std::string_view::npos) return m.substr(start, i - start);
    i += cp.len;
  }
  return start == std::string_view::npos ? std::string_view{} : m.substr(start);
}

// The word with one space at each end, in the message with one space at each
// end: only the space character delimits it.
bool spaced_word(std::string_view message, std::string_view word) {
  // The padding lets a word at either end match. "/target fix --no-merge" is found, "--no-merge."
  // is not, and the token "no-merge" is not found inside "--no-merge" because a space must stand
  // before it.
  std::string hay = " " + std::string(message) + " ";
  std::string needle = " " + std::string(word) + " ";
  return hay.find(needle) != std::string::npos;
}

// The pieces of the message split on Unicode white space.
std::vector<std::string> words_of(std::string_view m) {
  std::vector<std::string> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < m.size()) {
    auto cp = text::decode_lenient(m, i);
    bool blank = cp.valid && text::is_unicode_space(cp.cp);
    if (!blank && start == std::string_view::npos) start = i;
    if (blank && start != std::string_view::npos) {
      out.emplace_back(m.substr(start, i - start));
      // Clearing the start makes a run of blanks act as one break, so no empty words come out.
      start = std::string_view::npos;
    }
    i += cp.len;
  }
  if (start != std::string_view::npos) out.emplace_back(m.substr(start));
  return out;
}

}  // namespace

std::string normalize_legacy_no_merge(std::string_view message) {
  if (!is_target_family(message)) return std::string(message);
  auto words = words_of(message);
  const Carrier& c = carrier();
  // Hands back the original text, as the other unchanged returns do, so its spacing survives; only
  // a message that is really rewritten goes through the join.
  if (words.size() < 2) return std::string(message);
  // The second word wins, and just one word is replaced. A token in the middle, as in "/target
  // ab-1 no-merge x", is left as part of the task text.
  if (words[1] == c.legacy_token)
    words[1] = c.flag;
  else if (words.size() >= 3 && words.back() == c.legacy_token)
    words.back() = c.flag;
  else
    return std::string(message);
  return text::join(words, " ");
}

std::string inject_no_merge(std::string_view message) {
  if (!is_target_family(message) || spaced_word(message, carrier().flag)) return std::string(message);
  auto words = words_of(message);
  // A target-family message has at least its command word, so the position after the first always
  // exists.
  words.insert(words.begin() + 1, carrier().flag);
  return text::join(words, " ");
}

const Carrier& carrier() {
  // Loaded once even when threads race to the first call, and the reference stays good for the
  // rest of the process.
  static const Carrier c = load();
  return c;
}

bool is_target_family(std::string_view message) {
  std::string_view w = first_word(message);
  if (w.empty()) return false;
  for (const auto& s : carrier().spellings)
    if (w == s) return true;
  return false;
}

bool message_carries_no_merge(std::string_view message) {
  return is_target_family(message) && spaced_word(message, carrier().flag);
}

PostureAction posture_action(std::string_view message, const std::optional<std::string>& inherited) {
  // The flag is tested before the legacy token, so a message with both arms.
  if (message_carries_no_merge(message)) return {PostureAction::Kind::Arm, std::nullopt};
  if (!is_target_family(message)) return {};
  // A legacy spelling nobody migrated leaves the inherited posture alone.
  if (spaced_word(message, carrier().legacy_token)) return {};
  PostureAction clear{PostureAction::Kind::Clear, std::nullopt};
  // An empty inherited value is still cleared, but without a notice, since no posture is lost.
  if (inherited && !inherited->empty())
    clear.notice =
        "jiv agents spawn: inherited TARGET_NO_MERGE cleared; the /target-family message carries no --no-merge flag "
        "and the message is authoritative";
  return clear;
}

bool apply_env_from_message(std::string_view message) {
  // Copied out before the variable is changed, because the notice depends on the old value.
  std::optional<std::string> inherited = env::var(kEnvKey);
  // Drops only the copy; a Clear below still removes the variable itself.
  if (inherited && !text::valid_utf8(*inherited)) inherited.reset();
  auto action = posture_action(message, inherited);
  // Overwrites whatever was inherited, so "0" becomes "1". The change is process-wide and reaches
  // children started afterwards with this environment.
  if (action.kind == PostureAction::Kind::Arm) ::setenv(kEnvKey, "1", 1);
  if (action.kind == PostureAction::Kind::Clear) ::unsetenv(kEnvKey);
  if (!action.notice) return false;
  std::fprintf(stderr, "%s\n", action.notice->c_str());
  return true;
}

}  // namespace jiv::merge_posture
