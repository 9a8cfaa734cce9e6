/*
 * Pins the exact text the helpers produce, mostly through tables of input and expected output. The
 * quoting and JSON tests also compare with the sibling writers in other modules, so a change on
 * either side that makes them differ shows up here. The PATH and ping tests change state of the
 * whole process, the environment and the standard stream buffers, and put the streams back before
 * checking.
 */
#include "client/verbs/py_text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/shell_quote/shell_quote.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/validate.h"

namespace jiv::client_verbs {
namespace {

using json_text::Json;

// One input with its expected form as a Python literal and as a shell word.
struct Form {
  std::string in, repr, shlex;
};

// The rows cover the choice of quotes: "it's" takes double quotes, while a text holding both kinds
// goes back to single ones with the inner single quote escaped. The bytes c2 9b are the one
// character U+009B, so repr writes a single \x9b while the shell form leaves them as they are.
const Form kForms[] = {
    {"plain", "'plain'", "plain"},
    {"", "''", "''"},
    {"it's", "\"it's\"", "'it'\"'\"'s'"},
    {"say \"hi\"", "'say \"hi\"'", "'say \"hi\"'"},
    {"it's \"both\"", "'it\\'s \"both\"'", "'it'\"'\"'s \"both\"'"},
    {"back\\slash", "'back\\\\slash'", "'back\\slash'"},
    {"tab\there\nnl\rcr", "'tab\\there\\nnl\\rcr'", "'tab\there\nnl\rcr'"},
    {"bell\x07 del\x7f", "'bell\\x07 del\\x7f'", "'bell\x07 del\x7f'"},
    {"c1 \xc2\x9b", "'c1 \\x9b'", "'c1 \xc2\x9b'"},
    {"caf\xc3\xa9 \xe2\x9c\x93", "'caf\xc3\xa9 \xe2\x9c\x93'", "'caf\xc3\xa9 \xe2\x9c\x93'"},
    {"/usr/bin/a.b:c=d@e%f+g,h-i_j", "'/usr/bin/a.b:c=d@e%f+g,h-i_j'", "/usr/bin/a.b:c=d@e%f+g,h-i_j"},
};

TEST(PyText, StringLiteralsAndShellWords) {
  for (const auto& f : kForms) {
    EXPECT_EQ(py_repr_str(f.in), f.repr) << f.in;
    EXPECT_EQ(shlex_quote(f.in), f.shlex) << f.in;
    EXPECT_EQ(shlex_quote(f.in), shell_quote::shlex_quote(f.in)) << f.in;
    // The journal's writer always takes single quotes; where that is Python's
    // choice too, both print the same literal.
    if (f.in.find('\'') == std::string::npos) {
      EXPECT_EQ(event_store::validate::py_repr(Json(f.in)), f.repr) << f.in;
    }
  }
}

TEST(PyText, PythonJson) {
  // The float rows sit on both sides of the switch between plain and exponent form: 1e15 is
  // written out and 1e16 is not, -2.5e-5 is written out and -2.5e-6 is not.
  const std::pair<Json, std::string> cases[] = {
      {Json::parse(R"({"a":1,"b":[true,null]})"), R"({"a": 1, "b": [true, null]})"},
      {Json(2.0), "2.0"},
      {Json(1e16), "1e+16"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(0.00001), "0.00001"},
      {Json(0.001), "0.001"},
      {Json(123.25), "123.25"},
      {Json(-0.5), "-0.5"},
      {Json(1e15), "1000000000000000.0"},
      {Json(-2.5e-5), "-0.000025"},
      {Json(-2.5e-6), "-2.5e-6"},
      {Json(6.02e23), "6.02e+23"},
      {Json(std::nan("")), "null"},
      {Json(-7), "-7"},
      {Json("caf\xc3\xa9 \x1f \x7f /"), "\"caf\xc3\xa9 \\u001f \x7f /\""},
      {Json("\b\f\n\r\t\"\\"), R"("\b\f\n\r\t\"\\")"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::parse(R"({"z":{"y":[1,"x"]},"a":"b"})"), R"({"z": {"y": [1, "x"]}, "a": "b"})"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(to_python_json(v), want) << want;
  // Without floats the form is json.dumps' own, as the shared writer prints it.
  for (const auto& [v, want] : cases)
    if (want.find('.') == std::string::npos && want.find("e+") == std::string::npos && want != "null") {
      // The condition above drops the float rows: a "." catches most, "e+" catches 1e+16, and
      // "null" is the NaN row. What remains, such as -7 and the strings, must not depend on the
      // float style.
      EXPECT_EQ(to_python_json(v), json_text::python_dumps(v, false)) << want;
    }
}

TEST(PyText, EchoAndFieldHelpers) {
  const std::string forty(40, 'w');
  EXPECT_EQ(echo_extra(forty), "\"" + forty + "\"");
  EXPECT_EQ(echo_extra(forty + "x"), "\"" + forty + "...\"");
  // Characters are counted, not bytes.
  std::string accents;
  // 41 letters of two bytes make 82 bytes; the cut after 40 letters leaves 80, where a count of
  // bytes would have stopped at 40.
  for (int i = 0; i < 41; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(echo_extra(accents), "\"" + accents.substr(0, 80) + "...\"");
  EXPECT_EQ(echo_extra("a\"b"), "\"a\"b\"");

  const Json row = Json::parse(R"({"name":"ada","pid":7})");
  EXPECT_EQ(ev_str(row, "name"), "ada");
  EXPECT_EQ(ev_str(row, "pid"), "");
  EXPECT_EQ(ev_str(row, "none"), "");
  // An array that contains the word "name" is still not an object, so there is no field to read.
  EXPECT_EQ(ev_str(Json::array({"name"}), "name"), "");
}

TEST(PyText, Iso8601StampsInUtc) {
  const auto at = [](const char* text) { return parse_iso8601(text); };
  // The reference instant for the table: noon at +02:00 is the same moment, and the date alone is
  // ten hours earlier.
  const auto ten = at("2024-05-01T10:00:00Z");
  ASSERT_TRUE(ten);
  const std::pair<const char*, std::optional<time_text::Clock::time_point>> cases[] = {
      {"2024-05-01T12:00:00+02:00", ten},
      {"  2024-05-01T10:00:00Z \n", ten},
      {"2024-05-01T10:00:00", ten},
      {"2024-05-01 10:00:00", ten},
      {"2024-05-01T10:00:00.000", ten},
      {"2024-05-01T10:00:00.5", *ten + std::chrono::milliseconds(500)},
      {"2024-05-01", *ten - std::chrono::hours(10)},
      {"2024-05-01T10:00", std::nullopt},
      {"2024-05-01 10:00:00.5", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(at(text), want) << text;
  // The table compares results of the same parser with each other; this fixes one of them to an
  // absolute number of seconds, so a constant shift would be noticed.
  EXPECT_EQ(time_text::unix_secs_or_zero(*at("2024-05-01")), 1714521600u);
}

TEST(PyText, ProgramsOnPathNeedARegularFileWithAnExecuteBit) {
  namespace fs = std::filesystem;
  const fs::path bin = jiv::testing::tree() / "bin";
  fs::create_directories(bin / "a-directory");
  auto make = [&](const char* name, mode_t mode) {
    std::ofstream(bin / name) << "#!/bin/sh\n";
    ::chmod((bin / name).c_str(), mode);
  };
  make("runnable", 0755);
  // Only the group may execute this file, which shows that the owner's bit is not required.
  make("group-only", 0610);
  make("not-runnable", 0644);
  // The first entry does not exist, so the search has to move on to the second.
  jiv::testing::EnvScope path("PATH", "/nonexistent:" + bin.string());
  EXPECT_TRUE(which_on_path("runnable"));
  EXPECT_TRUE(which_on_path("group-only"));
  EXPECT_FALSE(which_on_path("not-runnable"));
  EXPECT_FALSE(which_on_path("a-directory"));
  EXPECT_FALSE(which_on_path("missing"));
  EXPECT_TRUE(which_on_path((bin / "runnable").string()));
  EXPECT_FALSE(which_on_path((bin / "not-runnable").string()));
  {
    jiv::testing::EnvScope unset("PATH", std::nullopt);
    EXPECT_TRUE(which_on_path("env"));  // /usr/bin/env, through the default directories
    // The file exists only in the test's own directory, which is no longer searched once PATH is
    // unset.
    EXPECT_FALSE(which_on_path("runnable"));
  }
}

TEST(PyText, PingTakesNoWords) {
  std::ostringstream out, err;
  // The buffers of cout and cerr are swapped for string streams so that the texts of both calls
  // can be read back.
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  // The second list starts with an empty word, so the refusal must name "now" and not the first
  // word.
  const std::vector<std::string> empty = {""}, word = {"", "now"};
  const int quiet = run_ping(empty);
  const std::string quiet_out = out.str();
  const int refused = run_ping(word);
  // Put back before the checks: the string streams are locals, and cout and cerr must not keep
  // pointing at them after the test ends.
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  EXPECT_EQ(quiet, 0);
  EXPECT_EQ(quiet_out, "(not yet implemented; planned for a future story)\n");
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(err.str(), "jiv-agents: ping takes no arguments (got: now)\n");
  // Unchanged since the first call, so the refused ping wrote nothing to stdout.
  EXPECT_EQ(out.str(), quiet_out);
}

}  // namespace
}  // namespace jiv::client_verbs
