/*
 * Checks, mostly with tables of inputs, how the attached client reads the last shutdown line from
 * a log, applies a server layout to its view, frames digest lines, and derives a selector or a
 * detach file name. The log cases share one path that is rewritten for each case. The layout test
 * feeds two edited copies of one decoded message to the same view, so the order of those two calls
 * matters.
 */
#include "mux/client/handshake.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/client/digest.h"
#include "mux/input/testing/layout_body.h"
#include "mux/view/view.h"

namespace jiv::mux_client {
namespace {

using jiv::testing::tree;

TEST(MuxClientShutdownLine, TheLatestShutdownLineOfTheLogsTail) {
  // Longer than the 65536 bytes read back from the end, so whatever stands before it is out of
  // reach.
  const std::string big_filler(70000, 'x');
  // A tail cut inside a two-byte character: 65536 bytes back from the end lands on its second byte.
  const std::string tail = "\njiv mux: shutting down (signal)\n";
  // With the 33-byte tail this is 65502 bytes; the two together make 65535, so the window's first
  // byte is the \xa9 that ends the character before them.
  const std::string cut = std::string(65536 - tail.size() - 1, 'y');
  struct Case {
    const char* what;
    std::string log;
    std::optional<std::string> want;
  };
  // A carriage return before the newline is not part of the result. A character cut by the
  // window's start is tolerated, but a stray \xff inside the window discards even the good line
  // before it.
  const std::vector<Case> cases = {
      {"latest of several", "jiv mux: shutting down (a)\nmid\njiv mux: shutting down (b)\r\nafter\n",
       "jiv mux: shutting down (b)"},
      {"no ending newline", "x\njiv mux: shutting down (c)", "jiv mux: shutting down (c)"},
      {"none", "started\nserving\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"only the tail counts", "jiv mux: shutting down (old)\n" + big_filler, std::nullopt},
      {"tail starts inside a character", big_filler + "\xc3\xa9" + cut + tail, "jiv mux: shutting down (signal)"},
      {"invalid text in the tail", "jiv mux: shutting down (d)\n\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto log = tree() / "main.log";
    // Each case relies on this replacing the previous content; leftovers would give the "none" and
    // "empty" cases a line to find.
    jiv::testing::write_file(log, c.log);
    EXPECT_EQ(last_shutdown_line(log), c.want) << c.what;
  }
  EXPECT_EQ(last_shutdown_line(tree() / "missing.log"), std::nullopt);
}

// A layout reports the server's wire version, which the key actions that need a
// newer server read; one that reports none leaves the version already known.
TEST(MuxClientLayout, TheLayoutsWireVersionReachesTheView) {
  const std::string body = client::testing::one_pane_layout(20, 60, {}, client::testing::workspace_w());
  auto decoded = proto::decode_message<proto::ServerMsg>(std::string_view(body));
  ASSERT_TRUE(decoded);
  proto::ServerMsg reported = *decoded;
  // The wire version is expected in the message's last field, so a field added after it would make
  // both edits hit the wrong slot.
  reported.fields.back() = proto::Value(uint64_t{96});
  proto::ServerMsg silent = *decoded;
  silent.fields.back() = proto::Value();
  client::View v(24, 80, "s", client::LayoutView{}, tree() / "view.json");
  v.server_wire_version = 90;
  // The silent layout goes first: 90 must survive it, while its workspace and pane still reach the
  // view. Only then does the reported 96 replace the 90.
  take_layout(v, silent);
  EXPECT_EQ(v.server_wire_version, std::optional<uint32_t>(90));
  ASSERT_EQ(v.layout().workspaces.size(), 1u);
  EXPECT_EQ(v.layout().panes.size(), 1u);
  take_layout(v, reported);
  EXPECT_EQ(v.server_wire_version, std::optional<uint32_t>(96));
}

TEST(MuxClientDigest, LinesAreFramedAndPaddedOrThereAreNone) {
  struct Case {
    std::string out;
    std::optional<std::vector<std::string>> want;
  };
  // Rows come out 30 columns wide, the length of the longest entry here. "é" gets 29 spaces, so
  // width counts characters and not bytes, and the number 5 is skipped because it is no string.
  const std::vector<Case> cases = {
      {" {\"lines\": [\"two agents finished their work\", 5, \"é\"]}\n",
       std::vector<std::string>{"while you were gone           ", "two agents finished their work",
                                "é" + std::string(29, ' '), "(any key to dismiss)          "}},
      {"{\"lines\": []}", std::nullopt},
      {"{\"other\": 1}", std::nullopt},
      {"not json", std::nullopt},
      {"[\"lines\"]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_from_json(c.out), c.want) << c.out;
}

TEST(MuxClientDigest, SelectorsAndDetachFileNames) {
  EXPECT_EQ(selector_from_cwd("/work/proj"), "proj");
  EXPECT_EQ(selector_from_cwd("/work/proj///"), "proj");
  EXPECT_EQ(selector_from_cwd("proj"), "proj");
  EXPECT_EQ(selector_from_cwd("/"), std::nullopt);
  EXPECT_EQ(selector_from_cwd(""), std::nullopt);
  // A slash or a double dot anywhere refuses the name, even in "a..b". A single "." passes, since
  // with the suffix it becomes the ordinary file name "..detach".
  for (const char* none : {"", "a/b", "a..b", ".."}) EXPECT_EQ(detach_file(none), std::nullopt) << none;
  for (const char* some : {"main", ".", "a.b"}) {
    ASSERT_TRUE(detach_file(some)) << some;
    EXPECT_EQ(detach_file(some)->filename().string(), std::string(some) + ".detach");
  }
}

}  // namespace
}  // namespace jiv::mux_client
