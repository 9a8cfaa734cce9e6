/*
 * Runs install and status against real files in a test tree and compares the resulting JSON, notes
 * and error texts exactly. Most cases write a hooks file by hand, run one of the two functions and
 * read the file or summary back; one case drives the shared handler predicates on in-memory lists.
 * The Scripts fixture supplies existing script files, which the liveness checks depend on.
 */
#include "install/agy_hooks/agy_hooks.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;

namespace jiv::agy_hooks {
namespace {

using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// The files must exist on disk, or the handlers that install writes would count as dead in a later
// status call. All four share one directory because the report script is looked up beside the
// adapter and not passed in.
struct Scripts {
  fs::path adapter = tree() / "plugin/hooks/agy-stop.sh";
  fs::path team = tree() / "plugin/hooks/agy-team-inject.sh";
  fs::path guard = tree() / "plugin/hooks/agy-lead-guard.sh";
  fs::path report = tree() / "plugin/hooks/agy-session-report.sh";
  Scripts() {
    for (const auto& p : {adapter, team, guard, report}) write_file(p, "#!/bin/sh\n");
  }
};

Json parsed(const fs::path& p) { return Json::parse(read_file(p)); }

// The target's directories do not exist yet, so this also covers their creation.
TEST(AgyHooksInstall, CreatesTheFileThenChangesNothingTheSecondTime) {
  Scripts s;
  const fs::path file = tree() / "home/.gemini/config/hooks.json";
  auto first = install(file, s.adapter, s.team, s.guard);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->to_json(), "{\"status\":\"installed\",\"note\":\"Stop hook -> " + file.string() +
                                  "\",\"hooks_file\":\"" + file.string() + "\",\"enabled\":true}");
  const Json want = Json::parse(R"({"jivane":{
    "Stop":[{"type":"command","command":")" + s.adapter.string() + R"(","timeout":60}],
    "PreInvocation":[{"type":"command","command":")" + s.team.string() + R"(","timeout":30},
                     {"type":"command","command":")" + s.report.string() + R"(","timeout":10}],
    "PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":")" + s.guard.string() + R"(","timeout":30}]}]}})");
  // Comparing dumps checks key order along with content. The report handler appears although it
  // was never passed, found next to the adapter.
  EXPECT_EQ(parsed(file).dump(), want.dump());
  const std::string bytes = read_file(file);
  // The serializer adds no final newline, and this fixes that as part of the format.
  EXPECT_NE(bytes.back(), '\n');
  // The file is written again, not skipped; the bytes match because nothing in the tree changed.
  // The note carries no pruned part, as the count is zero.
  auto second = install(file, s.adapter, s.team, s.guard);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->note, "Stop hook -> " + file.string());
  EXPECT_EQ(read_file(file), bytes);
  auto st = status(file, s.adapter, s.team, s.guard);
  EXPECT_TRUE(st.installed) << st.to_json();
  EXPECT_EQ(st.summary(), "file=ok jivane=configured enabled stop=matches team=matches guard=matches -> installed");
}

TEST(AgyHooksInstall, PrunesDeadAndSupersededAndKeepsWhatIsNotOurs) {
  Scripts s;
  write_file(tree() / "old/agy-team-inject.sh", "#!/bin/sh\n");
  write_file(tree() / "tool.sh", "#!/bin/sh\n");
  const fs::path file = tree() / "hooks.json";
  // Each entry meets a different rule. In AfterTool, the two /gone commands are dead, the tool
  // with --flag lives through its first word, and the relative path is not judged. The Stop
  // entries are relative too, so they are replaced without being counted. The "other" namespace
  // holds a dead command that must survive.
  const std::string before = R"({"zeta":1,"other":{"Stop":[{"command":"/gone/x.sh"}]},"jivane":{"enabled":false,
    "Stop":[{"command":"keep-me-not"},{"hooks":[{"command":"nested"}]}],
    "AfterTool":[{"command":"/gone/dead.sh"},{"command":")" + (tree() / "tool.sh").string() + R"( --flag"},
                 {"command":"/gone/dead.sh --flag"},{"command":"relative/gone.sh"}],
    "PreInvocation":[{"command":")" + (tree() / "old/agy-team-inject.sh").string() + R"("}],
    "PreToolUse":[{"matcher":"*","hooks":[{"command":"/elsewhere/agy-lead-guard.sh"}]},{"matcher":"x","hooks":[]}]},
    "alpha":2})";
  write_file(file, before);
  auto r = install(file, s.adapter, s.team, s.guard);
  ASSERT_TRUE(r) << r.error();
  // Two dead in AfterTool, the dead guard copy elsewhere (also dead) and the old team-inject copy.
  EXPECT_EQ(r->note, "Stop hook -> " + file.string() +
                         "; pruned 4 dead or superseded jivane handler(s); configured but disabled (jivane.enabled = "
                         "false); agy will not run it until you set it true");
  EXPECT_FALSE(r->enabled);
  const Json after = parsed(file);
  std::vector<std::string> keys;
  for (const auto& [k, v] : after.items()) keys.push_back(k);
  // Keys outside the namespace, and the namespace itself, keep their places in the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "other", "jivane", "alpha"}));
  EXPECT_EQ(after["other"].dump(), R"({"Stop":[{"command":"/gone/x.sh"}]})");
  const Json& ns = after["jivane"];
  EXPECT_EQ(ns["Stop"].size(), 1u);
  EXPECT_EQ(ns["AfterTool"].dump(),
            R"([{"command":")" + (tree() / "tool.sh").string() + R"( --flag"},{"command":"relative/gone.sh"}])");
  // The old team copy still exists on disk, so it goes as superseded; the current team and report
  // handlers then make two.
  EXPECT_EQ(ns["PreInvocation"].size(), 2u);
  EXPECT_EQ(ns["PreInvocation"][0]["command"], s.team.string());
  // Pruning the guard copy empties its "*" group, which goes with it, while the "x" group was
  // empty from the start and stays. The new guard group is appended after it.
  EXPECT_EQ(ns["PreToolUse"].dump(), R"([{"matcher":"x","hooks":[]},{"matcher":"*","hooks":[{"type":"command","command":")" +
                                         s.guard.string() + R"(","timeout":30}]}])");
  auto st = status(file, s.adapter, s.team, s.guard);
  // Being disabled does not make the status "not installed".
  EXPECT_TRUE(st.installed);
  EXPECT_EQ(st.summary(), "file=ok jivane=configured disabled stop=matches team=matches guard=matches -> installed");
}

// Content that install cannot accept must give an exact message and leave the bytes alone, even
// when the fault is met after earlier edits were made in memory. With PreToolUse set to 3, for
// instance, Stop and PreInvocation have already been filled in the tree by then.
TEST(AgyHooksInstall, RefusesAndLeavesTheFileUntouched) {
  Scripts s;
  struct Case {
    std::string body;
    std::string message_tail;
    bool with_team;
  };
  const std::string fix = "; fix the JSON or move the file aside, then rerun `jiv config setup`";
  const std::string fix_it = "; fix it or move the file aside, then rerun `jiv config setup`";
  const Case cases[] = {
      {"[1,2]", ": not a JSON object" + fix, true},
      {R"({"jivane":"on"})", ": the jivane namespace is present but not an object" + fix_it, true},
      {R"({"jivane":{"PreInvocation":{}}})", ": jivane.PreInvocation is present but not a list" + fix_it, true},
      {R"({"jivane":{"PreToolUse":3}})", ": jivane.PreToolUse is present but not a list" + fix_it, true},
  };
  const fs::path file = tree() / "h.json";
  for (const auto& c : cases) {
    write_file(file, c.body);
    auto r = install(file, s.adapter, s.team, s.guard);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), file.string() + c.message_tail);
    EXPECT_EQ(read_file(file), c.body);
  }
  // Comments are not accepted by the JSON parser. The parser's own wording is not pinned; only the
  // file prefix and the advice at the end are checked.
  write_file(file, "{ // a comment\n}");
  auto commented = install(file, s.adapter);
  ASSERT_FALSE(commented);
  EXPECT_EQ(commented.error().rfind(file.string() + ": ", 0), 0u);
  EXPECT_NE(commented.error().find(fix), std::string::npos);
  // Without a team-inject or session-report script the odd PreInvocation is left alone.
  fs::remove(s.report);
  // PreInvocation is checked for being a list only when a handler has to go in. The report script
  // had to be deleted first, since install would otherwise find it beside the adapter and refuse.
  write_file(file, R"({"jivane":{"PreInvocation":{}}})");
  EXPECT_TRUE(install(file, s.adapter));
}

TEST(AgyHooksShared, RemoveHandlersAndHandlers) {
  // Flattened, the four elements give 1 + 2 + 1 + 0 = 4 handlers. Removing "a" takes the flat one
  // and one from each of the first two groups, 3 in all; the second group is emptied and dropped,
  // the last was already empty and is kept.
  Json list = Json::parse(R"([{"command":"a"},{"hooks":[{"command":"a"},{"command":"b"}]},{"hooks":[{"command":"a"}]},{"hooks":[]}])");
  EXPECT_EQ(handlers(list).size(), 4u);
  EXPECT_EQ(remove_handlers(list, [](const Json& h) { return h.value("command", "") == "a"; }), 3u);
  EXPECT_EQ(list.dump(), R"([{"hooks":[{"command":"b"}]},{"hooks":[]}])");
  // Surrounding spaces are trimmed before names are compared, unlike in has_handler below. A
  // doubled slash still names the same path, and a path ending in a slash has no filename to
  // compare.
  EXPECT_TRUE(other_copy_of(Json::parse(R"({"command":"  /x/y/s.sh  "})"), "/a/s.sh"));
  EXPECT_FALSE(other_copy_of(Json::parse(R"({"command":"/a//s.sh"})"), "/a/s.sh"));
  EXPECT_FALSE(other_copy_of(Json::parse(R"({"command":"/x/"})"), "/a/s.sh"));
  EXPECT_TRUE(has_handler(nullptr, "/a") == false);
  Json untrimmed = Json::parse(R"([{"command":"/a "}])");
  EXPECT_FALSE(has_handler(&untrimmed, "/a"));
}

TEST(AgyHooksStatus, ReportsEachSlot) {
  Scripts s;
  const fs::path file = tree() / "st.json";
  auto absent = status(file, s.adapter, s.team, s.guard);
  EXPECT_EQ(absent.summary(),
            "file=absent jivane=absent enabled stop=unverifiable team=not_shipped guard=not_shipped -> not installed");
  EXPECT_EQ(absent.to_json(),
            R"({"file":"absent","file_error":null,"file_line":null,"file_column":null,"jivane":"absent","enabled":true,)"
            R"("stop":"unverifiable","team":"not_shipped","guard":"not_shipped","dead":0,"superseded":0,)"
            R"("loaded":"unverified","runtime":"unverified","installed":false})");

  // A readable file without the namespace differs from an absent file: the given scripts are now
  // judged, so stop is stale and team missing, while the guard that was not passed stays
  // not_shipped.
  write_file(file, R"({"other":{}})");
  auto others = status(file, s.adapter, s.team, std::nullopt);
  EXPECT_EQ(others.summary(), "file=ok jivane=absent enabled stop=stale team=missing guard=not_shipped -> not installed");

  // The adapter at another, deleted path; the guard in flat form; one copy of two scripts sharing a name.
  write_file(tree() / "dup/agy-lead-guard.sh", "x");
  // The Stop command is gone from disk and gives dead=1. The dup guard exists under the right name
  // at another path and gives superseded=1. The real guard is flat, so its slot reads missing even
  // though the path is right.
  write_file(file, R"({"jivane":{"Stop":[{"command":"/gone/agy-stop.sh"}],
    "PreInvocation":[{"command":")" + s.team.string() + R"("}],
    "PreToolUse":[{"command":")" + s.guard.string() + R"("},{"hooks":[{"command":")" + (tree() / "dup/agy-lead-guard.sh").string() + R"("}]}]}})");
  auto mixed = status(file, s.adapter, s.team, s.guard);
  EXPECT_EQ(mixed.summary(),
            "file=ok jivane=configured enabled stop=stale team=matches guard=missing dead=1 superseded=1 -> not installed");
  // Here the team path has the guard's filename, so the dup copy matches both scripts and must
  // still add one. The team file need not exist, because only paths are compared.
  auto once = status(file, s.adapter, tree() / "t/agy-lead-guard.sh", s.guard);
  EXPECT_EQ(once.superseded, 2);  // the flat guard (other than the team path) and the dup copy, each once

  // The stray comma is on the second line, which the byte walk in read_root must report.
  write_file(file, "{\n  \"a\": ,\n}");
  auto bad = status(file, s.adapter, s.team, s.guard);
  EXPECT_EQ(bad.file, "malformed");
  EXPECT_EQ(bad.file_line, 2);
  ASSERT_TRUE(bad.file_error);
  EXPECT_EQ(bad.summary(), "file=malformed (" + *bad.file_error +
                               ") jivane=absent enabled stop=unverifiable team=not_shipped guard=not_shipped -> not installed");
  // Valid JSON whose root is a string, so it parses but is not an object.
  write_file(file, "\"text\"");
  EXPECT_EQ(status(file, s.adapter, s.team, s.guard).file, "not_object");
}

}  // namespace
}  // namespace jiv::agy_hooks
