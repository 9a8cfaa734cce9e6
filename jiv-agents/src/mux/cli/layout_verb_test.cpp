/*
 * Checks the text parsers and the two spec file readers of the layout verb by direct calls, with
 * no server involved. The parser test compares each accepted spelling with its value and each
 * refused one with its full message. The file tests write small specs into the test tree, load
 * them, and compare the result through its wire text, or compare the error, whose prefix tells a
 * failed read ("reading PATH") from failed contents ("parsing PATH"). The anchor cases change
 * JIV_PANE in the test process itself, so they set and unset it around the calls that depend on
 * it.
 */
#include "mux/cli/layout_verb.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/records/records.h"

namespace jiv::mux_cli::layout_verb {
namespace {

std::string spec_file(const std::string& name, const std::string& text) {
  const auto path = jiv::testing::tree() / name;
  jiv::testing::write_file(path, text);
  return path.string();
}

TEST(LayoutVerbParsers, TemplatesSlotsAndAnchors) {
  EXPECT_EQ(*parse_template_name("grid-2x2"), proto::TemplateName::Grid2x2);
  EXPECT_EQ(*parse_template_name("main-top"), proto::TemplateName::MainTop);
  // The wire's own spelling is refused on the command line, and the message lists the accepted
  // ones.
  EXPECT_EQ(parse_template_name("grid2x2").error(),
            "unknown template grid2x2 (main-left|main-top|row-thirds|col-thirds|grid-2x2)");
  EXPECT_FALSE(parse_template_name("Main-Left")) << "case matters";
  struct Slot {
    std::string text;
    // Empty means a shell, which is different from an agent reference that is an empty string.
    std::optional<std::string> jiv;
  };
  // Nothing is refused here: "jiv:" and the empty text both give an empty reference. "a" is an
  // ordinary agent name for an apply, while a graft reads the same letter as the anchor.
  for (const Slot& s : {Slot{"-", std::nullopt}, Slot{"jiv:alpha", "alpha"}, Slot{"alpha", "alpha"}, Slot{"jiv:", ""},
                        Slot{"", ""}, Slot{"a", "a"}})
    EXPECT_EQ(parse_slot(s.text).jiv, s.jiv) << s.text;
  struct Graft {
    std::string text;
    std::string want;  // kind:jiv, or the refusal
  };
  // Folds a result into one string so that values and refusals fit one table: "jiv:beta" gives
  // "1:beta", the anchor "0:" and a shell "2:". The digits are the enum's underlying values, so
  // reordering the kinds breaks these rows.
  auto graft = [](std::string_view t) -> std::string {
    auto b = parse_graft_slot(t);
    if (!b) return b.error();
    return std::to_string(static_cast<int>(b->kind)) + ":" + b->jiv;
  };
  for (const Graft& g : {Graft{"a", "0:"}, Graft{"anchor", "0:"}, Graft{"jiv:beta", "1:beta"}, Graft{"-", "2:"},
                         Graft{"shell", "2:"}, Graft{"b", "graft --slot must be anchor|jiv:<id>|- (shell), got \"b\""}})
    EXPECT_EQ(graft(g.text), g.want) << g.text;
  ::unsetenv("JIV_PANE");
  EXPECT_EQ(parse_at("current").error(), "--at current requires a numeric JIV_PANE (run it inside a mux pane)");
  ::setenv("JIV_PANE", "31", 1);
  // The variable is looked up at each call, so the value set just above takes effect at once.
  EXPECT_EQ(*parse_at("current"), 31u);
  ::unsetenv("JIV_PANE");
  EXPECT_EQ(*parse_at("+7"), 7u);
  EXPECT_EQ(*parse_at("12"), 12u);
  // The long number is 2^64, one more than a uint64_t can hold, so overflow is refused and does
  // not wrap to 0. A sign without digits, trailing letters and a leading space are refused too.
  for (const char* bad : {"", "+", "-", "-3", "7x", "18446744073709551616", " 7"})
    EXPECT_EQ(parse_at(bad).error(), "--at must be `current` or a numeric pane id") << bad;
}

TEST(LayoutVerbSpecFiles, ApplySpecFilesAndTheirRefusals) {
  // The extra key `other` shows that unknown keys are ignored.
  const std::string good =
      spec_file("good.toml", "template = \"main-left\"\nslots = [\"jiv:alpha\", \"-\"]\nother = 1\n");
  auto spec = load_spec_file(good);
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(proto::records::to_text(*spec), R"({"template":"main-left","slots":[{"jiv":"alpha"},"shell"]})");
  struct Case {
    std::string name, text, want;  // want: the refusal after "parsing PATH: "
  };
  // In twice.toml "a" and "jiv:a" are one and the same binding, so the duplicate is found after
  // parsing the slots and not by comparing their text. The syntax case leaves `want` empty because
  // the TOML parser words that message, and only the prefix is checked.
  const Case cases[] = {
      {"noslots.toml", "template = \"main-left\"\n", "missing field `slots`"},
      {"notemplate.toml", "slots = []\n", "missing field `template`"},
      {"badtype.toml", "template = 3\nslots = []\n", "invalid type for `template`: expected a string"},
      {"badslot.toml", "template = \"main-left\"\nslots = [1]\n",
       "invalid type for `slots`: expected an array of strings"},
      {"twice.toml", "template = \"main-left\"\nslots = [\"a\", \"jiv:a\"]\n", "slot 1 binds \"a\" as slot 0 does"},
      {"syntax.toml", "template = [\n", ""},
  };
  for (const Case& c : cases) {
    const std::string path = spec_file(c.name, c.text);
    auto r = load_spec_file(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().rfind("parsing " + path + ": ", 0), 0u) << r.error();
    if (!c.want.empty()) {
      EXPECT_EQ(r.error(), "parsing " + path + ": " + c.want);
    }
  }
  // Kept out of the table because this refusal carries no "parsing PATH" prefix.
  const std::string unknown = spec_file("unknown.toml", "template = \"grid2x2\"\nslots = []\n");
  EXPECT_EQ(load_spec_file(unknown).error(),
            "unknown template grid2x2 (main-left|main-top|row-thirds|col-thirds|grid-2x2)");
  const std::string dir = (jiv::testing::tree() / "adir").string();
  std::filesystem::create_directories(dir);
  EXPECT_EQ(load_spec_file(dir).error().rfind("reading " + dir + ": ", 0), 0u) << "only a regular file is read";
  EXPECT_EQ(load_spec_file(dir + "/none").error().rfind("reading " + dir + "/none: ", 0), 0u);
  // The file is one long comment, which is valid TOML. Were it read in full, the error would be a
  // missing field after "parsing"; the "reading" prefix shows that the size stopped it.
  const std::string big = spec_file("big.toml", "# " + std::string(2 * 1024 * 1024, 'x') + "\n");
  EXPECT_EQ(load_spec_file(big).error().rfind("reading " + big + ": ", 0), 0u) << "a capped read";
}

TEST(LayoutVerbSpecFiles, AnchoredSpecsReadAsTomlElseJson) {
  // The weight 1 is written as an integer on purpose: it must be accepted and come out as 1.0.
  const std::string toml_spec = spec_file("a.toml", R"(version = 1
[tree.split]
axis = "Horizontal"
children = [{weight = 1, tree = {slot = "a"}}, {weight = 2.5, tree = {slot = "b"}}]
[[slots]]
name = "a"
binding = "anchor"
[[slots]]
name = "b"
binding = {jiv = "beta"}
cwd = "/w"
)");
  auto t = load_anchored_spec_file(toml_spec);
  ASSERT_TRUE(t) << t.error();
  const std::string json_text =
      R"({"version":1,"tree":{"split":{"axis":"Horizontal","children":[{"weight":1.0,"tree":{"slot":"a"}},{"weight":2.5,"tree":{"slot":"b"}}]}},"slots":[{"name":"a","binding":"anchor"},{"name":"b","binding":{"jiv":"beta"},"cwd":"/w"}]})";
  EXPECT_EQ(proto::records::to_text(*t), json_text);
  // Feeds the expected text back in as JSON, so both formats must yield equal specs. It also shows
  // that a slot without `cwd` reads the same as one where the key was left out on output.
  auto j = load_anchored_spec_file(spec_file("a.json", json_text));
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(*j, *t);
  const std::string neither = spec_file("n.txt", "{ not = [ either");
  auto n = load_anchored_spec_file(neither);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().rfind("parsing " + neither + " (tried TOML then JSON): ", 0), 0u) << n.error();
  // The file is good JSON, so the message has no "tried TOML then JSON" part: the duplicate name
  // is found after the format has been settled.
  const std::string twice = spec_file(
      "twice.json",
      R"({"version":1,"tree":{"slot":"a"},"slots":[{"name":"a","binding":"anchor"},{"name":"a","binding":"shell"}]})");
  EXPECT_EQ(load_anchored_spec_file(twice).error(), "parsing " + twice + ": slot \"a\" is defined twice");
}

}  // namespace
}  // namespace jiv::mux_cli::layout_verb
