// The record probe run from a shell, as another program would run it.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::proto::records {
namespace {

// Standard output and error of the probe, then " exit N".
std::string probe(const std::string& args, const std::string& input) {
  // Both file names are the same for every call, so calls must run one after another; each one
  // overwrites what the last left.
  const auto in = jiv::testing::tree() / "probe_in";
  const auto out = jiv::testing::tree() / "probe_out";
  jiv::testing::write_file(in, input);
  // The order of the redirections matters: 2>&1 after > sends errors to the file too, and the echo
  // appends with >> so it keeps the probe's output. The args stay unquoted so that "PaneInfo
  // --value" reaches the probe as two words.
  const std::string cmd = "'" + jiv::testing::fake_bin("mux_record_probe").string() + "' " + args + " < '" +
                          in.string() + "' > '" + out.string() + "' 2>&1; echo \" exit $?\" >> '" + out.string() + "'";
  // The shell returns the status of the echo, so a probe that exits 1 or 2 does not end up here;
  // its code shows only in the text.
  if (std::system(cmd.c_str()) != 0) return "shell failed";
  return jiv::testing::read_file(out);
}

TEST(MuxRecordProbe, ReencodesOrRefusesFromTheShell) {
  EXPECT_EQ(probe("AgentRow", R"({"name":"a","exited":false})"),
            R"({"squad":null,"name":"a","pane_id":null,"badge":null,"reason":null,"exited":false,"unmeasured":false,"external":false,"seen":false,"tombstone":false,"resumable":false,"reach":"locate"})"
            "\n exit 0\n");
  EXPECT_EQ(probe("PanePlacement", "{}"),
            R"({"target":"CurrentRoute","split":null,"here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,"from":null})"
            "\n exit 0\n");
  // Eight values fill the first eight keys in table order, and the rest keep their defaults. The
  // null squad_name is left out on writing, while child_pid is written as null.
  EXPECT_EQ(probe("PaneInfo", R"([1,0,null,0,"",null,null,true])"),
            R"({"pane_id":1,"squad_id":0,"tab_id":0,"cwd":"","child_pid":null,"title":null,"pristine_idle_shell":true,"shell_idle":false,"jiv_id":null,"orphaned_worker":false,"name":null})"
            "\n exit 0\n");
  EXPECT_EQ(probe("PaneInfo --value", R"([1,0,null,0,"",null,null,true])"),
            "invalid type: sequence, expected struct PaneInfo\n exit 1\n");
  EXPECT_EQ(probe("AgentRow", R"({"name":"a"})"), "missing field `exited`\n exit 1\n");
  // Column 18 is the closing quote of the second key.
  EXPECT_EQ(probe("AgentRow", R"({"name":"a","name":"b","exited":true})"),
            "duplicate field `name` at line 1 column 18\n exit 1\n");
  EXPECT_EQ(probe("Nothing", "{}"), "unknown record Nothing\n exit 2\n");
  EXPECT_EQ(probe("AgentRow --values", "{}"), "usage: mux_record_probe RECORD [--value]\n exit 2\n");
}

}  // namespace
}  // namespace jiv::proto::records
