/*
 * Turns one well-formed tool call into a table of payload texts and runs the hook binary on each
 * of them. Changes to the call's structure are made on copies of the JSON value, while spellings a
 * serializer would not write are spliced into its finished text at a marker string. The `judged`
 * flag of each entry then picks the expectation: the plain run's answer, or the allow answer with
 * a complaint on standard error.
 */
#include "hooks/core/testing/payload_spellings.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::testing {

namespace {

using Json = nlohmann::ordered_json;

// Stands for a string written by hand into the compact text of a payload.
constexpr const char* kMark = "@@spelled@@";

std::string compact(const Json& v) { return json_text::compact_dumps(v, false); }

// The compact text of `doc` with the string kMark written as `raw` (JSON text
// between the quotes, taken as it stands).
std::string spelled(const Json& doc, std::string_view raw) {
  // The marker has only characters that JSON leaves unescaped, so it survives serializing. `doc`
  // must hold it: otherwise `find` gives npos and `replace` throws.
  std::string text = compact(doc);
  auto at = text.find(kMark);
  text.replace(at, std::string_view(kMark).size(), raw);
  return text;
}

// `plain` with `tool_input.description` set to the kMark, for spellings of a
// field that no guard judges (the Bash tool's own note of what a call does).
Json with_description(const Json& plain) {
  Json doc = plain;
  doc["tool_input"]["description"] = kMark;
  return doc;
}

// Every ASCII character as a \u escape; other bytes as they are.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += c;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. With "/" written as "\/", resuming at `at` would
  // find the same solidus again without end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// When the input holds both fields, `command` is the judged one. A missing `tool_input` or judged
// field, or one that is not a string, throws here.
std::vector<Spelling> spellings_of(const Json& plain) {
  const Json& input = plain.at("tool_input");
  const std::string judged = input.contains("command") ? "command" : "file_path";
  const std::string value = input.at(judged).get<std::string>();
  const std::string text = compact(plain);
  auto odd_description = [&](std::string_view raw) { return spelled(with_description(plain), raw); };

  Json as_string = plain;
  // Encoded twice: the input object's own JSON text becomes a string value.
  as_string["tool_input"] = compact(input);
  Json as_array = plain;
  as_array["tool_input"][judged] = Json::array({value});
  Json no_tool = plain;
  no_tool.erase("tool_name");
  Json numbered_tool = plain;
  numbered_tool["tool_name"] = 5;
  Json every_escaped = plain;
  every_escaped["tool_input"][judged] = kMark;

  // `text.substr(1)` drops the opening brace, so a member written in front comes first and the
  // real `tool_input` stays the last of the two. The raw NUL needs its explicit length of 3, since
  // a plain literal would end at "a".
  return {
      {"compact", text, true},
      {"indented, with blanks around", "\n  " + json_text::indented_dumps(plain, 2, false) + "\r\n\t", true},
      {"the judged field with every ASCII character escaped", spelled(every_escaped, escaped(value)), true},
      {"every solidus escaped", replace_all(text, "/", "\\/"), true},
      {"key names with escapes",
       replace_all(replace_all(text, "\"tool_name\"", "\"tool\\u005fname\""), "\"tool_input\"", "\"tool\\u005finput\""),
       true},
      {"a tool_input given twice, the last one counting",
       "{\"tool_input\":{\"" + judged + "\":\"x\"}," + text.substr(1), true},
      {"lone surrogate escapes in the description", odd_description("a\\udc00b\\ud800"), true},
      {"a lone surrogate escape as a key", "{\"\\udc00\":1," + text.substr(1), true},
      {"bytes that are not UTF-8 in the description", odd_description("caf\xe9 \xff\xfe"), true},
      {"a surrogate written as UTF-8 bytes in the description", odd_description("\xed\xa0\x80"), true},
      {"a UTF-8 sequence cut short at the end of the description", odd_description("euro \xe2\x82"), true},

      {"a raw NUL in the description", odd_description(std::string_view("a\0b", 3)), false},
      {"a raw escape character in the description", odd_description("\x1b[31mred"), false},
      {"tool_input as a string", compact(as_string), false},
      {"the judged field as an array", compact(as_array), false},
      {"no tool_name", compact(no_tool), false},
      {"tool_name as a number", compact(numbered_tool), false},
      {"cut short", text.substr(0, text.size() - 1), false},
      {"a value after the call", text + " {}", false},
      {"the call inside an array", "[" + text + "]", false},
      {"nothing at all", "", false},
      {"only blanks", " \n\t ", false},
  };
}

ProcResult expect_hook_answers_spellings(const std::string& verb, const Json& plain, RunOptions opts) {
  const std::vector<std::string> argv = {bin("jiv-agents").string(), "hook", verb};
  opts.input = plain.dump();
  ProcResult want = run(argv, opts);
  // Runs follow one another under the same options, so a judged spelling matches only if the hook
  // answers a repeated call as it did the first.
  for (const auto& s : spellings_of(plain)) {
    SCOPED_TRACE(verb + ", " + s.name + ": " + s.text);
    opts.input = s.text;
    auto got = run(argv, opts);
    // Checked against 0 and not against the plain run, so `plain` must be a call the hook answers
    // with exit code 0.
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.out, s.judged ? want.out : "{}\n");
    if (s.judged)
      EXPECT_EQ(got.err, want.err);
    else
      EXPECT_EQ(got.err.rfind("jiv-agents hook " + verb + ": cannot read payload: ", 0), 0u) << got.err;
  }
  return want;
}

}  // namespace jiv::testing
