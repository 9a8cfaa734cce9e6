// The route-slot verb as the built program answers it: the gather modes on
// standard output as one line of compact JSON, the request errors on standard
// error with exit 2, the journal operation, and the refusal of what it cannot
// resolve yet.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

fs::path work() {
  fs::create_directories(tree() / "work");
  return tree() / "work";
}

ProcResult route_slot(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {bin("jiv-agents").string(), "route-slot"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.input = input;
  o.cwd = work();
  return run(argv, o);
}

void global_config(const std::string& text) { write_file(tree() / "home/.jiv/config.toml", text); }

TEST(RouteSlotVerb, PolicyMode) {
  auto r = route_slot({}, R"({"mode":"policy"})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"enforce_inventory\":false,\"operator_access\":\"unknown\"}\n");
  EXPECT_EQ(r.err, "");
  global_config("[routing]\noperator_access = \" Remote \"\nenforce_inventory = \"true\"\n");
  r = route_slot({}, R"({"mode":"policy"})");
  EXPECT_EQ(r.out, "{\"enforce_inventory\":false,\"operator_access\":\"remote\"}\n");
}

TEST(RouteSlotVerb, InventoryMode) {
  auto r = route_slot({}, R"({"mode":"inventory"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(r.out.rfind(R"({"declared":false,"objective":"cheapest-that-clears","prefer_harness":"","rows":[{"name":"claude-fable","harness":"claude","model":"fable","route":"","account":"","band":"max","percentile":null,"effort":"","cost_per_mtok_in":null,"operator_view":""},)", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(R"(],"verbs":["think","blueprint","target","review","role"]})"), std::string::npos) << r.out;
  global_config("[agents.profiles.fast]\n[agents.profiles.think]\n");
  r = route_slot({}, R"({"mode":"inventory"})");
  EXPECT_NE(r.out.find(R"("verbs":["think","blueprint","target","review","role","fast"]})"), std::string::npos);
}

TEST(RouteSlotVerb, DispatchModelAndOtherModes) {
  struct Case {
    const char* request;
    const char* out;
  } cases[] = {
      {R"({"mode":"dispatch_model","explicit":" ","task_model":"opus"})",
       R"({"model":"opus","source":"task-pin","chain":["task-pin"]})"},
      // The slot walk is not built: a difficulty finds no model.
      {R"({"mode":"dispatch_model","task_difficulty":"High"})",
       R"J({"model":null,"source":"task-difficulty(high)","chain":[]})J"},
      {R"({"mode":"dispatch_model"})",
       R"J({"model":null,"source":"provider-default(no-difficulty)","chain":["provider-default(no-difficulty)"]})J"},
  };
  for (const auto& c : cases) {
    auto r = route_slot({}, c.request);
    EXPECT_EQ(r.exit_code, 0) << c.request << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.request;
  }
}

TEST(RouteSlotVerb, RequestErrors) {
  const fs::path bad = work() / "bad.json";
  write_file(bad, "{nope");
  const fs::path good = work() / "good.json";
  write_file(good, R"({"mode":"policy"})");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string lead;
  } cases[] = {
      {{}, "", "route-slot: bad payload: "},
      {{}, "{\"mode\":\"policy\"", "route-slot: bad payload: "},
      {{}, std::string("{\"mode\":\"p\xff\"}"), "route-slot: stdin read failed: "},
      {{(work() / "missing.json").string()}, "", "route-slot: cannot read payload " + (work() / "missing.json").string() + ": "},
      {{work().string()}, "", "route-slot: cannot read payload " + work().string() + ": "},
      {{bad.string()}, R"({"mode":"policy"})", "route-slot: bad payload file " + bad.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.input : c.args[0]);
    auto r = route_slot(c.args, c.input);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.lead, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // A payload file is read instead of standard input; later arguments are ignored.
  auto r = route_slot({good.string(), "audit"}, "not json");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"enforce_inventory\":false,\"operator_access\":\"unknown\"}\n");
  r = route_slot({"--payload-file=" + good.string()}, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(RouteSlotVerb, ResolutionIsRefusedAndJournalsNothing) {
  const std::string refusal =
      "route-slot: slot resolution is not built into this jiv-agents yet; nothing was resolved\n";
  const fs::path journal = work() / "journal.jsonl";
  const std::string requests[] = {
      R"({"mode":"Policy"})",
      R"({"mode":"inventory","known_harnesses":[]})",
      R"({"rung_base":"agents.profiles.review"})",
      R"({"op":"resolve","rung_base":"agents.profiles.review","path":")" + journal.string() + R"(","event":{}})",
      "[1]",
  };
  for (const auto& req : requests) {
    auto r = route_slot({}, req);
    EXPECT_EQ(r.exit_code, 1) << req;
    EXPECT_EQ(r.out, "") << req;
    EXPECT_EQ(r.err, refusal) << req;
  }
  auto r = route_slot({"audit", "--json"}, "never read");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, refusal);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(tree() / "home/.jiv/events.jsonl"));
}

ProcResult route_slot_env(const std::string& input, const fs::path& events) {
  std::vector<std::string> argv = {bin("jiv-agents").string(), "route-slot"};
  RunOptions o;
  o.input = input;
  o.cwd = work();
  o.env = {{"JIV_EVENTS_PATH", events.string()}};
  return run(argv, o);
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  if (!fs::exists(p)) return out;
  const std::string text = read_file(p);
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

TEST(RouteSlotVerb, JournalOperationAppendsTheReceipt) {
  const fs::path events = tree() / "ev.jsonl";
  const fs::path target = tree() / "a/b/r.jsonl";
  auto r = route_slot_env(R"({"op":"journal","path":")" + target.string() +
                              R"(","event":{"name":"w1","fingerprint":"x"}})",
                          events);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "journal: spawn_defaults_applied -> " + target.string() + "\n");
  EXPECT_EQ(r.err, "");
  const auto lines = lines_of(target);
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "fingerprint", "ts", "kind"}));
  EXPECT_EQ(line["kind"], "spawn_defaults_applied");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(events));

  r = route_slot_env(R"({"op":"journal","event":{"name":"w1"}})", events);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "route-slot journal: payload carries no path\n");
  EXPECT_EQ(lines_of(target).size(), 1u);
}

// The journal's owner rotates the live file aside and prunes it by rewriting it
// through a rename, both under the maintenance mutex that writers take; an
// append that slipped between the prune's read and its rename would be lost.
void own_journal(const fs::path& events, const fs::path& stop) {
  const fs::path marker = fs::path(events.string() + ".gc.d");
  const fs::path old = fs::path(events.string() + ".1");
  for (int round = 0; !fs::exists(stop); ++round) {
    if (::mkdir(marker.c_str(), 0777) != 0) {
      ::usleep(1000);
      continue;
    }
    std::error_code ec;
    if (fs::exists(events)) {
      const std::string text = read_file(events);
      ::usleep(2000);
      if (round % 2 == 0) {
        write_file(fs::path(old.string() + ".tmp"), (fs::exists(old) ? read_file(old) : std::string()) + text);
        fs::rename(fs::path(old.string() + ".tmp"), old, ec);
        fs::remove(events, ec);
      } else {
        write_file(fs::path(events.string() + ".tmp"), text);
        fs::rename(fs::path(events.string() + ".tmp"), events, ec);
      }
    }
    fs::remove_all(marker, ec);
    ::usleep(3000);
  }
}

TEST(RouteSlotVerb, ParallelJournalOperationsLoseNoLineWhileTheOwnerRotatesAndPrunes) {
  constexpr int kWriters = 40;
  const fs::path events = tree() / "ev.jsonl";
  const fs::path stop = tree() / "stop";
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    own_journal(events, stop);
    ::_exit(0);
  }
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto r = route_slot_env(R"({"op":"journal","path":")" + events.string() + R"(","event":{"w":)" +
                                  std::to_string(w) + "}}",
                              events);
      ::_exit(r.exit_code == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  write_file(stop, "");
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  std::vector<int> seen(kWriters, 0);
  int count = 0;
  for (const fs::path& p : {fs::path(events.string() + ".1"), events})
    for (const auto& line : lines_of(p)) {
      const auto v = nlohmann::ordered_json::parse(line, nullptr, false);
      ASSERT_FALSE(v.is_discarded()) << line;
      ++seen[v["w"].get<int>()];
      ++count;
    }
  EXPECT_EQ(count, kWriters);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(seen[w], 1) << w;
}

}  // namespace
}  // namespace jiv::testing
