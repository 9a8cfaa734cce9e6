// The task-context doors as their callers meet them through the built
// jiv-agents: the door mechanics shared by all six, and one attempt's road from
// prepare to the gate that catches a source changed behind its back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using Json = json_text::Json;

// Sends each task-context verb its request on stdin through one helper and checks exit code,
// stdout and stderr. Two tests loop over verbs and malformed requests to pin the argument and
// parse rules. The last is a chain: prepare writes a binding file and returns its digest, payload
// finds that file through the environment, the gate finds it through a path inside its request,
// and show must give the same digest back. Those steps share one checkout and one file, so the
// gate has to pass before the source is edited.
ProcResult door(const std::string& verb, const std::string& input, std::vector<std::string> args = {},
                std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> argv = {bin("jiv-agents").string(), verb};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.input = input;
  o.env = std::move(env);
  // emplace leaves an existing key alone, so a value the test passed wins. Otherwise the variable
  // is cleared, and one set in the surrounding environment cannot decide the result.
  o.env.emplace("JIV_TASK_CONTEXT_FILE", std::nullopt);
  o.cwd = tree();
  return run(argv, o);
}

// The second string is the usage line without its "usage: jiv-agents " lead, which the test adds
// along with the line end.
const std::vector<std::pair<std::string, std::string>> kUsage = {
    {"task-context-payload",
     "task-context-payload  (one JSON request on stdin: path? - defaults to $JIV_TASK_CONTEXT_FILE)"},
    {"task-context-prepare", "task-context-prepare  (one JSON request on stdin: binding, out?)"},
    {"task-context-revalidate",
     "task-context-revalidate  (one JSON request on stdin: binding, expect{node,attempt,session}, root)"},
    {"task-context-gate", "task-context-gate  (one JSON request on stdin: node, root, binding?, expect?, env?)"},
    {"task-context-show", "task-context-show  (one JSON request on stdin: binding)"},
    {"task-context-stage", "task-context-stage  (one JSON request on stdin: binding, to)"},
};

TEST(TaskContextDoors, HelpAnywhereAndNoOtherArguments) {
  for (const auto& [verb, usage] : kUsage) {
    SCOPED_TRACE(verb);
    // Help wins wherever it stands, even after "--", and before stdin is parsed: the input here is
    // not JSON, yet the exit code is 0. Only the first list spells out its type; the others take
    // theirs from it.
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"x", "-h"}, {"--", "--help"}}) {
      auto r = door(verb, "this is not read", args);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, "usage: jiv-agents " + usage + "\n");
      EXPECT_EQ(r.err, "");
    }
    // "--helpme" shows that the flag is matched as a whole word, and "{}" that a request given as
    // an argument is refused even with a good one on stdin.
    for (std::vector<std::string> args : {std::vector<std::string>{"--helpme"}, {"{}"}}) {
      auto r = door(verb, "{}", args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "jiv-agents: unexpected arguments; the request rides stdin\n");
    }
  }
}

TEST(TaskContextDoors, RequestsThatAreNoOneJsonValueExitTwo) {
  struct Case {
    std::string input;
    std::string lead;
  };
  // Nothing, two values and a cut-off object all fail in the parser. Byte 0xff can never occur in
  // UTF-8, and that input is turned away as unreadable before parsing, hence the different lead.
  for (const auto& c : std::vector<Case>{{"", "jiv-agents: bad request JSON: "},
                                         {"{} {}", "jiv-agents: bad request JSON: "},
                                         {"{\"binding\":", "jiv-agents: bad request JSON: "},
                                         {"\"\xff\"", "jiv-agents: could not read stdin: "}}) {
    auto r = door("task-context-show", c.input);
    EXPECT_EQ(r.exit_code, 2) << c.input;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.lead, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line";
    // Only the parser's errors carry a position, so the unreadable input is left out of this
    // check.
    if (c.lead.find("JSON") != std::string::npos) {
      EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err;
    }
  }
  // Any JSON value is a request; an array simply has no members.
  auto array = door("task-context-show", " [ {\"binding\": 1} ] \n");
  // A request that parses but lacks what the door needs gets its answer on stdout with exit code
  // 0. Exit code 2 is kept for input that is no request.
  EXPECT_EQ(array.exit_code, 0);
  EXPECT_EQ(array.out, "{\"ok\":false,\"reason\":\"malformed_binding: missing binding\"}\n");
  EXPECT_EQ(array.err, "");
}

std::string sha(const std::string& s) { return digest::hex(digest::sha256(s)); }

TEST(TaskContextDoors, PreparePayloadGateAndAStaleSource) {
  const fs::path wt = tree() / "checkout";
  write_file(wt / "src/main.cpp", "int main() { return 0; }\n");
  write_file(wt / "README", "hello\n");
  // Read back from disk, so the digest and size in the binding describe the very bytes the gate
  // will read.
  const std::string main_cpp = read_file(wt / "src/main.cpp");
  // The numbers have to agree with each other: source_bytes is the sum of the two byte_size
  // values, 25 + 6 = 31. The blank entry among the constraints is there to be dropped from the
  // payload block.
  const Json binding{{"version", 1},
                     {"node", "jiv-42"},
                     {"attempt", "2"},
                     {"harness", "codex"},
                     {"session", "019a-thread"},
                     {"worktree", wt.string()},
                     {"plan_path", "plans/jiv-42.md"},
                     {"plan_digest", sha("plan")},
                     {"bundle_reference", "bundles/jiv-42.tar"},
                     {"bundle_digest", sha("bundle")},
                     {"required_constraints", Json::array({"keep the wire stable", " ", "no new settings"})},
                     {"required_sources",
                      Json::array({Json{{"path", "src/main.cpp"},
                                        {"content_revision", "abc123"},
                                        {"content_digest", sha(main_cpp)},
                                        {"byte_size", main_cpp.size()}},
                                   Json{{"path", "README"},
                                        {"content_revision", "abc123"},
                                        {"content_digest", sha("hello\n")},
                                        {"byte_size", 6}}})},
                     {"source_bytes", main_cpp.size() + 6},
                     {"payload_bytes", 900},
                     {"stage", "prepared"}};
  // The test does not create state/attempts, so prepare has to make the directories as well as the
  // file.
  const fs::path file = tree() / "state/attempts/jiv-42-2.json";

  auto prepared = door("task-context-prepare", Json{{"binding", binding}, {"out", file.string()}}.dump());
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  auto answer = json_text::parse(prepared.out);
  ASSERT_TRUE(answer) << prepared.out;
  ASSERT_EQ((*answer)["ok"], true) << prepared.out;
  // The digest is taken from the answer and not computed here; the later doors are held to this
  // same value.
  const std::string digest = (*answer)["binding_digest"];
  // Parsing and dumping again must give the same bytes, so stray spaces in the answer would fail.
  EXPECT_EQ(prepared.out, json_text::compact_dumps(*answer, false) + "\n") << "compact, one line";
  ASSERT_TRUE(fs::is_regular_file(file));

  const std::map<std::string, std::optional<std::string>> env = {{"JIV_TASK_CONTEXT_FILE", file.string()}};
  // The request names no path, which leaves the environment variable as the source of the binding.
  auto payload = door("task-context-payload", "{}", {}, env);
  ASSERT_EQ(payload.exit_code, 0);
  auto block = json_text::parse(payload.out);
  ASSERT_TRUE(block);
  // Two bullets for three constraints: the blank one gets no line.
  EXPECT_EQ((*block)["block"],
            "<task-context node=\"jiv-42\" attempt=\"2\" binding_digest=\"" + digest +
                "\" stage=\"prepared\">\nRequired constraints:\n- keep the wire stable\n- no new settings\n"
                "</task-context>\nThe binding pointer is not a read; required sources revalidate through the "
                "resume receipt context gate.");

  // The request carries no binding. The file's path travels in its env member, since the helper
  // clears the real variable for this run.
  const Json gate_request{{"node", "jiv-42"},
                          {"root", wt.string()},
                          {"expect", {{"session", "019a-thread"}}},
                          {"env", {{"JIV_TASK_CONTEXT_FILE", file.string()}}}};
  auto pass = door("task-context-gate", gate_request.dump());
  EXPECT_EQ(pass.exit_code, 0);
  // The attempt is not in the request, so it comes from the binding file; checked_sources counts
  // the two required sources.
  EXPECT_EQ(pass.out,
            "{\"ok\":true,\"declared\":true,\"answer\":{\"ok\":true,\"node\":\"jiv-42\",\"attempt\":\"2\","
            "\"stage\":\"prepared\",\"checked_sources\":2}}\n");

  // One byte of one source changes; the size stays.
  std::string changed = main_cpp;
  // The only '0' in the text is the return value at index 20. The file keeps its 25 bytes, so a
  // size check alone would miss the change and the digest must catch it.
  changed[changed.find('0')] = '1';
  write_file(wt / "src/main.cpp", changed);
  auto stale = door("task-context-gate", gate_request.dump());
  EXPECT_EQ(stale.exit_code, 0);
  // The detail member holds the inner answer as JSON text within a string, which is why its quotes
  // are escaped twice in this literal.
  EXPECT_EQ(stale.out,
            "{\"ok\":false,\"reason\":\"context_stale_source\",\"detail\":"
            "\"{\\\"ok\\\":false,\\\"reason\\\":\\\"stale_source: src/main.cpp\\\"}\"}\n");
  EXPECT_EQ(stale.err, "");

  // The file the gate read is the one prepare wrote, unchanged by either door.
  auto shown = door("task-context-show", Json{{"binding", *json_text::parse(read_file(file))}}.dump());
  EXPECT_EQ((*json_text::parse(shown.out))["binding"]["binding_digest"], digest);
}

}  // namespace
}  // namespace jiv::testing
