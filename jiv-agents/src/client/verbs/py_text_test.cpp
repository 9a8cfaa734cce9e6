#include "client/verbs/py_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/shell_quote/shell_quote.h"
#include "journal/event_store/validate.h"

namespace jiv::client_verbs {
namespace {

using json_text::Json;

struct Form {
  std::string in, repr, shlex;
};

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
      EXPECT_EQ(to_python_json(v), json_text::python_dumps(v, false)) << want;
    }
}

TEST(PyText, EchoAndFieldHelpers) {
  const std::string forty(40, 'w');
  EXPECT_EQ(echo_extra(forty), "\"" + forty + "\"");
  EXPECT_EQ(echo_extra(forty + "x"), "\"" + forty + "...\"");
  // Characters are counted, not bytes.
  std::string accents;
  for (int i = 0; i < 41; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(echo_extra(accents), "\"" + accents.substr(0, 80) + "...\"");
  EXPECT_EQ(echo_extra("a\"b"), "\"a\"b\"");

  const Json row = Json::parse(R"({"name":"ada","pid":7})");
  EXPECT_EQ(ev_str(row, "name"), "ada");
  EXPECT_EQ(ev_str(row, "pid"), "");
  EXPECT_EQ(ev_str(row, "none"), "");
  EXPECT_EQ(ev_str(Json::array({"name"}), "name"), "");
}

}  // namespace
}  // namespace jiv::client_verbs
