/*
 * Turns configuration text and environment variables into single typed values. Most getters go
 * through first_typed, which walks the candidate files in order and passes over values that do not
 * fit, while roster_scope lets the first file holding its key settle the matter. Where a variable
 * can override a setting, it is read before the files. guard_preset stands apart: it ignores its
 * path and takes nothing from a project file.
 */
#include "config/agents_config/agents_guard_settings.h"

#include <utf8proc.h>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::agents_config {

namespace fs = std::filesystem;

namespace {

// The result points into `doc`, so the document must stay alive while it is used. An empty key
// gives the root itself.
const ConfigValue* settings_walk(const ConfigValue& doc, const KeyPath& key) {
  const ConfigValue* cur = &doc;
  for (const auto& k : key) {
    cur = cur->get(k);
    if (!cur) return nullptr;
  }
  return cur;
}

// The first candidate file whose value at `key` `pick` accepts decides; a value
// of another kind or out of range counts as absent in that file.
template <class T, class Pick>
std::optional<T> first_typed(const fs::path& start, const KeyPath& key, Pick pick) {
  for (const auto& file : config_candidates(start)) {
    auto text = safe_read::read_regular(file, safe_read::kConfigCap);
    // A file that can't be read or parsed is treated like one without the key: the search goes on
    // to the next candidate.
    if (!text) continue;
    auto doc = parse_document(*text);
    if (!doc) continue;
    const ConfigValue* v = settings_walk(*doc, key);
    if (!v) continue;
    // `pick` must hand back a value of its own, because `doc` is destroyed at the end of this
    // pass.
    if (std::optional<T> got = pick(*v)) return got;
  }
  return std::nullopt;
}

// `min` must be 0 or more, since that check is what makes the unsigned cast correct: with min 1,
// both -5 and 0 give nothing.
std::optional<uint64_t> non_negative(const ConfigValue& v, int64_t min) {
  auto i = v.as_integer();
  if (!i || *i < min) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

// An environment override read as an unsigned 64-bit decimal; nothing when unset,
// empty, not UTF-8 or not a number.
std::optional<uint64_t> env_override_secs(const char* name) {
  auto v = env::nonempty(name);
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  return text::parse_decimal<uint64_t>(text::trim(*v));
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  // Each pass consumes at least one byte, even on malformed input, so the loop ends.
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: keep the byte as it is
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    // Four bytes is the longest UTF-8 form of a code point. The lowered form may differ in length
    // from the original, hence the separate output string.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

std::string_view guard_preset_word(GuardPreset p) {
  switch (p) {
    case GuardPreset::off:
      return "off";
    case GuardPreset::standard:
      return "standard";
    case GuardPreset::strict:
      return "strict";
  }
  return "strict";
}

GuardPreset guard_preset_from_text(std::string_view t) {
  t = text::trim(t);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  // Blanks inside the quotes survive, as there is no second trim, and case counts: "Off" gives
  // strict.
  if (t == "off") return GuardPreset::off;
  if (t == "standard") return GuardPreset::standard;
  return GuardPreset::strict;
}

GuardPreset guard_preset(const fs::path& start) {
  (void)start;
  // Only the operator may weaken the guards: the variable counts outside an
  // agent's process only, and of the files only the operator's own (a project
  // file lies in the agent's reach, and an agent that writes "off" there must not
  // switch them off).
  if (auto v = env::operator_switch("JIV_GUARD_PRESET"); v && !v->empty())
    return guard_preset_from_text(text::utf8_lossy(*v));
  auto v = config_lookup_global({"guards", "preset"});
  // An absent key means standard, but a present value that is not text, such as 3, means strict.
  if (!v) return GuardPreset::standard;
  if (const std::string* s = v->as_string()) return guard_preset_from_text(*s);
  return GuardPreset::strict;
}

RosterScope roster_scope(const fs::path& start) {
  auto v = config_lookup(start, {"agents", "reap", "roster_scope"});
  if (!v) return RosterScope::default_scope;
  const std::string* s = v->as_string();
  if (!s) return RosterScope::default_scope;
  std::string t(text::trim(*s));
  // Lowers ASCII letters, so "  ALL " matches all once trimmed.
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "off") return RosterScope::off;
  if (t == "all") return RosterScope::all;
  return RosterScope::default_scope;
}

uint64_t single_flight_ttl(const fs::path& start) { return positive_seconds(start, "single_flight_ttl_seconds", 60); }

uint64_t single_flight_join_budget(const fs::path& start) {
  return positive_seconds(start, "single_flight_join_budget_seconds", 30);
}

// A configured 0 is not positive and gives 5400.
uint64_t hold_escalate_after(const fs::path& start) { return positive_seconds(start, "hold_escalate_after_s", 5400); }

uint64_t retire_grace_secs(const fs::path& start) {
  // 0 is a valid override here and means no grace at all.
  if (auto n = env_override_secs("JIV_AGENTS_RETIRE_GRACE_SECS")) return *n;
  for (const auto& file : config_candidates(start)) {
    auto text = safe_read::read_regular(file, safe_read::kConfigCap);
    if (!text) continue;
    auto doc = parse_document(*text);
    if (!doc) continue;
    // Both keys are tried in one file before the next file is opened, which first_typed can't do
    // with its single key. A nearer file's recovery value of 120 therefore beats a later file's
    // agents value of 50.
    for (const KeyPath& key : {KeyPath{"agents", "retire_grace_s"}, KeyPath{"recovery", "retire_grace_s"}})
      if (const ConfigValue* v = settings_walk(*doc, key))
        if (auto n = non_negative(*v, 0)) return *n;
  }
  return 900;
}

uint64_t open_work_retire_secs(const fs::path& start) {
  // Unlike the retire grace, a 0 here counts as unset and the files are asked.
  if (auto n = env_override_secs("JIV_AGENTS_OPEN_WORK_RETIRE_SECS"); n && *n > 0) return *n;
  auto v = first_typed<uint64_t>(start, {"agents", "reap", "open_work_retire_s"},
                                 [](const ConfigValue& c) { return non_negative(c, 1); });
  return v.value_or(86400);
}

uint64_t reap_receipt_retain_days(const fs::path& start) {
  auto v = first_typed<uint64_t>(start, {"agents", "reap_receipts", "retain_days"},
                                 [](const ConfigValue& c) { return non_negative(c, 0); });
  return v.value_or(7);
}

std::optional<std::string> agents_beat(const fs::path& start, std::string_view harness) {
  return first_typed<std::string>(start, {"agents", std::string(harness), "beat"},
                                  [](const ConfigValue& c) -> std::optional<std::string> {
                                    const std::string* s = c.as_string();
                                    if (!s) return std::nullopt;
                                    // A text of blanks alone still decides, giving an empty string
                                    // and not nothing.
                                    return unicode_lower(text::trim(*s, text::Blanks::Unicode));
                                  });
}

bool headless_yolo_enabled(const fs::path& start, std::string_view harness) {
  auto v = first_typed<bool>(start, {"agents", std::string(harness), "headless_yolo"},
                             [](const ConfigValue& c) { return c.as_bool(); });
  return v.value_or(false);
}

std::optional<uint32_t> blueprint_profile_value(const fs::path& start, std::string_view key) {
  return first_typed<uint32_t>(start, {"agents", "profiles", "blueprint", std::string(key)},
                               [](const ConfigValue& c) -> std::optional<uint32_t> {
                                 auto i = c.as_integer();
                                 // The range is checked before narrowing; otherwise 4294967296
                                 // would be cut to 0.
                                 if (!i || *i < 0 || *i > 4294967295LL) return std::nullopt;
                                 return static_cast<uint32_t>(*i);
                               });
}

}  // namespace jiv::agents_config
