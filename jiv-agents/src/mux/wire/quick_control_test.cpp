/*
 * Gives the same bytes to the compact scan and to the road through a parsed tree, and compares
 * what comes back. The helpers splice raw JSON text into an envelope, so a case can hold text that
 * is misordered, out of range or cut short. The first test walks a table that states, for each
 * body, whether the scan takes it and whether the tree reader accepts it. The second starts from a
 * decoded message, writes it out as a frame and scans the bytes after the frame's first four.
 */
#include "mux/wire/quick_control.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mux/wire/messages.h"

namespace jiv::proto {
namespace {

// The road a first message takes when the scan declines: a parsed tree, then the typed reader.
Result<ClientMsg, ProtoError> general(std::string_view body) {
  // Either stage can refuse: the parse for text that does not parse, the typed read for a tree of
  // the wrong shape. Both hand back a `ProtoError`, so the table test can print its detail without
  // knowing which stage it was.
  auto v = parse_body(body);
  if (!v) return Err(v.error());
  return decode_message<ClientMsg>(*v);
}

// The arguments go in as raw JSON, unescaped and unchecked, so a string must bring its own quotes:
// `"PaneLs"` with them gives `{"Control":{"proto":7,"build":"t1","verb":"PaneLs"}}`. That is what
// lets a case pass 4294967296 as the version or a bare 7 as the build.
std::string envelope(std::string_view verb, std::string_view build = "\"t1\"", std::string_view proto = "7") {
  return "{\"Control\":{\"proto\":" + std::string(proto) + ",\"build\":" + std::string(build) +
         ",\"verb\":" + std::string(verb) + "}}";
}

// `rest` is the inside of the `PaneSend` object without its braces, so keys can be left out,
// repeated or put in another order.
std::string send(std::string_view rest) { return envelope("{\"PaneSend\":{" + std::string(rest) + "}}"); }

// Gives null when the message does not have three fields or the third is not a `Tagged`. The
// pointer leads into `m`, which must outlive it.
const Tagged* verb_of(const ClientMsg& m) {
  return m.fields.size() == 3 ? std::get_if<Tagged>(&m.fields[2].data) : nullptr;
}

TEST(MuxQuickControl, ReadsWhatTheGeneralReaderReadsAndDeclinesTheRest) {
  struct Case {
    // Owned rather than a view: most bodies are joined from temporaries that are gone once the
    // table is built.
    std::string body;
    bool scanned;   // taken without a tree
    bool accepted;  // what the general reader answers
  };
  // No row is marked scanned but not accepted. Number limits come in pairs: pane
  // 18446744073709551615 is scanned and one more is refused, as with version 4294967295 and
  // 4294967296. The row cut to 40 bytes ends inside the key `"verb"`.
  const std::vector<Case> cases = {
      // The forms clients write: every field, or the defaults left out.
      {send("\"pane\":3,\"bytes\":[104,105,10]"), true, true},
      {send("\"pane\":0,\"bytes\":[]"), true, true},
      {send("\"pane\":18446744073709551615,\"bytes\":[0,255]"), true, true},
      {send("\"pane\":3,\"bytes\":[1],\"guarded\":true,\"expected_identity\":\"agent-7\",\"hold_pass\":true"), true,
       true},
      {send("\"pane\":3,\"bytes\":[1],\"guarded\":false,\"expected_identity\":null,\"hold_pass\":false"), true, true},
      {send("\"pane\":3,\"bytes\":[1],\"hold_pass\":true"), true, true},
      {send("\"pane\":3,\"bytes\":[1],\"expected_identity\":\"x\""), true, true},
      {envelope("\"PaneLs\""), true, true},
      {envelope("\"ServerStats\""), true, true},
      {envelope("\"AgentRowsGet\""), true, true},
      {envelope("\"SquadReload\""), true, true},
      {envelope("\"PaneLs\"", "\"\"", "0"), true, true},
      {envelope("\"PaneLs\"", "\"b\"", "4294967295"), true, true},
      // Escapes and unicode in strings are the general reader's.
      {envelope("\"PaneLs\"", "\"a\\\"b\""), false, true},
      {envelope("\"PaneLs\"", "\"a\\u0041\""), false, true},
      {envelope("\"PaneLs\"", "\"caf\xC3\xA9\""), false, true},
      {envelope("\"PaneLs\"", "\"\xC3\""), false, false},
      {send("\"pane\":3,\"bytes\":[1],\"expected_identity\":\"\\u00e9\""), false, true},
      {send("\"pane\":3,\"bytes\":[1],\"expected_identity\":\"a\\nb\""), false, true},
      {envelope("\"Pane\\u004cs\""), false, true},
      // Other orders, spaces, unknown keys; repeated keys are refused.
      {send("\"bytes\":[1],\"pane\":3"), false, true},
      {"{\"Control\":{\"build\":\"t1\",\"proto\":7,\"verb\":\"PaneLs\"}}", false, true},
      {"{ \"Control\":{\"proto\":7,\"build\":\"t1\",\"verb\":\"PaneLs\"}}", false, true},
      {send("\"pane\":3, \"bytes\":[1]"), false, true},
      {send("\"pane\":3,\"bytes\":[1 ,2]"), false, true},
      {send("\"pane\":3,\"bytes\":[1],\"colour\":1"), false, true},
      {"{\"Control\":{\"proto\":7,\"build\":\"t1\",\"verb\":\"PaneLs\",\"extra\":1}}", false, true},
      {send("\"pane\":3,\"pane\":4,\"bytes\":[1]"), false, false},
      {send("\"pane\":3,\"bytes\":[1],\"guarded\":true,\"guarded\":false"), false, false},
      {"{\"Control\":{\"proto\":7,\"proto\":8,\"build\":\"t1\",\"verb\":\"PaneLs\"}}", false, false},
      {send("\"pane\":3,\"bytes\":[1],\"hold_pass\":true,\"guarded\":true"), false, true},
      // Malformed or refused bodies: never taken.
      {send("\"pane\":3"), false, false},
      {send("\"bytes\":[1]"), false, false},
      {send("\"pane\":-1,\"bytes\":[1]"), false, false},
      {send("\"pane\":1.5,\"bytes\":[1]"), false, false},
      {send("\"pane\":1e3,\"bytes\":[1]"), false, false},
      {send("\"pane\":03,\"bytes\":[1]"), false, false},
      {send("\"pane\":18446744073709551616,\"bytes\":[1]"), false, false},
      {send("\"pane\":\"3\",\"bytes\":[1]"), false, false},
      {send("\"pane\":3,\"bytes\":[256]"), false, false},
      {send("\"pane\":3,\"bytes\":[01]"), false, false},
      {send("\"pane\":3,\"bytes\":[1,]"), false, false},
      {send("\"pane\":3,\"bytes\":[1],\"guarded\":null"), false, false},
      {send("\"pane\":3,\"bytes\":[1],\"guarded\":1"), false, false},
      {send("\"pane\":3,\"bytes\":[1],\"expected_identity\":5"), false, false},
      {envelope("\"PaneLs\"", "\"t1\"", "4294967296"), false, false},
      {envelope("\"PaneLs\"", "\"t1\"", "-7"), false, false},
      {envelope("\"PaneLs\"", "7"), false, false},
      {envelope("\"PaneLsX\""), false, false},
      {envelope("\"PaneL\""), false, false},
      {envelope("\"NoSuchVerb\""), false, false},
      {envelope("\"PaneSend\""), false, false},
      {envelope("{\"PaneLs\":null}"), false, true},
      {envelope("{\"PaneSend\":{\"pane\":3,\"bytes\":[1]},\"PaneLs\":null}"), false, false},
      {envelope("\"PaneLs\"") + "x", false, false},
      {envelope("\"PaneLs\"") + "}", false, false},
      {envelope("\"PaneLs\"").substr(0, 40), false, false},
      {"{\"Control\":{\"proto\":7,\"build\":\"t1\",\"verb\":\"PaneLs\"}", false, false},
      {"{\"Query\":null}", false, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    const auto scanned = quick::control(c.body);
    const auto slow = general(c.body);
    // Pinned apart from the answer: a scan that declined every body would pass the comparisons
    // further down, since they run only when it gives a message.
    EXPECT_EQ(scanned.has_value(), c.scanned) << c.body;
    EXPECT_EQ(slow.has_value(), c.accepted) << c.body << (slow ? "" : " " + slow.error().detail);
    // Never taken when the general reader refuses it, and never read differently.
    if (scanned) {
      // Holds whatever the table says: a row wrongly marked scanned and refused would pass the two
      // checks above and still fail here.
      EXPECT_TRUE(slow.has_value()) << c.body;
      if (slow) {
        // The whole messages are compared, so the values filled in for keys left out, such as
        // `guarded`, have to agree too.
        EXPECT_TRUE(*scanned == *slow) << c.body;
      }
    }
  }
}

// What the client's own writer produces for every field a send may carry is
// taken whole, and read back as the message that was written.
TEST(MuxQuickControl, TheWritersFormReadsBackAsWritten) {
  for (const std::string& body :
       {send("\"pane\":42,\"bytes\":[27,91,65,0,255],\"guarded\":true,\"expected_identity\":\"jiv-9\","
             "\"hold_pass\":true"),
        send("\"pane\":1,\"bytes\":[]"), envelope("\"ServerStats\"", "\"0.3.1+g1a2b\"", "109")}) {
    // This body only serves to make a message; what is scanned below is the writer's own text for
    // it.
    const auto m = general(body);
    ASSERT_TRUE(m.has_value()) << body;
    const auto frame = encode_msg(*m);
    ASSERT_TRUE(frame.has_value());
    // The body starts after the frame's first four bytes. The view points into `*frame`, which
    // lives to the end of the round.
    const auto scanned = quick::control(std::string_view(*frame).substr(4));
    ASSERT_TRUE(scanned.has_value()) << frame->substr(4);
    EXPECT_TRUE(*scanned == *m) << frame->substr(4);
    const Tagged* verb = verb_of(*scanned);
    ASSERT_NE(verb, nullptr);
    EXPECT_EQ(verb->variant, static_cast<uint16_t>(verb_of(*m)->variant));
  }
}

}  // namespace
}  // namespace jiv::proto
