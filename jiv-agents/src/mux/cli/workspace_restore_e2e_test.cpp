// The workspace restore verb as a script meets it through the built `jiv`: its
// usage refusals, the old spelling's warning, and the exact-session gate that
// sends nothing to a server too old to answer it.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv::mux_cli {
namespace {

using testing::jiv_run;
using testing::mux_dir;

TEST(WorkspaceRestoreVerb, UsageIsRefusedBeforeAnyServerIsAsked) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::string p = "jiv mux workspace restore: ";
  const Case cases[] = {
      {{"--frobnicate"}, p + "unknown argument \"--frobnicate\"\n"},
      {{"--member-session", " "}, p + "--member-session needs a full session id\n"},
      {{"--harness", ""}, p + "--harness needs a non-empty value, got \"\"\n"},
      {{"--session", "x", "--server"},
       "warning: --session is deprecated; use --server instead. The alias will be removed in a future release.\n" + p +
           "--server needs a value\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"mux", "workspace", "restore"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const auto r = jiv_run(args);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(WorkspaceRestoreVerb, AnExactSessionRestoreNeedsAServerThatSpeaksIt) {
  // A server of protocol 108 left its version beside its socket; nothing listens, so a send would fail otherwise.
  jiv::testing::write_file(mux_dir() / "old.ver", "108");
  const auto r = jiv_run({"mux", "workspace", "restore", "--server", "old", "--member-session", "s-1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "jiv mux workspace restore: exact-session restore needs server protocol 109 or newer; no restore sent\n");
  // Without the exact session the verb asks, and a missing server is the round trip's failure.
  const auto plain = jiv_run({"mux", "workspace", "restore", "--server", "old"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.err.rfind("jiv mux workspace restore: ", 0), 0u) << plain.err;
  EXPECT_EQ(plain.err.find("protocol"), std::string::npos) << plain.err;
}

}  // namespace
}  // namespace jiv::mux_cli
