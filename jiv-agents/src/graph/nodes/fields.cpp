/*
 * Turns user-typed tags, difficulties and dispatch verbs into stored form and edits the JSON row
 * in place. A verb passes the gate before it reaches the row: the gate tries the naming codes
 * first, then the configured lists by canonical key, and otherwise refuses with the accepted
 * words. Refusals come back as an error, while warnings come back beside a successful write. The
 * overloads without a configuration argument read the current one on each call and forward to the
 * others. Tags are only normalized here, not stored.
 */
#include "graph/nodes/fields.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "graph/model/settings.h"
#include "harness/provider/provider.h"
#include "registry/identity/naming.h"

namespace jiv::backlog::fields {

namespace {

// Counted in bytes and compared with ">", so a brief of exactly 8192 bytes gives no warning. The
// warning text spells the number out, so change both together.
constexpr size_t kBriefBudget = 8192;

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + words[i];
  return out;
}

// Walks by decoded length, so Unicode spaces of several bytes are found too. Bytes that do not
// decode are stepped over and do not count as white space.
bool has_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto cp = text::decode_lenient(s, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) return true;
    i += cp.len;
  }
  return false;
}

// Compares without trimming: "NULL" and "Null" match, but " null" does not.
bool is_null_word(std::string_view s) { return text::unicode_lower(s) == "null"; }

// Rows keep their member order the way the stored form does: a removed member's
// place goes to the row's last member.
void swap_remove(Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return;
  Json out = Json::object();
  std::string last_key;
  for (auto it = row.begin(); it != row.end(); ++it) last_key = it.key();
  for (auto it = row.begin(); it != row.end(); ++it) {
    // The last member is skipped here because line order already gave it the removed slot; its
    // value has been moved out by then and must not be copied. With id, model_tier, difficulty, z
    // and key model_tier, the result is id, z, difficulty. When the key is itself the last member,
    // nothing moves and it is simply dropped.
    if (it.key() == last_key && last_key != key) continue;
    if (it.key() == key) {
      if (last_key != key) out[last_key] = std::move(row[last_key]);
      continue;
    }
    out[it.key()] = std::move(it.value());
  }
  row = std::move(out);
}

}  // namespace

Result<std::string, FieldMessage> normalize_tag(std::string_view tag) {
  std::string t = text::unicode_lower(text::trim(tag, text::Blanks::Unicode));
  bool ok = !t.empty();
  // Tests single bytes after lower-casing, so a non-ASCII letter fails on its bytes. Hyphens are
  // not checked for position, so "-a" passes.
  for (char c : t) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok)
    return Err(FieldMessage{
        fmt::format("invalid tag '{}': tags must be lowercase-kebab [a-z0-9-] (letters, digits, hyphens)", tag)});
  return t;
}

Result<std::string, FieldMessage> normalize_difficulty(std::string_view text_in) {
  std::string t = text::unicode_lower(text::trim(text_in, text::Blanks::Unicode));
  // Whole words only; an abbreviation such as "med" is refused, and the message quotes the text as
  // typed, before trimming.
  if (t == "low" || t == "medium" || t == "high") return t;
  return Err(FieldMessage{fmt::format("invalid difficulty '{}'; must be one of: low, medium, high", text_in)});
}

std::string canonical_verb_key(std::string_view verb_in) {
  std::string_view v = text::trim(verb_in, text::Blanks::Unicode);
  if (auto tok = provider::parse_verb_token(v)) return "/" + std::string(tok->verb);
  // The slash has to go before the "jiv:" test, or "/jiv:Odd" would keep its prefix. This path
  // does not change case, so that input gives "/Odd", while "/" and "jiv:" are left empty and give
  // an empty key.
  if (!v.empty() && v.front() == '/') v.remove_prefix(1);
  if (v.size() >= 4 && v.substr(0, 4) == "jiv:") v.remove_prefix(4);
  if (v.empty()) return "";
  return "/" + std::string(v);
}

ConfiguredVerbs configured_verbs() {
  auto [allowed, registry] = settings::dispatch_verbs_from_config();
  return ConfiguredVerbs{std::move(allowed), std::move(registry)};
}

Result<std::optional<std::string>, FieldMessage> dispatch_verb_gate(std::string_view verb,
                                                                    const ConfiguredVerbs& configured) {
  const std::string words = joined(naming::word_code_words());
  // A verb with an argument would fail every drain when the worker's name is minted.
  if (has_white_space(verb))
    return Err(FieldMessage{fmt::format(
        "Error: --dispatch-verb '{}' refused at write: not one bare verb word. The field takes a single verb token; "
        "a verb with an argument fails every drain at name mint. accepted: {} (bare or '/jiv:'-prefixed)",
        verb, words)});
  // An empty optional inside a successful result means accepted without a warning; a filled one
  // means accepted with a warning.
  if (naming::verb_code_for(verb)) return std::optional<std::string>();
  const std::string key = canonical_verb_key(verb);
  // Configured entries are compared as whole strings with the canonical key, so an entry matches a
  // verb when it is written with its slash, as in "/custom".
  auto known = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), key) != list.end();
  };
  if (known(configured.allowed) || known(configured.registry))
    return std::optional<std::string>(fmt::format(
        "warning: dispatch verb '{}' resolves only in config.dispatch.allowed_verbs/verb_registry; the drain's "
        "worker-name mint knows only {} and may refuse the dispatch",
        verb, words));
  // The set merges words known from several sources and sorts them by bytes, which puts entries
  // starting with "/" ahead of those starting with a letter.
  std::set<std::string> all;
  for (const auto& w : naming::word_code_words()) all.insert(w);
  for (const auto& w : configured.allowed) all.insert(w);
  for (const auto& w : configured.registry) all.insert(w);
  return Err(FieldMessage{fmt::format(
      "Error: --dispatch-verb '{}' refused at write: unknown dispatch verb. The field takes one bare verb word; "
      "accepted here: {} (bare or '/jiv:'-prefixed), extend config.dispatch.allowed_verbs or verb_registry for an "
      "outside verb",
      verb, joined(std::vector<std::string>(all.begin(), all.end())))});
}

Result<std::optional<std::string>, FieldMessage> dispatch_verb_gate(std::string_view verb) {
  return dispatch_verb_gate(verb, configured_verbs());
}

Result<std::vector<std::string>, FieldMessage> apply_dispatch_overrides(Json& row, std::optional<std::string_view> verb,
                                                                        std::optional<std::string_view> brief,
                                                                        const ConfiguredVerbs& configured) {
  std::vector<std::string> warnings;
  // An absent verb leaves the stored field alone, which differs from the word "null", which clears
  // it to JSON null.
  if (verb) {
    if (is_null_word(*verb)) {
      row["dispatch_verb"] = nullptr;
    } else {
      // Returns on refusal before any write. Keep the verb ahead of the brief, or a refused verb
      // would leave a new brief behind in the row.
      JIV_ASSIGN_OR_RETURN(std::optional<std::string> warning, dispatch_verb_gate(*verb, configured));
      if (warning) warnings.push_back(std::move(*warning));
      auto tok = provider::parse_verb_token(*verb);
      // Namespaced spellings are stored in one form, so "$jiv:target" becomes "/jiv:target".
      // Others are stored as typed: "/target" stays "/target".
      row["dispatch_verb"] = tok && tok->namespaced ? "/jiv:" + std::string(tok->verb) : std::string(*verb);
    }
  }
  if (brief) {
    if (is_null_word(*brief)) {
      row["dispatch_brief"] = nullptr;
    } else {
      // The full text is written even when it is over budget; the size check adds a warning and
      // does not undo the write.
      row["dispatch_brief"] = std::string(*brief);
      if (brief->size() > kBriefBudget)
        warnings.push_back(
            fmt::format("warning: dispatch brief is {} bytes, over the 8192-byte (8 KB) env budget; "
                        "shorten it (no silent truncation) - spawn will refuse it",
                        brief->size()));
    }
  }
  return warnings;
}

Result<std::vector<std::string>, FieldMessage> apply_dispatch_overrides(Json& row, std::optional<std::string_view> verb,
                                                                        std::optional<std::string_view> brief) {
  return apply_dispatch_overrides(row, verb, brief, configured_verbs());
}

void write_canonical_difficulty(Json& row, std::optional<std::string_view> difficulty, std::string_view source,
                                std::string_view ts, std::string_view mode) {
  // Must be read before the new value is written below, since the history decision compares the
  // two. A missing, null or non-string value counts as no difficulty.
  std::optional<std::string> old;
  if (auto it = row.find("difficulty"); it != row.end() && it->is_string()) old = it->get<std::string>();
  swap_remove(row, "model_tier");
  // A row that never had the member does not gain a null one when no difficulty is given.
  if (difficulty || row.contains("difficulty"))
    row["difficulty"] = difficulty ? Json(std::string(*difficulty)) : Json(nullptr);
  const bool same = (!old && !difficulty) || (old && difficulty && *old == *difficulty);
  // Any mode other than "always" records changes only. The row has already lost "model_tier" by
  // this point, even when no history entry follows.
  if (mode != "always" && same) return;
  Json history = Json::array();
  // Earlier entries are kept when the member is an array; any other kind of value is replaced by a
  // new list.
  if (auto it = row.find("difficulty_history"); it != row.end() && it->is_array()) history = *it;
  Json entry = Json::object();
  entry["value"] = difficulty ? Json(std::string(*difficulty)) : Json(nullptr);
  entry["source"] = std::string(source);
  entry["ts"] = std::string(ts);
  history.push_back(std::move(entry));
  row["difficulty_history"] = std::move(history);
}

}  // namespace jiv::backlog::fields
