#include "daemon/reconcile/roster_progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/json_text/json_text.h"

#include "base/testkit/test_env.h"
#include "os/process_proof/process_proof.h"

namespace jiv::roster_progress {
namespace {

namespace fs = std::filesystem;

testing::RunOptions opts(const fs::path& dir) {
  testing::RunOptions o;
  o.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}};
  o.cwd = dir;
  return o;
}

void git(const fs::path& dir, const std::string& args) {
  auto r = testing::run({"/bin/sh", "-c", "git " + args}, opts(dir));
  ASSERT_EQ(r.exit_code, 0) << args << ": " << r.err;
}

fs::path repo(const std::string& name) {
  auto dir = testing::tree() / name;
  fs::create_directories(dir);
  git(dir, "init -q -b main .");
  git(dir, "-c user.email=a@b -c user.name=a commit -q --allow-empty -m one");
  return dir;
}

// A PATH whose git is the shell script `body`, put in the test's tree.
std::string path_with_git(const std::string& body) {
  auto bin = testing::tree() / "bin";
  testing::write_file(bin / "git", "#!/bin/sh\n" + body);
  fs::permissions(bin / "git", fs::perms::owner_all);
  return bin.string() + ":/usr/bin:/bin";
}

TEST(RosterProgress, CheckoutFactsAsGitTellsThem) {
  // No pull request lookup answers in tests.
  testing::EnvScope env("JIV_BIN", std::string("/bin/false"));
  auto plain = testing::tree() / "plain";
  fs::create_directories(plain);
  auto none = compute(plain, "2024-05-01T09:30:00Z");
  EXPECT_EQ(none, (RosterProgress{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "2024-05-01T09:30:00Z"}));

  auto up = repo("up");
  auto down = testing::tree() / "down";
  git(testing::tree(), "clone -q " + up.string() + " " + down.string());
  git(down, "-c user.email=a@b -c user.name=a commit -q --allow-empty -m two");
  git(down, "-c user.email=a@b -c user.name=a commit -q --allow-empty -m three");
  auto ahead = compute(down, "t");
  ASSERT_TRUE(ahead.last_commit_sha);
  EXPECT_EQ(ahead.last_commit_sha->size(), 40u);
  EXPECT_TRUE(ahead.last_commit_at);
  EXPECT_EQ(ahead.branch_ahead_of_origin, 2u);
  EXPECT_FALSE(ahead.pr_number);

  auto alone = compute(up, "t");  // no upstream
  EXPECT_TRUE(alone.last_commit_sha);
  EXPECT_FALSE(alone.branch_ahead_of_origin);

  // A linked worktree's .git is a file.
  auto wt = testing::tree() / "wt";
  git(down, "worktree add -q " + wt.string() + " -b side");
  EXPECT_EQ(compute(wt, "t").last_commit_sha, ahead.last_commit_sha);
}

TEST(RosterProgress, RefreshKeepsOtherEntriesInNameOrder) {
  testing::EnvScope env("JIV_BIN", std::string("/bin/false"));
  auto store = testing::tree() / "roster-progress.json";
  testing::write_file(store, R"({"rows":{"c":{"computed_at":"x","extra":1},"a":["s",null,3,null,"y"]},"more":true})");
  auto plain = testing::tree() / "plain";
  fs::create_directories(plain);
  ASSERT_TRUE(refresh_row(store, "b", plain, "z"));
  EXPECT_EQ(testing::read_file(store),
            "{\n  \"rows\": {\n    \"a\": {\n      \"last_commit_sha\": \"s\",\n      \"branch_ahead_of_origin\": 3,\n"
            "      \"computed_at\": \"y\"\n    },\n    \"b\": {\n      \"computed_at\": \"z\"\n    },\n"
            "    \"c\": {\n      \"computed_at\": \"x\"\n    }\n  }\n}");

  testing::write_file(store, R"({"rows":[1,2]})");
  ASSERT_TRUE(refresh_row(store, "b", plain, "z"));
  EXPECT_EQ(load(store).rows.size(), 1u);
}

TEST(RosterProgress, HungGitIsKilledAtItsBound) {
  auto pidfile = testing::tree() / "git.pid";
  testing::EnvScope env("PATH", path_with_git("echo $$ > " + pidfile.string() + "\nexec sleep 600\n"));
  auto dir = testing::tree() / "co";
  fs::create_directories(dir / ".git");
  auto p = compute(dir, "t", 1);
  EXPECT_FALSE(p.last_commit_sha);
  EXPECT_TRUE(process_proof::pid_confirmed_dead(static_cast<uint32_t>(std::stoi(testing::read_file(pidfile)))));
}

}  // namespace
}  // namespace jiv::roster_progress

namespace jiv::roster_progress {
namespace {

TEST(RosterProgress, BatchStopsWhenThePassIsSpentAndWritesOnce) {
  testing::EnvScope env("JIV_BIN", std::string("/bin/false"));
  auto store = testing::tree() / "roster-progress.json";
  auto plain = testing::tree() / "plain";
  std::filesystem::create_directories(plain);
  int asked = 0;
  ASSERT_TRUE(refresh_rows(store, {{"a", plain}, {"b", plain}, {"c", plain}}, "t", [&] { return asked++ >= 2; }));
  auto s = load(store);
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_TRUE(s.rows.count("a") && s.rows.count("b"));
  // A store that cannot be written names every row of the batch.
  std::filesystem::create_directories(testing::tree() / "dir.json");
  auto failed = refresh_rows(testing::tree() / "dir.json", {{"a", plain}, {"b", plain}}, "t", [] { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().names, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace jiv::roster_progress

namespace jiv::roster_progress {
namespace {

// Rows sharing a checkout are summarised from one reading of it: git runs once
// per distinct checkout of the batch, and every row gets the same facts.
TEST(RosterProgress, BatchReadsEachCheckoutOnce) {
  testing::EnvScope no_pr("JIV_BIN", std::string("/bin/false"));
  auto log = testing::tree() / "git.log";
  // Answers the last-commit query with a hash named after the checkout, and
  // nothing else (no upstream), logging every run with its directory.
  testing::EnvScope path("PATH", path_with_git("echo \"$PWD $1\" >> " + log.string() +
                                               "\nif [ \"$1\" = log ]; then printf '%s\\037t' \"$(basename \"$PWD\")\"; "
                                               "exit 0; fi\nexit 1\n"));
  auto one = testing::tree() / "one", two = testing::tree() / "two";
  std::filesystem::create_directories(one / ".git");
  std::filesystem::create_directories(two / ".git");
  auto store = testing::tree() / "roster-progress.json";
  ASSERT_TRUE(refresh_rows(store, {{"a", one}, {"b", two}, {"c", one}, {"d", one}}, "t", [] { return false; }));
  auto s = load(store);
  ASSERT_EQ(s.rows.size(), 4u);
  for (const char* name : {"a", "c", "d"}) EXPECT_EQ(s.rows[name].last_commit_sha, std::optional<std::string>("one"));
  EXPECT_EQ(s.rows["b"].last_commit_sha, std::optional<std::string>("two"));
  std::string runs = testing::read_file(log);
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = runs.find(line); at != std::string::npos; at = runs.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(one.string() + " log\n"), 1u) << runs;
  EXPECT_EQ(count(two.string() + " log\n"), 1u) << runs;
  EXPECT_EQ(count(" rev-parse\n"), 2u) << runs;
}

}  // namespace
}  // namespace jiv::roster_progress

namespace jiv::roster_progress {
namespace {

// The store's text is what a two-space dump of its document prints, byte for
// byte: every field present or absent, escapes in names and values, numbers at
// their ends, and no store at all. Text that is not UTF-8 is refused as the
// printer refuses it.
TEST(RosterProgress, StoreTextIsTheDocumentsTwoSpaceDump) {
  auto document = [](const RosterProgressStore& s) {
    json_text::Json rows = json_text::Json::object();
    for (const auto& [name, p] : s.rows) {
      json_text::Json e = json_text::Json::object();
      if (p.last_commit_sha) e["last_commit_sha"] = *p.last_commit_sha;
      if (p.last_commit_at) e["last_commit_at"] = *p.last_commit_at;
      if (p.branch_ahead_of_origin) e["branch_ahead_of_origin"] = *p.branch_ahead_of_origin;
      if (p.pr_number) e["pr_number"] = *p.pr_number;
      e["computed_at"] = p.computed_at;
      rows[name] = std::move(e);
    }
    json_text::Json doc = json_text::Json::object();
    doc["rows"] = std::move(rows);
    return doc.dump(2);
  };
  RosterProgress full{"0123abcd", "2026-01-02T03:04:05+00:00", 0, UINT64_MAX, "2026-01-02T03:04:06Z"};
  RosterProgress bare;
  RosterProgress odd{"a\"b\\c", "tab\there\nline\x01\x1f", 7, std::nullopt, "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93"};
  const std::vector<RosterProgressStore> stores = {
      {},
      {{{"a", bare}}},
      {{{"a", full}, {"b", bare}, {"c", odd}}},
      {{{"q\"uote", odd}, {"\xce\xbb-agent", full}, {"\x7f", bare}}},
  };
  for (const auto& s : stores) EXPECT_EQ(encode(s), document(s));
  RosterProgressStore broken{{{"a\xff", bare}}};
  EXPECT_ANY_THROW(encode(broken));
}

}  // namespace
}  // namespace jiv::roster_progress
