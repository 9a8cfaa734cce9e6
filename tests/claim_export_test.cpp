// `claim export` as the built jiv-agents runs it, against the stand-in primary:
// the configured store and its token, the outcome line and the exit statuses.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/hrana_server.h"

namespace {

namespace fs = std::filesystem;
using jiv::fakes::HranaServer;
using jiv::testing::bin;
using jiv::testing::read_file;
using jiv::testing::run;
using jiv::testing::tree;
using jiv::testing::write_file;

// Puts the binary's path in front, so a test passes only the words after the program name. The
// vector comes by value, so the insert changes this call's copy and not the list a test case still
// holds.
jiv::testing::ProcResult agents(std::vector<std::string> args) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args);
}

// The refusal test calls this once per case on the same path, so each call has to replace the text
// of the case before.
void global_config(const std::string& toml) { write_file(tree() / "home" / ".jiv" / "config.toml", toml); }

TEST(ClaimExport, TheConfiguredPrimaryIsCopiedWithItsTokenAndAGivenUrlGetsNone) {
  HranaServer primary(tree() / "primary.db");
  primary.exec("CREATE TABLE claims (key TEXT PRIMARY KEY, holder TEXT); INSERT INTO claims VALUES ('node:a', 'x');");
  // The configured address ends in a slash, while the outcome line below is expected to name
  // primary.url() without it, so this also pins that the export drops a trailing slash.
  global_config("[store]\nremote_url = \"" + primary.url() + "/\"\nremote_token = \"sekrit-token\"\n");

  fs::path one = tree() / "one.db";
  auto configured = agents({"claim", "export", "--out", one.string()});
  EXPECT_EQ(configured.exit_code, 0) << configured.err;
  // The whole line is compared, so field order and the closing newline count. The single row
  // inserted above gives "claims":1.
  EXPECT_EQ(configured.out,
            R"({"out":")" + one.string() + R"(","from":")" + primary.url() + R"(","rows":{"claims":1}})" + "\n");
  EXPECT_EQ(configured.err, "");

  fs::path two = tree() / "two.db";
  // The config file still holds the token here; passing --url is the one thing that changes how
  // the primary is chosen.
  auto given = agents({"claim", "export", "--out", two.string(), "--url", primary.url()});
  EXPECT_EQ(given.exit_code, 0) << given.err;

  auto reqs = primary.requests();
  // An ASSERT, because the loops below index up to 5 and a shorter list would be read past its
  // end. Requests 0 to 2 belong to the configured export and 3 to 5 to the one given a URL.
  ASSERT_EQ(reqs.size(), 6u);  // schema, then two batches for the one table, per export
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(reqs[i].header("Authorization"), std::optional<std::string>("Bearer sekrit-token"));
  for (int i = 3; i < 6; ++i) EXPECT_FALSE(reqs[i].header("Authorization"));
  EXPECT_EQ(configured.out.find("sekrit"), std::string::npos);
}

TEST(ClaimExport, RefusalsAndFailuresCarryTheirStatus) {
  fs::path out = tree() / "copy.db";
  struct Case {
    std::string config;
    std::vector<std::string> args;
    // 1 is for a store address that is unset or unsupported, 2 for a command line lacking --out.
    int status;
    std::string err;
  } cases[] = {
      {"", {"claim", "export", "--out", out.string()}, 1, "claim export: store.remote_url is unset; pass --url\n"},
      {"[store]\nremote_url = \"ftp://db.lan\"\n",
       {"claim", "export", "--out", out.string()},
       1,
       "claim export: store.remote_url = \"ftp://db.lan\": only http:// URLs on a private network are supported\n"},
      {"",
       {"claim", "export"},
       2,
       "error: the following required arguments were not provided:\n  --out <OUT>\n\nUsage: claim export --out <OUT> "
       "[--url <URL>]\n\nFor more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    global_config(c.config);
    auto r = agents(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop: the first two cases name this same path, so a file left by either
  // would still be found here.
  EXPECT_FALSE(fs::exists(out));
}

TEST(ClaimExport, AnExistingOutputIsLeftAsItWas) {
  HranaServer primary(tree() / "primary.db");
  fs::path out = tree() / "copy.db";
  // Plain text and not a database, so a copy that opened or replaced the file would show in the
  // final read.
  write_file(out, "keep me");
  auto r = agents({"claim", "export", "--out", out.string(), "--url", primary.url()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "claim export: " + out.string() + " exists; choose a new file\n");
  EXPECT_EQ(read_file(out), "keep me");
}

}  // namespace
