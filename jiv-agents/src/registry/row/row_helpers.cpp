/*
 * Derives single row values from the environment, the process's own arguments and pairs of model
 * names. Text is handled as code points: decode turns bytes into them, trim and normalise_model
 * work on them, and encode writes them back, so neither a cut nor a change of case splits a
 * character. Bytes that are not UTF-8 become U+FFFD instead of causing a failure.
 */
#include "registry/row/row_helpers.h"

#include <cstdlib>
#include <fstream>
#include <vector>

#include <utf8proc.h>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/census/census.h"
#include "os/env/env.h"

namespace jiv::state {

namespace {

using text::valid_utf8;

// Invalid sequences become U+FFFD, one per undecodable byte.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t i = 0, n = static_cast<utf8proc_ssize_t>(s.size());
  while (i < n) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t k = utf8proc_iterate(p + i, n - i, &cp);
    // An error from utf8proc gives no length to move by, so the loop steps one byte itself;
    // without that it would never end.
    if (k <= 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(static_cast<size_t>(i), static_cast<size_t>(k)));
      i += k;
    }
  }
  return out;
}

std::vector<utf8proc_int32_t> decode(std::string_view s) {
  std::vector<utf8proc_int32_t> cps;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t i = 0, n = static_cast<utf8proc_ssize_t>(s.size());
  while (i < n) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t k = utf8proc_iterate(p + i, n - i, &cp);
    // The replacement is set here because utf8proc leaves no usable code point behind on failure.
    if (k <= 0) {
      cp = 0xFFFD;
      k = 1;
    }
    cps.push_back(cp);
    i += k;
  }
  return cps;
}

// Writes the code points from `from` up to, but not including, `to`; an end past the list is
// clamped, so the defaults write all of it.
std::string encode(const std::vector<utf8proc_int32_t>& cps, size_t from = 0, size_t to = SIZE_MAX) {
  std::string out;
  to = std::min(to, cps.size());
  for (size_t i = from; i < to; ++i) {
    utf8proc_uint8_t buf[4];
    auto k = utf8proc_encode_char(cps[i], buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(k));
  }
  return out;
}

bool is_unicode_space(utf8proc_int32_t cp) {
  // Unicode files the tab-to-carriage-return range and U+0085 under control characters, so the
  // category test below would miss them.
  if (cp == 0x09 || cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x20 || cp == 0x85) return true;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::vector<utf8proc_int32_t> trim(std::vector<utf8proc_int32_t> cps) {
  // A text of blanks alone gives an empty list, which model_substitution reports as "unknown".
  size_t b = 0, e = cps.size();
  while (b < e && is_unicode_space(cps[b])) ++b;
  while (e > b && is_unicode_space(cps[e - 1])) --e;
  return {cps.begin() + static_cast<long>(b), cps.begin() + static_cast<long>(e)};
}

std::vector<utf8proc_int32_t> normalise_model(std::vector<utf8proc_int32_t> cps) {
  // "opus[1m]" names opus with a context-window suffix; only a suffix that follows a name is cut.
  if (!cps.empty() && cps.back() == ']') {
    // The search runs from the back and ends at index 1: "opus[1m]" is cut at index 4 to "opus",
    // while "[1m]" stays whole.
    for (size_t i = cps.size(); i-- > 1;) {
      if (cps[i] == '[') {
        cps.resize(i);
        break;
      }
    }
  }
  for (auto& cp : cps) cp = utf8proc_tolower(cp);
  return cps;
}

std::vector<std::string> process_args() { return census::own_argv(); }

}  // namespace

std::optional<std::string> launch_account_from_env() {
  auto acct = env::nonempty("JIV_LAUNCH_ACCOUNT");
  // An account that is not valid UTF-8 is passed over like an unset one; a valid one is returned
  // with its blanks.
  if (acct && valid_utf8(*acct)) return acct;
  if (env::nonempty("CLAUDE_CONFIG_DIR")) return std::nullopt;
  return std::string("default");
}

std::optional<std::string> launch_account_source_from_env() {
  auto acct = launch_account_from_env();
  // An account set outright to "default" has no source either, even when the source variable is
  // set.
  if (!acct || *acct == "default") return std::nullopt;
  auto src = env::var("JIV_LAUNCH_ACCOUNT_SOURCE");
  // The comparison is exact, so "Config" falls through to "caller" just as a missing value does.
  if (src == "caller" || src == "config") return src;
  return std::string("caller");
}

std::string model_substitution(const std::optional<std::string>& requested,
                               const std::optional<json_text::Json>& observed) {
  std::optional<std::string> seen;
  if (observed) {
    const auto& o = *observed;
    // An object of another kind, like a number, leaves `seen` empty and ends as "unknown".
    if (o.is_object() && o.contains("kind") && o["kind"].is_string() && o["kind"].get<std::string>() == "observed") {
      if (!o.contains("model") || !o["model"].is_string()) return "unknown";
      seen = o["model"].get<std::string>();
    } else if (o.is_string()) {
      seen = o.get<std::string>();
    }
  }
  if (!seen || !requested) return "unknown";
  auto req = trim(decode(*requested));
  auto obs = trim(decode(*seen));
  if (req.empty() || obs.empty()) return "unknown";
  // Trimming has to come first, because a suffix is only cut when "]" is the last character.
  return encode(normalise_model(req)) == encode(normalise_model(obs)) ? "match" : "substituted";
}

std::string invocation_verb_of(const std::vector<std::string>& argv) {
  std::vector<std::string> words;
  for (size_t i = 0; i < argv.size() && i < 6; ++i) words.push_back(lossy_utf8(argv[i]));
  if (!words.empty()) {
    std::string_view p = argv[0];
    // The last component, unless the path ends in ".." (or has none).
    auto slash = p.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // For "../.." the last component is "..", so the whole path stays as the first word.
    if (!last.empty() && last != ".." && last != ".") words[0] = lossy_utf8(last);
  }
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) joined += ' ';
    joined += words[i];
  }
  // The limit counts characters: 250 two-byte letters are cut to 200, which take 400 bytes.
  auto cps = decode(joined);
  if (cps.size() > 200) return encode(cps, 0, 200);
  return joined;
}

std::string invocation_verb() { return invocation_verb_of(process_args()); }

}  // namespace jiv::state
