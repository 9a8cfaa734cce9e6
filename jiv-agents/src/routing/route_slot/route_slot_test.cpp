/*
 * Checks the journal side of the route slot through real files in a test tree: what a request must
 * carry, how a line is laid out, which held refusals get written, and that parallel processes keep
 * lines whole. The tests write through the journal operation, the plain append or the refusal
 * writer, then read the file back as one JSON value per line. Key order is part of what they
 * compare, so objects have to keep insertion order. The last test covers the routing policy read
 * from the configuration.
 */
#include "routing/route_slot/route_slot.h"

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "routing/route_gather/route_gather.h"

namespace jiv::route_slot {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A missing file reads as no lines, so a caller can assert that nothing was written without
// checking for the file first.
std::vector<Json> journal_lines(const fs::path& path) {
  std::vector<Json> out;
  if (!fs::exists(path)) return out;
  std::istringstream lines(t::read_file(path));
  std::string line;
  while (std::getline(lines, line)) out.push_back(Json::parse(line));
  return out;
}

// Lists keys in the object's own iteration order, which lets the tests pin where ts and kind land.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Status 2 marks a request of the wrong shape. The path is checked before the event: the array
// carries neither and is refused for its path.
TEST(RouteSlotJournal, RefusesPayloadsWithoutPathOrEvent) {
  struct Case {
    Json request;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {Json{{"op", "journal"}, {"event", Json::object()}}, 2, "route-slot journal: payload carries no path\n"},
      {Json{{"path", 5}, {"event", Json::object()}}, 2, "route-slot journal: payload carries no path\n"},
      {Json{{"path", "x"}, {"event", "text"}}, 2, "route-slot journal: payload carries no event object\n"},
      {Json::array(), 2, "route-slot journal: payload carries no path\n"},
  };
  for (const auto& c : cases) {
    const Output o = run_route_slot_journal(c.request);
    EXPECT_EQ(o.status, c.status) << c.request.dump();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  // The third case names the relative path x, so a request refused for its event must not have
  // created that file.
  EXPECT_FALSE(fs::exists("x"));
  // An empty path is still a string, so it passes the shape check and fails only at the open, with
  // status 1 instead of 2.
  const Output empty = run_route_slot_journal(Json{{"path", ""}, {"event", Json::object()}});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err.rfind("route-slot journal: open failed: ", 0), 0u) << empty.err;
}

TEST(RouteSlotJournal, AppendsTheEventWithTsAndKindLast) {
  const fs::path path = t::tree() / "deep/dir/events.jsonl";
  const Output o = run_route_slot_journal(Json{{"path", path.string()}, {"event", Json{{"name", "n"}, {"verb", "v"}}}});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "journal: spawn_defaults_applied -> " + path.string() + "\n");
  EXPECT_EQ(run_route_slot_journal(Json{{"path", path.string()}, {"event", Json{{"kind", "k"}, {"name", "m"}}}}).status, 0);
  const auto read = journal_lines(path);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(keys_of(read[0]), (std::vector<std::string>{"name", "verb", "ts", "kind"}));
  EXPECT_EQ(read[0]["kind"], "spawn_defaults_applied");
  // A kind the caller already set keeps its place and takes the new value.
  EXPECT_EQ(keys_of(read[1]), (std::vector<std::string>{"kind", "name", "ts"}));
  EXPECT_EQ(read[1]["kind"], "spawn_defaults_applied");
  // Compares for equality, so a single group or other permission bit would fail it.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(fs::path(path.string() + ".gc.d")));
}

TEST(RouteSlotJournal, AFileWhereTheJournalShouldBeIsAnErrorNotACrash) {
  // A directory stands at the journal's path, so the open fails and has to come back as an error
  // value.
  fs::create_directories(t::tree() / "events.jsonl");
  auto r = append_journal_line(t::tree() / "events.jsonl", Json::object(), "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("route-slot journal: open failed: ", 0), 0u) << r.error();
}

TEST(RouteSlotJournal, LanesFromChain) {
  // A skip line reads as label, row name, reason. A missing reason becomes exhausted, and with no
  // row name, as for L3, the label is the name. The note and the number 4 yield no record.
  const Json chain = Json::array({"slot skip L0 r0 capacity=low (on_low=skip)", "slot note x", 4, "slot skip L1 r1",
                                  "slot skip r2", "slot skip L3 capacity=exhausted source=window age=1h"});
  EXPECT_EQ(lanes_from_chain(chain).dump(),
            R"j([{"name":"r0","reason":"capacity=low (on_low=skip)"},{"name":"r1","reason":"exhausted"},{"name":"r2","reason":"exhausted"},{"name":"L3","reason":"capacity=exhausted source=window age=1h"}])j");
  EXPECT_EQ(lanes_from_chain(Json("x")), Json::array());
}

TEST(RouteSlotJournal, RoutingRefusalsAreJournaledFlat) {
  const fs::path events = t::tree() / "ev.jsonl";
  t::EnvScope env({{"JIV_EVENTS_PATH", events.string()}});
  // The terminal refusal supplies both the reason, from its class, and the detail, from its text.
  const Json strict = Json::parse(R"j({"status":"none","verdict":"policy-held","candidate":null,
      "chain":["slot skip L0 r0 capacity=low","slot=strict-refusal nothing qualifies"],
      "refusal_terminal":{"class":"strict","text":"nothing qualifies (strict routing: config routing.enforce_inventory)"}})j");
  // With no terminal refusal the reason comes from exhausted_payload and the detail from the chain
  // line; the exit code is then 78.
  const Json queue = Json::parse(R"j({"status":"none","verdict":"capacity-held","candidate":null,
      "reason_kind":"capacity-queue","chain":["slot=exhausted queue"],"exhausted_payload":{"reason":"slot_exhausted"}})j");
  struct Case {
    Json request;
    Json answer;
    const char* expect;  // nullptr: nothing is written
  };
  // The verb drops the prefix with its dot, so review remains, while the bare agents.profiles
  // stays whole and a rung_base of 3 gives no verb key. A candidate that is absent, not null, does
  // not count as a refusal.
  const std::vector<Case> cases = {
      {Json{{"rung_base", "agents.profiles.review"}}, strict,
       R"j({"reason":"strict","detail":"nothing qualifies (strict routing: config routing.enforce_inventory)","gate":"routing","verb":"review","lanes":[{"name":"r0","reason":"capacity=low"}],"exit_code":2})j"},
      {Json{{"rung_base", "agents.profiles"}, {"substrate", "docker"}, {"node", Json{{"plan_path", "p.md"}}}}, queue,
       R"j({"reason":"slot_exhausted","detail":"slot=exhausted queue","gate":"routing","verb":"agents.profiles","lanes":[],"exit_code":78,"substrate":"docker","plan_path":"p.md"})j"},
      {Json{{"rung_base", 3}}, Json::parse(R"j({"verdict":"capacity-held","candidate":null,"refusal_terminal":null})j"),
       R"j({"reason":"unknown","detail":"","gate":"routing","lanes":[],"exit_code":2})j"},
      {Json::object(), Json::parse(R"j({"verdict":"policy-held","candidate":{"harness":"claude"}})j"), nullptr},
      {Json::object(), Json::parse(R"j({"verdict":"policy-held"})j"), nullptr},
      {Json::object(), Json::parse(R"j({"verdict":"unarmed","candidate":null})j"), nullptr},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Starting each case without a file makes the one line counted below its own.
    fs::remove(events, ec);
    journal_routing_refusal(c.request, c.answer);
    const auto lines = journal_lines(events);
    if (!c.expect) {
      EXPECT_TRUE(lines.empty()) << c.answer.dump();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.answer.dump();
    Json line = lines[0];
    EXPECT_EQ(line["kind"], "spawn_gate_refused");
    const std::string ts = line["ts"].get<std::string>();
    EXPECT_EQ(ts.size(), 24u) << ts;  // YYYY-MM-DDTHH:MM:SS.mmmZ
    EXPECT_EQ(ts.back(), 'Z');
    auto keys = keys_of(line);
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[keys.size() - 2], "ts");
    EXPECT_EQ(keys.back(), "kind");
    // The time stamp differs from run to run, so both stamped keys come off before the rest is
    // compared as text, key order included.
    line.erase("ts");
    line.erase("kind");
    EXPECT_EQ(line.dump(), c.expect);
  }
}

TEST(RouteSlotJournal, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kWriters = 16, kLines = 40;
  const fs::path path = t::tree() / "events.jsonl";
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit, or it would return into the test runner as a second copy
    // of it. Its status tells whether all appends succeeded; after a failed one the short circuit
    // stops further writes.
    if (pid == 0) {
      // Lines far longer than a pipe buffer, so a write split into pieces would show.
      const std::string pad(6000 + w * 97, static_cast<char>('a' + w));
      bool ok = true;
      for (int i = 0; i < kLines; ++i)
        ok = ok &&
             run_route_slot_journal(Json{{"path", path.string()}, {"event", Json{{"w", w}, {"i", i}, {"pad", pad}}}})
                     .status == 0;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream lines(t::read_file(path));
  std::string line;
  // Counted per writer as well as in total, because one writer's lost line and another's doubled
  // line would still add up to 640.
  std::vector<int> seen(kWriters, 0);
  int count = 0;
  while (std::getline(lines, line)) {
    std::string error;
    auto v = json_text::parse(line, &error);
    ASSERT_TRUE(v) << "line " << count << " is torn: " << error;
    const int w = (*v)["w"].get<int>();
    // Each writer has its own letter and length, for example 6097 times b for writer 1, so foreign
    // bytes show even where the line still parses.
    EXPECT_EQ((*v)["pad"].get<std::string>(), std::string(6000 + w * 97, static_cast<char>('a' + w)));
    ++seen[w];
    ++count;
  }
  EXPECT_EQ(count, kWriters * kLines);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(seen[w], kLines);
}

TEST(RouteGather, PolicyReadsTheRoutingTable) {
  // With no routing table to read, inventory is not enforced and the access word is unknown.
  EXPECT_EQ(route_gather::policy(t::tree()), Json::parse(R"({"enforce_inventory":false,"operator_access":"unknown"})"));
  // The padded word comes back trimmed and lowered but not judged: full is no access word to the
  // walk, which refuses it itself.
  t::write_file(t::tree() / "proj/config.toml", "[routing]\nenforce_inventory = true\noperator_access = \"  Full \"\n");
  t::EnvScope env({{"JIV_CONFIG", (t::tree() / "proj/config.toml").string()}});
  EXPECT_EQ(route_gather::policy(t::tree() / "proj"),
            Json::parse(R"({"enforce_inventory":true,"operator_access":"full"})"));
}

}  // namespace
}  // namespace jiv::route_slot
