/*
 * Builds the texts that a fuzz run feeds to JSON and shell readers, drawing its choices from one
 * engine through `below`. `next` and `shell` are the ways in: they edit a chosen sample or set it
 * aside for generated text. `mutate` edits bytes and may break the syntax, while `tweak` edits the
 * parsed document; `json` and `scalar` supply them with new values. The engine is the only state,
 * so adding or dropping a draw shifts the inputs that follow under the same seed.
 */
#include "base/testkit/fuzz_input.h"

#include <array>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::testing {

namespace {

// Field names the doors and the wire read, so that random documents reach past
// the first "missing field" check.
constexpr std::array<std::string_view, 24> kKeys = {
    "id",
    "method",
    "params",
    "result",
    "error",
    "code",
    "message",
    "path",
    "op",
    "agents",
    "revision",
    "replace",
    "schema_version",
    "action",
    "name",
    "phase",
    "session_id",
    "registry",
    "cwd",
    "harness",
    "status",
    "harness_session_id",
    "node",
    "",
};

// Tokens that sit on the edges of a JSON reader: limits of the number kinds,
// lone surrogates, bytes that are not UTF-8, structure out of place.
constexpr std::array<std::string_view, 30> kTokens = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "\\",
    "null",
    "true",
    "false",
    "-0",
    "0.0",
    "1e999",
    "-1",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775809",
    "2.0",
    "\"\\ud800\"",
    "\"\\u0000\"",
    "\xff",
    "\xc3",
    "\xed\xa0\x80",
    "\n",
    "\r\n",
    " ",
    "\"a\":1",
    "//",
    "\t",
};

// Pieces on the edges of a shell lexer.
constexpr std::array<std::string_view, 40> kShellPieces = {
    "'",
    "\"",
    "$'",
    "$\"",
    "\\",
    "\\\n",
    "#",
    " # don't",
    "\n",
    "<<",
    "<<-",
    "<<<",
    "EOF",
    "'EOF'",
    "bash <<",
    "$(",
    ")",
    "(",
    "`",
    "$((",
    "|",
    "||",
    ";",
    "&&",
    "&>",
    "2>&1",
    "> f",
    "tee f",
    "\\x00",
    "\\u",
    "\\cA",
    "\\'",
    "$?",
    "${#x}",
    "\t",
    " ",
    "\xff",
    "\xed\xa0\x80",
    std::string_view("\0", 1),
    "bash <<< ",
};

}  // namespace

// One call in four strings together 1 to 24 pieces and ignores the samples; the rest give one
// sample 1 to 4 edits. The empty check also keeps `below(0)`, a division by zero, from being
// reached.
std::string FuzzInput::shell(const std::vector<std::string>& samples) {
  std::string s;
  if (samples.empty() || below(4) == 0) {
    for (uint64_t i = 0, n = below(24) + 1; i < n; ++i) s += kShellPieces[below(kShellPieces.size())];
    return s;
  }
  s = samples[below(samples.size())];
  for (uint64_t i = 0, n = below(4) + 1; i < n; ++i) {
    // Drawn anew each round, since the last edit may have changed the length. It can equal the
    // size, where an insert appends and an erase removes nothing.
    size_t at = s.empty() ? 0 : below(s.size() + 1);
    switch (below(4)) {
      case 0:
        s.insert(at, kShellPieces[below(kShellPieces.size())]);
        break;
      case 1:
        if (!s.empty()) s.erase(at, below(8) + 1);
        break;
      case 2:
        if (!s.empty()) s.insert(at, s.substr(below(s.size()), below(24) + 1));
        break;
      default:
        // Mixes in the JSON edits as well, so a command can also gain a flipped bit or a token
        // from `kTokens`.
        s = mutate(std::move(s));
    }
  }
  return s;
}

std::string FuzzInput::bomb(size_t depth, bool objects) {
  std::string s;
  // An object level takes five bytes to open and one to close, an array level one and one, plus
  // the `0` inside: depth 3 needs 19 bytes as objects and 7 as arrays.
  s.reserve(depth * (objects ? 6 : 2) + 1);
  for (size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "0";
  for (size_t i = 0; i < depth; ++i) s += objects ? '}' : ']';
  return s;
}

std::string FuzzInput::scalar() {
  switch (below(8)) {
    case 0:
      return "null";
    case 1:
      return below(2) ? "true" : "false";
    case 2:
      // The cast turns the upper half of the engine's range into negative numbers; the next case
      // keeps the full unsigned range.
      return std::to_string(static_cast<int64_t>(rng_()));
    case 3:
      return std::to_string(rng_());
    case 4:
      // Exponents run to 399, past what a double can hold, so 12.7e399 is well-formed text with no
      // finite double value.
      return std::to_string(below(1000)) + "." + std::to_string(below(1000)) +
             (below(2) ? "e" + std::to_string(below(400)) : "");
    case 5:
      return "\"" + std::string(kKeys[below(kKeys.size())]) + "\"";
    case 6: {
      std::string s = "\"";
      for (uint64_t i = 0, n = below(24); i < n; ++i) {
        // 0 to 2 write escapes for the reader to decode, the last a surrogate pair; 3 writes raw
        // two-byte UTF-8, and 4 and 5 a plain letter.
        uint64_t c = below(6);
        if (c == 0)
          s += "\\n";
        else if (c == 1)
          s += "\\u00e9";
        else if (c == 2)
          s += "\\ud83d\\ude00";
        else if (c == 3)
          s += "\xc3\xa9";
        else
          s += static_cast<char>('a' + below(26));
      }
      return s + "\"";
    }
    default:
      return "\"" + std::string(below(4096), 'x') + "\"";
  }
}

std::string FuzzInput::json(int depth) {
  // Depth falls by one per level, which bounds the recursion; a third of the calls stop early with
  // a scalar.
  if (depth <= 0 || below(3) == 0) return scalar();
  std::string s;
  uint64_t n = below(5);
  if (below(2)) {
    s = "{";
    for (uint64_t i = 0; i < n; ++i) {
      if (i) s += ",";
      // Keys are drawn independently, so one object can hold the same key twice.
      s += "\"" + std::string(kKeys[below(kKeys.size())]) + "\":" + json(depth - 1);
    }
    return s + "}";
  }
  s = "[";
  for (uint64_t i = 0; i < n; ++i) {
    if (i) s += ",";
    s += json(depth - 1);
  }
  return s + "]";
}

std::string FuzzInput::mutate(std::string s) {
  size_t at = s.empty() ? 0 : below(s.size() + 1);
  switch (below(6)) {
    case 0:  // flip one byte
      // Flips a single bit of the chosen byte, which can turn ASCII into a byte that is not valid
      // UTF-8.
      if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
      break;
    case 1:  // insert an edge token
      s.insert(at, kTokens[below(kTokens.size())]);
      break;
    case 2:  // delete a span
      if (!s.empty()) s.erase(at, below(16) + 1);
      break;
    case 3:  // repeat a span
      if (!s.empty()) s.insert(at, s.substr(below(s.size()), below(32) + 1));
      break;
    case 4:  // cut short
      s.resize(at);
      break;
    default:  // a random value in the middle
      s.insert(at, json(3));
      break;
  }
  return s;
}

std::string FuzzInput::tweak(const std::string& sample) {
  auto doc = json_text::parse(sample);
  // A sample that does not parse has no members to change, so it gets a byte edit instead.
  if (!doc) return mutate(sample);
  // Walk down a few levels, then change one member of the value reached.
  json_text::Json* at = &*doc;
  while (at->is_structured() && !at->empty() && below(2)) {
    auto it = at->begin();
    std::advance(it, static_cast<long>(below(at->size())));
    // Stops at the parent of a scalar, so the edit below can add, remove or replace a member
    // there.
    if (!it->is_structured()) break;
    at = &*it;
  }
  // Falls back to a default value when the generated text is itself rejected by the parser.
  auto fresh = json_text::parse(json(4)).value_or(json_text::Json());
  if (at->is_object()) {
    uint64_t op = below(3);
    // An empty object has nothing to erase or replace, so it gains a key whatever was drawn.
    // Adding under a key already present overwrites its value.
    if (op == 0 || at->empty()) {
      (*at)[std::string(kKeys[below(kKeys.size())])] = std::move(fresh);
    } else {
      auto it = at->begin();
      std::advance(it, static_cast<long>(below(at->size())));
      if (op == 1)
        at->erase(it);
      else
        *it = std::move(fresh);
    }
  } else if (at->is_array()) {
    if (at->empty() || below(2))
      at->push_back(std::move(fresh));
    else
      (*at)[below(at->size())] = std::move(fresh);
  } else {
    *at = std::move(fresh);
  }
  return json_text::compact_dumps(*doc, false);
}

std::string FuzzInput::next(const std::vector<std::string>& samples) {
  const std::string& sample = samples.empty() ? std::string() : samples[below(samples.size())];
  // Of twelve draws, four give byte edits, two a member edit, two a replaced value, two random
  // JSON, one a bomb and one random bytes.
  switch (below(12)) {
    case 10:
    case 11:
      return tweak(sample);
    case 0:
    case 1:
    case 2:
    case 3: {
      std::string s = sample;
      for (uint64_t i = 0, n = below(4) + 1; i < n; ++i) s = mutate(std::move(s));
      return s;
    }
    case 4:
    case 5: {
      // A value of the sample, after one of its colons, replaced.
      auto colon = sample.find(':', sample.empty() ? 0 : below(sample.size()));
      if (colon == std::string::npos) return json(6);
      // Ends the old value at the next comma or brace without parsing: in {"id":1,"op":2} the
      // first colon gives up just the 1. A nested value is cut at its first comma, so the result
      // may not be valid JSON.
      auto end = sample.find_first_of(",}", colon);
      if (end == std::string::npos) end = sample.size();
      std::string value;
      if (below(3) == 0) {
        static constexpr size_t kDepths[] = {126, 127, 128, 1000, 50000};
        value = bomb(kDepths[below(std::size(kDepths))], below(2) == 0);
      } else {
        value = json(5);
      }
      return sample.substr(0, colon + 1) + value + sample.substr(end);
    }
    case 6:
    case 7:
      return json(8);
    case 8: {
      static constexpr size_t kDepths[] = {1, 127, 128, 5000, 100000};
      return bomb(kDepths[below(std::size(kDepths))], below(2) == 0);
    }
    default: {
      std::string s(below(256), '\0');
      for (auto& c : s) c = static_cast<char>(below(256));
      return s;
    }
  }
}

}  // namespace jiv::testing
