// The README's quick start as a newcomer types it: the lines of its marked block,
// read out of README.md itself so the two cannot drift, run in order in one bash
// with the harness stand-ins where `claude` and `codex` would be on PATH, in a
// fresh home and a fresh git checkout. A line that fails stops the run and fails
// the test with that line named.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_support.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using nlohmann::json;

// The markers of the README's blocks: the lines typed in order, and the attach.
constexpr std::string_view kMarker = "<!-- quick-start:";
constexpr std::string_view kAttachMarker = "<!-- quick-start-attach:";
// What the Codex stand-in answers every turn, so the ask's answer is told apart.
constexpr const char* kThreadAnswer = "the greeting reads hello";

/// The lines of the fenced block that follows the marker, or why there are none.
struct QuickStart {
  std::vector<std::string> lines;
  std::string error;
};

QuickStart quick_start_of(const std::string& markdown, std::string_view marker = kMarker) {
  std::istringstream in(markdown);
  std::string line;
  bool marked = false;
  while (std::getline(in, line))
    if (line.starts_with(marker)) {
      marked = true;
      break;
    }
  if (!marked) return {{}, "no quick-start marker"};
  if (!std::getline(in, line) || !line.starts_with("```")) return {{}, "the marker is not followed by a fenced block"};
  QuickStart q;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("```")) {
      if (q.lines.empty()) return {{}, "the quick-start block is empty"};
      return q;
    }
    q.lines.push_back(line);
  }
  return {{}, "the quick-start block is never closed"};
}

TEST(QuickStartBlock, IsReadFromTheMarkedFenceOnly) {
  struct Case {
    std::string name, markdown;
    std::vector<std::string> lines;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"marked block", "intro\n```sh\nnot this\n```\n<!-- quick-start: x -->\n```sh\na\n\nb # c\r\n```\n```sh\nd\n```\n",
       {"a", "", "b # c"}, ""},
      {"no marker", "```sh\na\n```\n", {}, "no quick-start marker"},
      {"prose after the marker", "<!-- quick-start: x -->\ntext\n```sh\na\n```\n", {},
       "the marker is not followed by a fenced block"},
      {"empty block", "<!-- quick-start: x -->\n```sh\n```\n", {}, "the quick-start block is empty"},
      {"unclosed block", "<!-- quick-start: x -->\n```sh\na\n", {}, "the quick-start block is never closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = quick_start_of(c.markdown);
    EXPECT_EQ(q.lines, c.lines);
    EXPECT_EQ(q.error, c.error);
  }
  // Each marker finds its own block, whichever comes first.
  const std::string both = "<!-- quick-start-attach: y -->\n```sh\njiv\n```\n<!-- quick-start: x -->\n```sh\na\n```\n";
  EXPECT_EQ(quick_start_of(both).lines, std::vector<std::string>{"a"});
  EXPECT_EQ(quick_start_of(both, kAttachMarker).lines, std::vector<std::string>{"jiv"});
}

struct Ran {
  int exit_code = -1;
  std::string out, err;
};

struct QuickStartRun : ::testing::Test {
  DaemonReaper reaper;
  fs::path work = tree() / "work";
  fs::path path_dir = tree() / "path";
  fs::path mux_dir = tree() / "mux";

  void SetUp() override {
    for (const auto& d : {work, path_dir, tree() / "fake"}) fs::create_directories(d);
    // Only the harness stand-ins take the place of outside programs: no front end.
    for (const char* harness : {"claude", "codex"}) fs::create_symlink(fake_bin(harness), path_dir / harness);
    ASSERT_EQ(run({"/usr/bin/git", "init", "-q", work.string()}).exit_code, 0);
  }

  // Whatever the run left (a pane keeper, the web bridge) goes with the tree.
  void TearDown() override { end_processes_of(tree()); }

  RunOptions opts() const {
    RunOptions o = daemon_env();
    for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                          "CLAUDECODE", "JIV_AGENT_SELF", "JIV_BIN", "JIV_PY", "JIV_SPAWN_GATE", "JIV_NODE",
                          "JIV_AGENTS_RUNTIME", "JIV_AGENTS_BIN", "JIV_SERVER", "JIV_SESSION", "JIV_PANE",
                          "CLAUDE_CONFIG_DIR", "JIV_PROCESS_ADMISSION", "JIV_PROCESS_ADMISSION_MAX", "JIV_CLAUDE_BIN",
                          "JIV_CODEX_BIN", "CODEX_HOME", "JIV_AUTO_CONTINUE", "CI"})
      o.env[v] = std::nullopt;
    // The programs as the README puts them on PATH, then the stand-ins.
    o.env["PATH"] = bin("jiv").parent_path().string() + ":" + path_dir.string() + ":/usr/bin:/bin";
    o.env["JIV_MUX_DIR"] = mux_dir.string();
    o.env["TMPDIR"] = tree().string();
    o.env["JIV_CLAUDE_PROJECTS_DIR"] = (tree() / "projects").string();
    o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
    o.env["JIV_TEST_HERMETIC"] = "1";
    o.env["FAKE_CODEX_REPLY"] = kThreadAnswer;
    o.env["FAKE_CODEX_ROLLOUTS"] = "1";
    o.cwd = work;
    o.timeout_ms = 240000;
    return o;
  }

  // Runs `lines` as one script in `bash -e -x -o pipefail`. Its output goes to files,
  // not to pipes: a line that leaves a program in the background (the web bridge)
  // would otherwise hold the pipes open past the script's end.
  Ran run_lines(const std::vector<std::string>& lines, const std::string& name) const {
    const fs::path script = tree() / (name + ".sh"), out = tree() / (name + ".out"), err = tree() / (name + ".err");
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_file(script, text);
    auto r = run({"/bin/bash", "-c", R"(exec bash -e -x -o pipefail "$0" >"$1" 2>"$2" </dev/null)", script.string(),
                  out.string(), err.string()},
                 opts());
    return {r.exit_code, read_file(out), read_file(err)};
  }

  // Runs `line` in a terminal of its own (script(1)); once the screen shows `seen`,
  // types the prefix and d. The screen's bytes come back without the escape
  // character, so plain text in them can be looked for.
  Ran run_attached(const std::string& line, const std::string& seen) const {
    const fs::path out = tree() / "attach.out", keys = tree() / "attach.keys", script = tree() / "attach.sh";
    write_file(script, line + "\n");
    // The keys go through a FIFO held open until the screen is up, so none reaches
    // the terminal before the client has taken it.
    const std::string driver = R"(mkfifo "$KEYS" || exit 1
script -q -e -c "stty rows 30 cols 100; bash -e \"$SCRIPT\"" /dev/null <"$KEYS" >"$OUT" 2>&1 &
attached=$!
exec 3>"$KEYS"
for i in $(seq 1200); do
  tr -d '\033' <"$OUT" 2>/dev/null | grep -qF "$SEEN" && break
  kill -0 $attached 2>/dev/null || break
  sleep 0.1
done
printf '\002d' >&3
wait $attached)";
    RunOptions o = opts();
    o.env["KEYS"] = keys.string();
    o.env["OUT"] = out.string();
    o.env["SCRIPT"] = script.string();
    o.env["SEEN"] = seen;
    o.env["TERM"] = "xterm-256color";
    auto r = run({"/bin/bash", "-c", driver}, o);
    std::string screen = read_file(out);
    std::erase(screen, '\033');
    return {r.exit_code, screen, r.err};
  }

  // The address the web bridge printed, once it has printed it.
  std::string board_address(const std::string& out_file) const {
    std::string url;
    eventually(
        [&] {
          const std::string out = read_file(tree() / out_file);
          const auto at = out.find("http://127.0.0.1:");
          if (at == std::string::npos) return false;
          url = out.substr(at, out.find('\n', at) - at);
          return true;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    return url;
  }

  // The backlog board's model as the board page reads it, through its token.
  json board_model(const std::string& address) const {
    const auto q = address.find("/?t=");
    if (q == std::string::npos) return nullptr;
    const std::string model = address.substr(0, q) + "/backlog/model.json?t=" + address.substr(q + 4);
    json got;
    eventually(
        [&] {
          auto r = run({"/usr/bin/curl", "-s", "-f", "--max-time", "10", model});
          got = json::parse(r.out, nullptr, false);
          return r.exit_code == 0 && got.is_object();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200));
    return got;
  }
};

// The last traced command of a failed run: the line that stopped it.
std::string failed_line(const Ran& r) {
  const auto at = r.err.rfind("\n+ ");
  return at == std::string::npos ? r.err : r.err.substr(at + 1);
}

// The cards of one board column, by title.
std::vector<std::string> titles_in(const json& model, const std::string& column) {
  std::vector<std::string> out;
  if (!model.is_object() || !model.contains("lanes")) return out;
  for (const auto& lane : model["lanes"])
    for (const auto& cell : lane.value("cells", json::array()))
      if (cell.value("column", "") == column)
        for (const auto& card : cell.value("cards", json::array())) out.push_back(card.value("title", ""));
  return out;
}

TEST_F(QuickStartRun, EveryLineOfTheReadmeWorks) {
  const auto q = quick_start_of(read_file(source_path("README.md")));
  ASSERT_EQ(q.error, "");
  // The board is looked at while it runs: the lines before the one that stops it
  // run first, the rest after the look.
  const auto stop = std::find_if(q.lines.begin(), q.lines.end(),
                                 [](const std::string& l) { return l.starts_with("jiv mux serve --stop"); });
  ASSERT_NE(stop, q.lines.end()) << "the quick start no longer stops the web board";
  const std::vector<std::string> first(q.lines.begin(), stop), rest(stop, q.lines.end());

  const Ran started = run_lines(first, "first");
  ASSERT_EQ(started.exit_code, 0) << "README line failed: " << failed_line(started) << "\n--- output:\n"
                                  << started.out;

  // The pane agent answered what it was sent, and the thread agent answered the ask.
  EXPECT_NE(started.out.find("heard: read the README and summarise it"), std::string::npos) << started.out;
  EXPECT_NE(started.out.find(kThreadAnswer), std::string::npos) << started.out;
  // Its log is the thread's rollout: the ask is in it.
  EXPECT_NE(started.out.find(R"("text":"what did you change?")"), std::string::npos) << started.out;

  // Attached, the terminal shows the pane agent's answer; the prefix and d detach.
  const auto attach = quick_start_of(read_file(source_path("README.md")), kAttachMarker);
  ASSERT_EQ(attach.error, "");
  ASSERT_EQ(attach.lines.size(), 1u);
  const Ran attached = run_attached(attach.lines[0], "heard: read the README");
  EXPECT_EQ(attached.exit_code, 0) << attached.err << attached.out;
  EXPECT_NE(attached.out.find("heard: read the README"), std::string::npos) << attached.out;
  EXPECT_NE(attached.out.find("jiv: detached"), std::string::npos) << attached.out;

  // The node the backlog lines filed was closed, and the board shows it done.
  const std::string address = board_address("first.out");
  ASSERT_FALSE(address.empty()) << started.out;
  const json model = board_model(address);
  EXPECT_EQ(titles_in(model, "Done"), std::vector<std::string>{"Write the greeting"}) << model.dump();

  const Ran ended = run_lines(rest, "rest");
  ASSERT_EQ(ended.exit_code, 0) << "README line failed: " << failed_line(ended) << "\n--- output:\n" << ended.out;
  // Nothing of the mux is left: the panes were removed with their agents and the
  // server was killed, and the web bridge no longer answers.
  EXPECT_FALSE(fs::exists(mux_dir / "main.sock"));
  EXPECT_NE(run({"/usr/bin/curl", "-s", "-f", "--max-time", "10", address}).exit_code, 0);
}

// The run stops at the first line that fails and names it, so a README command
// that stops working cannot pass behind the ones after it.
TEST_F(QuickStartRun, ALineThatFailsStopsTheRunAndIsNamed) {
  const Ran r = run_lines({"jiv-agents state-root", "jiv-agents no-such-verb", "jiv-agents state-root"}, "broken");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(failed_line(r).substr(0, 26), "+ jiv-agents no-such-verb\n") << r.err;
  EXPECT_EQ(r.out, (tree() / "home" / ".jiv").string() + "\n") << "the line after the failure ran";
}

}  // namespace
}  // namespace jiv::testing
