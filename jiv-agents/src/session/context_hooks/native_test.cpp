#include "session/context_hooks/native.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::context_hooks {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using namespace std::chrono_literals;

// `body` is raw JSON members without braces. The three members fixed here are what makes a row
// count; the rows written out by hand below each change one of them in order to be left out.
std::string row(const std::string& body) {
  return R"({"lifecycle":"harness_native","measurement":"directive_bytes","packet_eligible":true,)" + body + "}";
}

// A cell for harness "other" with an empty manifest comes first. A lookup that falls back to the
// first cell thus yields no cells, which tells it apart from a real match.
std::string answer_of(const std::string& rows, const std::string& harness = "claude",
                      const std::string& entry = "startup") {
  return R"({"cells":[{"harness":"other","entry_state":"startup","compiled":{"source_manifest":[]}},)"
         R"({"harness":")" + harness + R"(","entry_state":")" + entry + R"(","compiled":{"source_manifest":[)" + rows +
         "]}}]}";
}

TEST(ContextHooksNative, AnswerShapes) {
  struct Case {
    std::string answer;
    std::string error;  // empty: cells
  } faults[] = {
      {"not json", "unparseable json: *"},
      {R"({"other":[]})", "no `cells` array"},
      {R"({"cells":{}})", "no `cells` array"},
      {R"({"cells":[]})", "empty `cells` array"},
      {R"({"cells":[{"harness":"claude","entry_state":"startup"}]})", "no `compiled.source_manifest`"},
      {R"({"cells":[{"compiled":{"source_manifest":{}}}]})", "no `compiled.source_manifest`"},
  };
  for (const auto& c : faults) {
    auto r = native_cells(c.answer, "claude", "startup");
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.answer;
    const std::string& e = std::get<std::string>(r);
    // A trailing `*` asks for a prefix match only, so the parser's own wording after it may vary.
    if (c.error.back() == '*') {
      EXPECT_EQ(e.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << e;
    } else {
      EXPECT_EQ(e, c.error);
    }
  }

  // Eight rows go in and five cells come out. The rows "x", "y" and "z" fail on eligibility,
  // lifecycle and measurement in turn, and are dropped without an error.
  const std::string rows = row(R"("source_id":"claude-md","status":"reachable","bytes":40,"carrier":"file","content_hash":"h1")") +
                           "," + row(R"("source_id":"frac","status":"observed","bytes":12.5)") + "," +
                           row(R"("source_id":"gone","status":"missing")") + "," +
                           row(R"("source_id":"denied","status":"unreadable","error":"EACCES")") + "," +
                           R"({"lifecycle":"harness_native","measurement":"directive_bytes","packet_eligible":false,"source_id":"x"},)"
                           R"({"lifecycle":"plugin","measurement":"directive_bytes","packet_eligible":true,"source_id":"y"},)"
                           R"({"lifecycle":"harness_native","measurement":"other","packet_eligible":true,"source_id":"z"},)" +
                           row(R"("status":"observed","bytes":1)");
  auto r = native_cells(answer_of(rows), "claude", "startup");
  ASSERT_TRUE(std::holds_alternative<NativeCells>(r)) << std::get<std::string>(r);
  const auto& n = std::get<NativeCells>(r);
  ASSERT_EQ(n.cells.size(), 5u);
  // Status "reachable" is reported as "observed", and members the row lacks become null. Comparing
  // the dump also fixes the key order.
  EXPECT_EQ(n.cells[0].dump(),
            R"({"source_id":"claude-md","carrier":"file","status":"observed","error":null,"bytes":40,"estimated_tokens":null,"content_hash":"h1"})");
  // A fractional byte count stays in the cell but also adds a row error, so the value is kept
  // while the measurement counts as incomplete.
  EXPECT_EQ(n.cells[1]["bytes"], 12.5);
  // A row without `source_id` still gives a cell, with an empty id and no error.
  EXPECT_EQ(n.cells[4]["source_id"], "");
  EXPECT_EQ(n.row_errors, (std::vector<std::string>{"frac: observed row has non-integer bytes", "gone: unobserved",
                                                      "denied: EACCES"}));

  // No cell for the harness and entry state: the first cell answers.
  auto fallback = native_cells(answer_of(row(R"("source_id":"a","status":"observed","bytes":1)"), "codex"), "gemini",
                               "resume");
  ASSERT_TRUE(std::holds_alternative<NativeCells>(fallback));
  EXPECT_TRUE(std::get<NativeCells>(fallback).cells.empty());
}

// The stand-in `jiv`, alone on a directory put first on PATH.
struct Observer {
  fs::path fake = t::tree() / "fake-jiv";
  fs::path bin = t::tree() / "observer-bin";
  Observer() {
    fs::create_directories(bin);
    fs::create_symlink(t::fake_bin("jiv"), bin / "jiv");
  }
  // Both paths contain a space, so the recorded call shows that each one arrives as a single
  // argument.
  CoreInput input() const {
    CoreInput in;
    in.plugin_root = "/plugin root";
    in.cwd = "/host dir";
    in.observer_timeout = 5s;
    return in;
  }
  void answer(const std::string& text) const { t::write_file(fake / "answers" / "context-audit", text); }
};

TEST(ContextHooksNative, ObserverRuns) {
  Observer o;
  t::EnvScope env({{"PATH", o.bin.string() + ":/usr/bin:/bin"}, {"JIV_FAKE_DIR", o.fake.string()}});
  o.answer(answer_of(row(R"("source_id":"agents-md","status":"observed","bytes":3,"content_hash":"h")"), "codex",
                     "resume"));
  auto r = measure_native(o.input(), "codex", "resume");
  ASSERT_TRUE(std::holds_alternative<NativeCells>(r)) << std::get<std::string>(r);
  EXPECT_EQ(std::get<NativeCells>(r).cells.size(), 1u);
  const std::string calls = t::read_file(o.fake / "calls.jsonl");
  EXPECT_NE(calls.find(R"(["doctor","--context-audit","--source","/plugin root","--context-host","/host dir",)"
                       R"("--context-harness","codex","--context-entry","resume","--json"])"),
            std::string::npos)
      << calls;

  // The good answer written above stays in place, so each failure comes from the knobs or the
  // timeout alone. In the first case only the last stderr line is quoted, without its line ending
  // and with the escape byte spelled out as text.
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    std::chrono::duration<double> timeout;
    std::string error;
  } cases[] = {
      {{{"FAKE_JIV_EXIT", "2"}, {"FAKE_JIV_STDERR", "first line\nsecond \x1b[31mline\r\n"}}, 5s,
       "exited 2: second \\x1b[31mline"},
      {{{"FAKE_JIV_EXIT", "2"}}, 5s, "exited 2"},
      {{{"FAKE_JIV_GARBAGE", R"({"no":"cells"})"}}, 5s, "no `cells` array"},
      {{{"FAKE_JIV_DELAY_MS", "20000"}}, 0.25s, "timed out after 0.25s"},
  };
  for (const auto& c : cases) {
    t::EnvScope knobs(c.knobs);
    CoreInput in = o.input();
    in.observer_timeout = c.timeout;
    auto failed = measure_native(in, "codex", "resume");
    ASSERT_TRUE(std::holds_alternative<std::string>(failed)) << c.error;
    EXPECT_EQ(std::get<std::string>(failed), c.error);
  }
}

TEST(ContextHooksNative, NoObserverOnPath) {
  // This test does not create the directory, so the lookup of `jiv` finds nothing and the failure
  // comes from the spawn, not from an answer.
  t::EnvScope env({{"PATH", (t::tree() / "empty-bin").string()}});
  CoreInput in;
  in.plugin_root = "p";
  in.cwd = ".";
  auto r = measure_native(in, "claude", "startup");
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "spawn failed: entity not found");
  // Whole seconds print without a decimal part, whereas the timeout case above shows 0.25 kept as
  // it is.
  EXPECT_EQ(seconds_text(3s), "3");
}

}  // namespace
}  // namespace jiv::context_hooks
