/*
 * Runs the worker binary as a child process in its one-shot store mode, one JSON request per run,
 * and checks the exit code, stderr and the JSON reply on stdout. Most tests seed a store in the
 * test tree first, so a later run sees an earlier one's effect only through the files on disk.
 * They cover framing, concurrent writers, the request methods, the guard on the default store, the
 * size cap and the request log. The last three tests call the argument parser, the path
 * containment check and the keeper scan directly in this process.
 */
#include "graph/keeper_serve/store_exec.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace se = jiv::store_exec;
namespace fs = std::filesystem;
using jiv::json_text::Json;

namespace {

jiv::testing::ProcResult exec(const fs::path& graph, const std::string& input,
                              std::map<std::string, std::optional<std::string>> env = {}) {
  jiv::testing::RunOptions o;
  o.input = input;
  o.env = std::move(env);
  return jiv::testing::run({jiv::testing::bin("jiv-agents-worker").string(), "--store-exec", "--graph", graph.string()},
                           o);
}

// Stderr carries this fixed line whatever went wrong; the cause is only in the JSON reply, so
// tests compare stderr as a whole.
const char* const kFailed = "jiv-agents-worker: store request failed (see reply on stdout)\n";

void seed_two() {
  Json a = Json::object(), b = Json::object();
  a["id"] = "N1";
  a["title"] = "First node of the lane";
  b["id"] = "N2";
  b["title"] = "Second node of the lane";
  jiv::graph_test::seed({a, b});
}

TEST(StoreExec, OneRequestOneReply) {
  seed_two();
  // Text that is not JSON has no id to echo, so the reply falls back to id 0.
  auto bad = exec(jiv::graph_test::graph(), "nope\n");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, kFailed);
  Json reply = Json::parse(bad.out);
  EXPECT_EQ(reply["id"], 0);
  EXPECT_EQ(reply["error"]["kind"], "malformed_frame");
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix check. The parser's own wording after the colon is left open.
  EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind("request is not JSON: ", 0), 0u);
  EXPECT_EQ(bad.out.back(), '\n');

  // No line feed ends this request, unlike the first one: the end of the input completes it too.
  auto read = exec(jiv::graph_test::graph(), R"({"id":2,"method":"read"})");
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.err, "");
  Json r = Json::parse(read.out);
  EXPECT_EQ(r["id"], 2);
  EXPECT_EQ(r["result"]["entries"].size(), 2u);
  // The lane keeps no ledger between runs.
  auto status = exec(jiv::graph_test::graph(), R"({"id":3,"method":"write_status","params":{"request_id":"x"}})");
  EXPECT_EQ(Json::parse(status.out)["result"], Json::parse(R"({"state":"unknown"})"));
}

// Eight separate processes race on one store, each changing a different node. A lost update would
// show as an old title or as a version that rose by less than eight.
TEST(StoreExec, EightTypedWritersOfDifferentNodesAllLand) {
  std::vector<Json> rows;
  for (int i = 0; i < 8; ++i) {
    Json n = Json::object();
    n["id"] = "W" + std::to_string(i);
    n["title"] = "Writer node " + std::to_string(i);
    rows.push_back(n);
  }
  jiv::graph_test::seed(rows);
  const fs::path g = jiv::graph_test::graph();
  auto version = [&] {
    auto r = exec(g, R"({"id":1,"method":"api","params":{"op":"version"}})");
    return Json::parse(r.out)["result"]["version"].get<std::int64_t>();
  };
  std::int64_t before = version();
  // Sized up front so that each thread assigns its own element. Growing the vector from the
  // threads would need a lock.
  std::vector<jiv::testing::ProcResult> out(8);
  std::vector<std::thread> writers;
  // The index is captured by value because the loop changes it while threads start; the rest is
  // captured by reference and outlives the threads, which are joined below.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      Json req = Json::parse(R"({"id":7,"method":"api","params":{"op":"node_update","input":{}}})");
      req["params"]["id"] = "W" + std::to_string(i);
      req["params"]["input"]["title"] = "Rewritten " + std::to_string(i);
      out[i] = exec(g, req.dump());
    });
  // Joining must come before the assertions: they read what the threads wrote, and a failed ASSERT
  // returns at once, which would destroy threads that are still joinable and terminate the
  // program.
  for (auto& w : writers) w.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(out[i].exit_code, 0) << out[i].err << out[i].out;
    Json reply = Json::parse(out[i].out);
    EXPECT_EQ(reply["result"]["success"], true) << out[i].out;
    EXPECT_EQ(reply["result"]["node"]["title"], "Rewritten " + std::to_string(i));
  }
  // Exactly one version step per landed write, so neither a lost nor a doubly counted write
  // passes.
  EXPECT_EQ(version(), before + 8);
  // Reads one node back through a new process, which proves the title was stored and not merely
  // echoed in the writer's reply.
  auto page = exec(g, R"({"id":2,"method":"api","params":{"op":"nodes","filter":{"id_in":["W3"]}}})");
  EXPECT_EQ(Json::parse(page.out)["result"]["nodes"][0]["title"], "Rewritten 3") << page.out;
}

TEST(StoreExec, TheScoreboardsAnswerThroughTheLane) {
  seed_two();
  // Pins the child's time zone so that the host's setting cannot affect the answers.
  const std::map<std::string, std::optional<std::string>> utc{{"TZ", std::string("UTC")}};
  // A request without parameters is an empty one.
  auto classified = exec(jiv::graph_test::graph(), R"({"id":4,"method":"scoreboard_classify"})", utc);
  EXPECT_EQ(classified.exit_code, 0) << classified.err;
  Json c = Json::parse(classified.out);
  EXPECT_EQ(c["result"]["by_node"], Json::object());
  EXPECT_EQ(c["result"]["coverage"]["nodes"], 0);
  // The request brings its own clock: the row completed one day before "now", well inside the 28
  // days the heading names, so the result does not depend on when the test runs.
  auto provider = exec(jiv::graph_test::graph(),
                       R"({"id":5,"method":"scoreboard_by_provider","params":{"now":"2026-03-15T00:00:00Z","rows":[
                            {"type":"execution","harness":"h","completed":"2026-03-14T00:00:00Z"}]}})",
                       utc);
  EXPECT_EQ(provider.exit_code, 0) << provider.err;
  Json p = Json::parse(provider.out);
  EXPECT_EQ(p["result"]["view"]["coverage"]["rows"], 1);
  EXPECT_EQ(p["result"]["text"].get<std::string>().rfind("jiv whoami scoreboard --by-provider (last 28d)\n", 0), 0u);
  auto refused = exec(jiv::graph_test::graph(),
                      R"({"id":6,"method":"scoreboard_by_provider","params":{"now":"whenever"}})", utc);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(Json::parse(refused.out)["error"],
            Json::parse(R"({"kind":"invalid","message":"unparseable now \"whenever\""})"));
}

TEST(StoreExec, TheReadyBoardAndTheEffectiveVerbAnswerThroughTheLane) {
  Json a = Json::object();
  a["id"] = "N1";
  a["title"] = "A ready task";
  a["status"] = "ready";
  a["difficulty"] = "low";
  jiv::graph_test::seed({a});
  // The store's own rows, the live claims of the test tree (none) and the configured staleness.
  auto ready = exec(jiv::graph_test::graph(), R"({"id":7,"method":"ready","params":{"all":true,"staleness_days":36500}})");
  EXPECT_EQ(ready.exit_code, 0) << ready.err;
  Json r = Json::parse(ready.out);
  ASSERT_EQ(r["result"]["rows"].size(), 1u) << ready.out;
  EXPECT_EQ(r["result"]["rows"][0]["id"], "N1");
  // The board form answers with bare ids instead of full rows.
  auto board = exec(jiv::graph_test::graph(), R"({"id":8,"method":"ready","params":{"board":true}})");
  EXPECT_EQ(Json::parse(board.out)["result"]["ids"], Json::array({"N1"})) << board.out;
  auto refused = exec(jiv::graph_test::graph(), R"({"id":9,"method":"ready","params":{"filter_args":["--sort"]}})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(Json::parse(refused.out)["error"]["message"].get<std::string>().rfind("ready filter: --sort needs a value; ", 0),
            0u)
      << refused.out;
  // The difficulty equals the floor, "low" against "low", and the verb is already /blueprint, so
  // the floor itself counts as reached.
  auto verb = exec(jiv::graph_test::graph(),
                   R"({"id":10,"method":"effective_verb","params":{"entries":[{"id":"N1","difficulty":"low"}],"blueprint_floor":"low"}})");
  EXPECT_EQ(verb.exit_code, 0) << verb.err;
  EXPECT_EQ(Json::parse(verb.out)["result"]["verb"], "/blueprint");
}

// HOME is moved into the test tree, which makes home/.jiv/db/graph.json the default store. With
// JIV_HOME pointing elsewhere, a write to that store is refused while a read still goes through.
TEST(StoreExec, SandboxedShellsMayNotWriteTheDefaultStore) {
  fs::path home = jiv::testing::tree() / "home";
  fs::path graph = home / ".jiv" / "db" / "graph.json";
  // Only the directory is made and no rows are seeded, yet the read and the permitted ops below
  // succeed.
  fs::create_directories(graph.parent_path());
  fs::path sandbox = jiv::testing::tree() / "sbx";
  std::map<std::string, std::optional<std::string>> env = {{"HOME", home.string()}, {"JIV_HOME", sandbox.string()}};
  // This op reads like a lookup, but the guard treats it as a write, as the refusal's wording
  // shows.
  const std::string op = R"({"id":9,"method":"op","params":{"name":"find_for_pr","params":{"pr_number":1}}})";
  auto refused = exec(graph, op, env);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, kFailed);
  Json r = Json::parse(refused.out);
  EXPECT_EQ(r["id"], 9);
  EXPECT_EQ(r["error"]["kind"], "invalid");
  const std::string prefix = "refused a graph write: JIV_HOME=" + sandbox.string() +
                             " is set, but this write targets the default store at ";
  EXPECT_EQ(r["error"]["message"].get<std::string>().rfind(prefix, 0), 0u) << r.dump();
  auto read = exec(graph, R"({"id":10,"method":"read"})", env);
  EXPECT_EQ(read.exit_code, 0) << read.out;
  // An empty JIV_HOME is no sandbox, and a store under JIV_HOME is the sandbox's own.
  env["JIV_HOME"] = "";
  auto open = Json::parse(exec(graph, op, env).out);
  EXPECT_EQ(open["ok"], true) << open.dump();
  env["JIV_HOME"] = (home / ".jiv").string();
  EXPECT_EQ(Json::parse(exec(graph, op, env).out)["ok"], true);
}

TEST(StoreExec, TheRequestCapIsSixtyFourMebibytes) {
  seed_two();
  std::string body = R"({"id":5,"method":"export_status"})";
  // Trailing blanks are legal JSON whitespace, so padding to 64 * 1024 * 1024 = 67108864 bytes
  // changes the size and nothing else.
  body.resize(67108864, ' ');
  auto at_cap = exec(jiv::graph_test::graph(), body);
  EXPECT_EQ(at_cap.exit_code, 0) << at_cap.out;
  EXPECT_EQ(Json::parse(at_cap.out)["id"], 5);
  // One byte more, 67108865, crosses the cap. The reply has id 0 instead of 5, so the request's
  // own id is not used.
  body.push_back(' ');
  auto over = exec(jiv::graph_test::graph(), body);
  EXPECT_EQ(over.exit_code, 1);
  // Compared as raw text, which also pins the member order and the closing line feed.
  EXPECT_EQ(over.out,
            R"({"id":0,"ok":false,"error":{"kind":"malformed_frame","message":"request of 67108865 bytes exceeds the cap"}})"
            "\n");
}

TEST(StoreExec, TheExecLogDescribesEachRequest) {
  seed_two();
  fs::path log = jiv::testing::tree() / "exec.log";
  std::map<std::string, std::optional<std::string>> env = {{"JIV_STORE_EXEC_LOG", log.string()}};
  exec(jiv::graph_test::graph(), R"({"id":1,"method":"read"})", env);
  exec(jiv::graph_test::graph(), R"({"id":1,"method":"api","params":{"op":"search"}})", env);
  // An op that is not a string is logged as null, and its request is classed as a write rather
  // than a read.
  exec(jiv::graph_test::graph(), R"({"id":1,"method":"api","params":{"op":7}})", env);
  std::string text = jiv::testing::read_file(log);
  std::vector<Json> lines;
  // Each log line, the last included, has to end in a line feed: stepping one past it lands on the
  // next line or on the end of the text, which stops the loop.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(Json::parse(text.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  std::vector<std::string> keys;
  for (auto& [k, v] : lines[0].items()) keys.push_back(k);
  // Checks order as well as presence, since the JSON type keeps members in the order they were
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"ts_ms", "method", "op", "kind", "ok", "rows", "reply_bytes", "wall_us"}));
  EXPECT_EQ(lines[0]["kind"], "read");
  EXPECT_EQ(lines[0]["ok"], true);
  EXPECT_EQ(lines[0]["rows"], 2);
  EXPECT_EQ(lines[1]["op"], "search");
  EXPECT_EQ(lines[1]["kind"], "read");
  EXPECT_TRUE(lines[2]["op"].is_null());
  EXPECT_EQ(lines[2]["kind"], "write");
}

TEST(StoreExecArgs, WordsAndRefusals) {
  // Covers a missing flag, flags without a value, a negative and an empty number, and a stray
  // word; the mode word --store-exec itself is accepted.
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  } refused[] = {
      {{"--store-exec"}, "missing --graph"},
      {{"--graph"}, "--graph needs a value"},
      {{"--graph", "g", "--events"}, "--events needs a value"},
      {{"--graph", "g", "--lock-timeout-secs", "-5"}, "--lock-timeout-secs needs a number"},
      {{"--graph", "g", "--lock-timeout-secs", ""}, "--lock-timeout-secs needs a number"},
      {{"--graph", "g", "pos"}, "unknown arg: pos"},
  };
  for (const auto& c : refused) {
    auto r = se::parse_store_exec_args(c.args);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error(), c.refusal);
  }
  // A repeated flag takes its last value, so "b" wins over "a", and a leading plus sign is allowed
  // in the number.
  auto ok = se::parse_store_exec_args({"--graph", "a", "--graph", "b", "--lock-timeout-secs", "+5", "--canonical"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->graph, "b");
  EXPECT_EQ(ok->lock_timeout, std::chrono::seconds(5));
  EXPECT_TRUE(ok->canonical);
}

TEST(StoreExec, UnderRootComparesWholeComponents) {
  fs::path t = jiv::testing::tree();
  fs::create_directories(t / "b" / "x");
  fs::create_directories(t / "bc");
  fs::create_directory_symlink(t / "b", t / "link");
  EXPECT_TRUE(se::under_root(t / "b" / "x", t / "b"));
  EXPECT_TRUE(se::under_root(t / "b", t / "b"));
  // As text, "bc" starts with "b", but as a path component it is a different name.
  EXPECT_FALSE(se::under_root(t / "bc", t / "b"));
  // The link resolves to b before the comparison, so a path through it is inside b.
  EXPECT_TRUE(se::under_root(t / "link" / "x", t / "b"));
  // Neither path exists, and containment is still decided from their components.
  EXPECT_TRUE(se::under_root(t / "missing" / "y", t / "missing"));
}

TEST(KeeperScan, ListsTheKeepersOfThisStore) {
  fs::path proc = jiv::testing::tree() / "proc";
  fs::path graph = jiv::testing::tree() / "db" / "graph.json";
  jiv::testing::write_file(graph, "");
  fs::create_directory_symlink(graph.parent_path(), jiv::testing::tree() / "dblink");
  // Builds a fake process directory. Each word of cmdline ends in a NUL byte, built by count
  // because the literal "\0" would convert to an empty string.
  auto process = [&](int pid, const std::vector<std::string>& words, const std::string& statm) {
    std::string cmdline;
    for (const auto& w : words) cmdline += w + std::string(1, '\0');
    jiv::testing::write_file(proc / std::to_string(pid) / "cmdline", cmdline);
    jiv::testing::write_file(proc / std::to_string(pid) / "statm", statm);
  };
  const std::string w = "jiv-agents-worker";
  process(30, {w, "--store-keeper", "--graph", graph.string()}, "900 10 3 1 0 5 0\n");
  // Names the store through a linked directory and with another flag in between; it still counts
  // as a keeper of the same store.
  process(7, {w, "--store-keeper", "--sock", "s", "--graph", (jiv::testing::tree() / "dblink" / "graph.json").string()},
          "900 2 3 1 0 5 0\n");
  // None of the next four may be listed: another mode, a --graph without a value, another store,
  // and flags run together into one word.
  process(8, {w, "--store-exec", "--graph", graph.string()}, "900 2 3 1 0 5 0\n");
  process(9, {w, "--store-keeper", "--graph"}, "900 2 3 1 0 5 0\n");
  process(10, {w, "--store-keeper", "--graph", "/elsewhere/graph.json"}, "900 2 3 1 0 5 0\n");
  process(11, {w, "--store-keeper --graph " + graph.string()}, "900 2 3 1 0 5 0\n");
  // A directory whose name is not a number must be skipped, not parsed as a pid.
  jiv::testing::write_file(proc / "self" / "cmdline", "x");
  Json out = se::keeper_scan_in(proc, graph);
  const Json& k = out["keepers"];
  ASSERT_EQ(k.size(), 2u) << out.dump();
  // The second statm number counts resident pages, so the expected size depends on the machine:
  // with 4 KiB pages, 2 pages give 8 and 10 pages give 40.
  long page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
  // Pids are ordered as numbers: 7 comes before 30, though as text "30" would sort first.
  EXPECT_EQ(k[0]["pid"], 7);
  EXPECT_EQ(k[0]["rss_kb"], 2 * page_kb);
  EXPECT_EQ(k[1]["pid"], 30);
  EXPECT_EQ(k[1]["rss_kb"], 10 * page_kb);
  // A process directory that does not exist yields an empty list, not an error.
  EXPECT_EQ(se::keeper_scan_in(jiv::testing::tree() / "noproc", graph), Json::parse(R"({"keepers":[]})"));
}

}  // namespace
