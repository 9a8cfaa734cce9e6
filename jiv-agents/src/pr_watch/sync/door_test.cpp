/*
 * Drives sync_canonical_door with payload text and checks its return code and both output streams.
 * World supplies fake dependencies that record their arguments, and its run method gives the door
 * temporary files as out and err, then reads them back through drain. Refused payloads must return
 * 2 without reaching GitHub, while an action that ran returns 0 even when the sync inside it
 * failed. Answers are compared as exact text where the order of keys matters.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {
namespace door_tests {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Ran {
  int code;
  std::string out, err;
};

// Takes over the file: it is closed here and must not be used afterwards. The rewind is needed
// because the door leaves the position at the end of what it wrote, and a stream must be
// repositioned between writing and reading.
std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Doubles that remember which directory and fetch flag each action was given.
struct World {
  // Kept as pairs so a test can check the directory as well as the arguments, which shows how the
  // door passed on cwd.
  std::vector<std::pair<std::vector<std::string>, fs::path>> gh_calls;
  std::vector<json> payloads;
  std::vector<std::string> commands;
  Deps deps() {
    Deps d;
    d.gh = [this](const std::vector<std::string>& args, const fs::path& dir) -> Result<std::string, GhErr> {
      gh_calls.emplace_back(args, dir);
      // Lists one merge whose time carries an offset: 10:00 at +02:00 is 08:00 UTC, four hours
      // before the fixed clock.
      if (args.at(0) == "api")
        return json::array({json{{"number", 4}, {"merge_commit_sha", std::string(40, 'a')},
                                 {"merged_at", "2027-03-10T10:00:00+02:00"}}})
            .dump();
      return json{{"state", "MERGED"}, {"mergeCommit", {{"oid", std::string(40, 'a')}}}, {"files", json::array()}}.dump();
    };
    d.origin = [](const fs::path&) { return std::optional<std::string>("owner/repo"); };
    d.canonical_answer = [this](const json& p) {
      payloads.push_back(p);
      // The note comes back as the detail of the staleness answer, and behind as its count.
      return json{{"behind", 2}, {"ahead", 0}, {"notes", {"local default branch 2 behind origin"}}, {"refusal", nullptr}};
    };
    d.shell = [this](const std::string& c, const fs::path&) {
      commands.push_back(c);
      return ShellOutcome{"", "no target\n", 2, false};
    };
    d.pull = [](const fs::path&) { return Result<std::string, std::string>(std::string()); };
    d.clock = [] { return *time_text::parse_rfc3339("2027-03-10T12:00:00Z"); };
    return d;
  }
  // Each call builds new Deps over the same World, so records pile up when one World is run twice.
  Ran run(const std::optional<std::string>& payload) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int code = sync_canonical_door(payload, deps(), out, err);
    return {code, drain(out), drain(err)};
  }
};

// The rows cover each way a pr can be unusable (string, negative, fraction, absent) and each way
// an action can fail to match. Matching is case-sensitive, so "Sync" is unknown. The row with a
// quote, a backslash and a newline checks that the message stays on one line.
TEST(SyncCanonicalDoor, payloads_it_refuses_exit_2_with_one_line_and_nothing_on_stdout) {
  struct Case {
    std::optional<std::string> payload;
    std::string err;
  } cases[] = {
      {std::nullopt, "sync-canonical: cannot read payload\n"},
      {R"({"action":"sync","pr":"42"})", "sync-canonical: sync requires an integer pr\n"},
      {R"({"action":"sync","pr":-1})", "sync-canonical: sync requires an integer pr\n"},
      {R"({"action":"sync","pr":1.5})", "sync-canonical: sync requires an integer pr\n"},
      {R"({"action":"sync"})", "sync-canonical: sync requires an integer pr\n"},
      {R"({"action":"Sync","pr":1})", "sync-canonical: unknown action \"Sync\"\n"},
      {R"({"pr":1})", "sync-canonical: unknown action \"\"\n"},
      {R"({"action":7})", "sync-canonical: unknown action \"\"\n"},
      {R"({"action":"a\"b\\c\n"})", "sync-canonical: unknown action \"a\\\"b\\\\c\\n\"\n"},
      {R"([1,2])", "sync-canonical: unknown action \"\"\n"},
  };
  for (const auto& c : cases) {
    World w;
    Ran r = w.run(c.payload);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // No GitHub call means the payload was refused before any action started.
    EXPECT_TRUE(w.gh_calls.empty());
  }
  // An empty string differs from the missing payload above: it was read, but does not parse. Only
  // the start and end of the message are checked, since the middle is the JSON library's own
  // wording.
  for (std::string bad : {"", "{", "not json"}) {
    World w;
    Ran r = w.run(bad);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.starts_with("sync-canonical: bad payload: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(r.out, "");
  }
}

TEST(SyncCanonicalDoor, staleness_alone_answers_for_the_current_directory_without_fetching) {
  // The working directory belongs to the whole process, so it is remembered here and put back at
  // the end for the tests that follow.
  const fs::path was = fs::current_path();
  const fs::path plain = testing::tree() / "plain";
  fs::create_directories(plain);
  fs::current_path(plain);
  World w;
  Ran r = w.run(R"({"action":"staleness"})");
  EXPECT_EQ(r.code, 0) << r.err;
  // Comparing the raw text fixes the order of the keys too, and shows that merged_at keeps its
  // original offset instead of being converted to UTC.
  EXPECT_EQ(r.out,
            R"({"exit":0,"stdout":[],"stderr":[],"state":"stale","markerless":[{"number":4,"sha":")" +
                std::string(40, 'a') +
                R"(","merged_at":"2027-03-10T10:00:00+02:00"}],"behind":2,"detail":"local default branch 2 behind origin"})"
                "\n");
  ASSERT_EQ(w.payloads.size(), 1u);
  // With no fetch key in the payload, the door must pass false.
  EXPECT_EQ(w.payloads[0]["fetch"], false);

  World fetching;
  EXPECT_EQ(fetching.run(R"({"action":"staleness","fetch":true,"cwd":""})").code, 0);
  EXPECT_EQ(fetching.payloads.at(0)["fetch"], true);
  EXPECT_EQ(fetching.gh_calls.at(0).second, fs::path("")) << "an empty cwd stays empty";
  // A missing cwd becomes ".", unlike the empty one checked just above.
  EXPECT_EQ(w.gh_calls.at(0).second, fs::path("."));
  fs::current_path(was);
}

TEST(SyncCanonicalDoor, a_failing_sync_and_a_disabled_catchup_still_exit_0_with_their_answers) {
  fs::path root = testing::tree() / "door";
  // The config has a sync_command but no auto_run. That is enough for an explicit sync to run
  // make, yet leaves the catch-up disabled, so one checkout serves both halves.
  testing::write_file(root / ".jiv" / "config.toml", "[post_merge]\nsync_command = \"make\"\n");
  World w;
  Ran r = w.run(json{{"action", "sync"}, {"pr", 4}, {"cwd", root.string()}}.dump());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(w.commands, std::vector<std::string>{"make"});
  // The ordered type keeps keys as written; plain json would sort them and put stderr before
  // stdout, hiding a change of order.
  auto a = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"exit", "stdout", "stderr"}));
  // The command's exit 2 is reported inside the answer while the door itself returned 0.
  EXPECT_EQ(a["exit"], 2);
  EXPECT_EQ(a["stderr"][0], "post-merge sync: failed (exit 2); marker withheld, will retry");

  World c;
  // The unusable pr does no harm here, because only the sync action reads that key.
  Ran cr = c.run(json{{"action", "catchup"}, {"cwd", root.string()}, {"pr", "ignored"}}.dump());
  EXPECT_EQ(cr.code, 0);
  EXPECT_EQ(cr.out,
            R"({"exit":0,"stdout":[],"stderr":[],"outcome":"disabled","pr_number":null,"swept":0,"detail":"","stale":false})"
            "\n");
  EXPECT_TRUE(c.gh_calls.empty());
}

}  // namespace door_tests
}  // namespace jiv::sync_canonical
