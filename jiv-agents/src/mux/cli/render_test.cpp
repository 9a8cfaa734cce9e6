/*
 * Pins the exact output of the renderer. Each case starts from a reply's wire JSON, which `reply`
 * decodes into the typed message, and `render_reply` then returns both streams and the exit code
 * as values, so nothing has to be captured from a terminal. A large table covers the reply kinds
 * in text and JSON; the smaller tests cover the pane listing's optional cells, its filter and the
 * tab label.
 */
#include "mux/cli/render.h"

#include <gtest/gtest.h>

namespace jiv::mux_cli {
namespace {

// A body that does not decode fails the test with its text and the error, then gives back a
// default message. The loop over the table therefore goes on and the remaining cases are still
// checked.
proto::ServerMsg reply(const std::string& body) {
  auto m = proto::decode_message<proto::ServerMsg>(std::string_view(body));
  EXPECT_TRUE(m) << body << ": " << (m ? "" : m.error().message());
  return m ? *m : proto::ServerMsg{};
}

// `name` is there only to label a failure. `out` and `err` are compared whole, so a case also
// proves that the other stream stayed empty and that the final newline is present.
struct Case {
  const char* name;
  std::string body;
  RenderOptions options;
  std::string out, err;
  int code;
};

// Expected JSON is compared as text, not parsed, so the order of keys is part of what is fixed
// here. Reordering the assignments in the renderer would fail these cases even though the JSON
// stays equivalent.
TEST(RenderReply, EachReplyPrintsItsTextOrJsonWithItsExitCode) {
  // The fields are set by position: `json`, `command_done_requested`, then `pane_filter`. The two
  // `done_` sets stand for a wait that asked for command completion, which changes only the JSON
  // form.
  const RenderOptions text{}, json{true, false, {}}, done_text{false, true, {}}, done_json{true, true, {}};
  // Has an ordinal but no tab name, so its label must be "·2"; it also has no pid and no name, so
  // those cells read "-".
  const std::string pane3 = R"({"pane_id":3,"squad_id":1,"tab_id":9,"cwd":"/w","tab_ordinal":2,"jiv_id":"ses_x"})";
  // Some cases matter most in pairs. "quiet degraded" and "quiet plain wait" have the same body
  // and differ only in whether completion was requested. "command done no exit" asks for
  // completion and gets a null status, which must print as null without the degraded note. The two
  // "err 7" cases show that JSON mode leaves a refusal unchanged. Codes 4 and 99 both have no exit
  // code of their own and give 1. In "tab list empty name" the third tab has id 8 but is labelled
  // "·3", from its position.
  const std::vector<Case> cases = {
      {"ok text", R"("Ok")", text, "", "", 0},
      {"ok json", R"("Ok")", json, "{\"ok\":true}\n", "", 0},
      {"notice", R"({"Notice":{"text":"hi"}})", text, "hi\n", "", 0},
      {"notice json", R"({"Notice":{"text":"hi"}})", json, "{\"notice\":\"hi\"}\n", "", 0},
      {"err 7", R"({"Err":{"code":7,"msg":"nope"}})", text, "", "jiv mux: nope\n", 18},
      {"err 7 json", R"({"Err":{"code":7,"msg":"nope"}})", json, "", "jiv mux: nope\n", 18},
      {"err 16", R"({"Err":{"code":16,"msg":"dnd"}})", text, "", "jiv mux: dnd\n", 25},
      {"err 4", R"({"Err":{"code":4,"msg":"x"}})", text, "", "jiv mux: x\n", 1},
      {"err 99", R"({"Err":{"code":99,"msg":"x"}})", text, "", "jiv mux: x\n", 1},
      {"err 14", R"({"Err":{"code":14,"msg":"x"}})", text, "", "jiv mux: x\n", 23},
      {"wait timeout", R"({"WaitDone":{"outcome":"Timeout"}})", text, "timeout\n", "", 11},
      {"wait timeout json", R"({"WaitDone":{"outcome":"Timeout"}})", json, "{\"outcome\":\"timeout\"}\n", "", 11},
      {"wait matched", R"({"WaitDone":{"outcome":"Matched"}})", text, "matched\n", "", 10},
      {"wait exited", R"({"WaitDone":{"outcome":"PaneExited"}})", text, "exited\n", "", 12},
      {"wait quiet", R"({"WaitDone":{"outcome":"Quiet"}})", done_text, "quiet\n", "", 0},
      {"command done no exit", R"({"WaitDone":{"outcome":{"CommandDone":{"exit":null}}}})", done_json,
       "{\"outcome\":\"command-done\",\"exit\":null}\n", "", 13},
      {"command done exit", R"({"WaitDone":{"outcome":{"CommandDone":{"exit":4}}}})", json,
       "{\"outcome\":\"command-done\",\"exit\":4}\n", "", 13},
      {"quiet degraded", R"({"WaitDone":{"outcome":"Quiet"}})", done_json,
       "{\"outcome\":\"quiet\",\"degraded\":\"no OSC 133 markers; settled by quiet/timeout\"}\n", "", 0},
      {"quiet plain wait", R"({"WaitDone":{"outcome":"Quiet"}})", json, "{\"outcome\":\"quiet\"}\n", "", 0},
      {"spawned",
       R"({"PaneSpawned":{"pane_id":12,"placement":{"anchor":4,"direction":"Right","fallback":"refuse","squad":1,"tab":7,"tab_name":null,"tab_ordinal":2}}})",
       text, "12\n", "anchor=4 direction=Right fallback=Refuse squad=1 tab=\u00b72 tab_id=7\n", 0},
      {"spawned json",
       R"({"PaneSpawned":{"pane_id":12,"placement":{"anchor":4,"direction":"Right","fallback":"refuse","squad":1,"tab":7,"tab_name":"b","tab_ordinal":2}}})",
       json,
       "{\"pane_id\":12,\"placement\":{\"anchor\":4,\"direction\":\"Right\",\"fallback\":\"refuse\",\"squad\":1,"
       "\"tab\":7}}\n",
       "", 0},
      {"spawned bare", R"({"PaneSpawned":{"pane_id":12}})", json, "{\"pane_id\":12}\n", "", 0},
      {"tab list",
       R"({"TabList":{"tabs":[{"tab_id":5,"name":null,"pane_ids":[4,9],"active":true},{"tab_id":6,"name":"build","pane_ids":[],"active":false}]}})",
       text, "* \u00b71 tab_id=5 panes=4,9\n  build tab_id=6 panes=\n", "", 0},
      {"tab list empty name",
       R"({"TabList":{"tabs":[{"tab_id":1,"name":"a","pane_ids":[],"active":false},{"tab_id":2,"name":"b","pane_ids":[],"active":false},{"tab_id":8,"name":"","pane_ids":[1],"active":false}]}})",
       text, "  a tab_id=1 panes=\n  b tab_id=2 panes=\n  \u00b73 tab_id=8 panes=1\n", "", 0},
      {"server stats", R"({"ServerStats":{"touch_emit_failures":0,"started_at":"a","measured_at":"b"}})", text, "",
       "jiv mux: unexpected server reply: ServerStats { touch_emit_failures: 0, started_at: \"a\", measured_at: \"b\" "
       "}\n",
       1},
      {"pane list", R"({"PaneList":{"panes":[)" + pane3 + "]}}", text,
       "3 squad=1 tab=\u00b72 tab_id=9 pid=- jiv_id=ses_x name=- cwd=/w\n", "", 0},
      {"pane list empty json", R"({"PaneList":{"panes":[]}})", json, "[]\n", "", 0},
      {"pane text", R"({"PaneText":{"pane_id":3,"text":"a\nb","block":null,"pane_name":null,"registry_jiv_id":null}})",
       text, "a\nb\n", "", 0},
      {"pane text json",
       R"({"PaneText":{"pane_id":3,"text":"a","block":{"seq":2,"exit":null,"complete":true,"truncated":false,"implicit":false},"pane_name":"n","registry_jiv_id":null}})",
       json,
       "{\"pane_id\":3,\"text\":\"a\",\"pane_name\":\"n\",\"registry_jiv_id\":null,\"block\":{\"seq\":2,\"exit\":null,"
       "\"complete\":true,\"truncated\":false,\"implicit\":false}}\n",
       "", 0},
      {"focused",
       R"({"PaneFocused":{"pane":3,"squad_id":1,"squad_name":null,"tab_id":4,"tab_name":"t","clients_moved":2}})", text,
       "3 squad=1 (-) tab=t tab_id=4 clients_moved=2\n", "", 0},
      {"focused json",
       R"({"PaneFocused":{"pane":3,"squad_id":1,"squad_name":null,"tab_id":4,"tab_name":"t","clients_moved":2}})", json,
       "{\"pane_id\":3,\"squad_id\":1,\"squad_name\":null,\"tab_id\":4,\"clients_moved\":2}\n", "", 0},
      {"location",
       R"({"PaneLocation":{"jiv_id":"ses_a","squad_id":1,"squad_name":"w","tabs":[[12,"build"],[14,null]],"tab_ordinals":[1,2],"panes":[3,5]}})",
       text, "ses_a squad=1 (w) tabs=build/12,\u00b72/14 panes=3,5\n", "", 0},
      {"location json",
       R"({"PaneLocation":{"jiv_id":"ses_a","squad_id":1,"squad_name":"w","tabs":[[12,"build"]],"panes":[3]}})", json,
       "{\"jiv_id\":\"ses_a\",\"squad_id\":1,\"squad_name\":\"w\",\"tabs\":[{\"tab_id\":12,\"name\":\"build\"}],"
       "\"panes\":[3]}\n",
       "", 0},
      {"tab spawned", R"({"TabSpawned":{"tab_id":4,"tab_ordinal":3}})", text, "tab=\u00b73 tab_id=4\n", "", 0},
      {"tab closed", R"({"TabClosed":{"tab_id":4,"pane_ids":[],"forced":true}})", text,
       "closed tab_id=4 panes= forced=true\n", "", 0},
      {"tab location",
       R"({"TabLocation":{"squad_id":1,"squad_name":null,"tab_id":4,"name":null,"ordinal":3,"focus":7,"panes":[{"pane_id":7,"jiv_id":null}]}})",
       text, "squad=1 (-) tab=\u00b73 tab_id=4 ordinal=3 focus=7\n  pane 7 worker=empty\n", "", 0},
      {"receipt elsewhere and paneless", R"({"AgentRowsReceipt":{"rows":[{"name":"a","exited":false,"tombstone":false,"resumable":false}]}})",
       text, "a harness=- squad=~ elsewhere pane=paneless exited=false tombstone=false resumable=false reason=would paint\nrows: 1 (1 paneless)\n", "", 0},
      {"receipt named, unnamed and empty-named workspaces",
       R"({"AgentRowsReceipt":{"rows":[{"name":"w","harness":"claude","squad":[3,"build"],"pane":7,"exited":false,"tombstone":false,"resumable":true},)"
       R"({"name":"x","squad":[4,""],"exited":true,"tombstone":true,"reason":"exited"},{"name":"y","squad":[5,null],"pane":2}]}})",
       text,
       "w harness=claude squad=build pane=7 exited=false tombstone=false resumable=true reason=would paint\n"
       "x harness=- squad=id 4 pane=paneless exited=true tombstone=true resumable=false reason=exited\n"
       "y harness=- squad=id 5 pane=2 exited=false tombstone=false resumable=false reason=would paint\n"
       "rows: 3 (1 paneless)\n",
       "", 0},
      {"receipt empty", R"({"AgentRowsReceipt":{"rows":[]}})", text, "rows: 0 (0 paneless)\n", "", 0},
      {"receipt json", R"({"AgentRowsReceipt":{"rows":[{"name":"a","squad":[1,null]}]}})", json, "[{\"name\":\"a\",\"squad\":[1,null]}]\n", "", 0},
      {"receipt json empty", R"({"AgentRowsReceipt":{"rows":[]}})", json, "[]\n", "", 0},
      {"layout empty", R"({"LayoutTree":{"squads":[{"squad_name":null,"tabs":[]}]}})", text, "", "", 0},
      {"layout applied", R"({"LayoutApplied":{"results":[{"slot":0,"pane_id":null,"outcome":"unbound"}]}})", text,
       "slot 0 pane=- Unbound\n", "", 0},
  };
  // Three separate expectations under the case's name, so one run shows every part of a case that
  // went wrong.
  for (const auto& c : cases) {
    const Rendered r = render_reply(reply(c.body), c.options);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
  }
}

// Covers the cells that appear only when a pane has them, and the filter in both output modes.
TEST(RenderReply, PaneListTextCarriesSessionsAndTheFilterKeepsMatchingPanes) {
  // Pane 1 has a pid, a name, a tab name and sessions but no `jiv_id`. Pane 2 has only the
  // required fields, so it shows the fallback for each cell.
  const std::string body =
      R"({"PaneList":{"panes":[{"pane_id":1,"squad_id":1,"tab_id":2,"cwd":"/a","child_pid":77,"tab_name":"t","name":"w","harness_session_id":"S1","predecessor_session_ids":["ABCDEF0123-4","99999999ZZ"],"forked_from_session_id":"FFFFFFFFFFFF"},{"pane_id":2,"squad_id":1,"tab_id":2,"cwd":"/b"}]}})";
  const Rendered all = render_reply(reply(body), {});
  // Session ids in `pred` and `forked_from` are cut to eight characters and lower-cased, so
  // "ABCDEF0123-4" becomes "abcdef01", while `session` stays whole as "S1". Pane 1's identity cell
  // reports a name that is not resolved to an id; pane 2, with neither, shows "-". Without a tab
  // name or an ordinal its tab is "-" too.
  EXPECT_EQ(all.out,
            "1 squad=1 tab=t tab_id=2 pid=77 jiv_id=unresolved:spawned-name name=w cwd=/a session=S1 "
            "pred=abcdef01,99999999 forked_from=ffffffff\n"
            "2 squad=1 tab=- tab_id=2 pid=- jiv_id=- name=- cwd=/b\n");
  // "S1" is pane 1's `harness_session_id`, so this proves the filter also matches that field and
  // not only `jiv_id`.
  const Rendered kept = render_reply(reply(body), {false, false, std::string("S1")});
  // A second row could only begin after a newline, so this text would be present if pane 2 had
  // been kept.
  EXPECT_EQ(kept.out.find("\n2 "), std::string::npos);
  // `rfind` with position 0 can match only at the very start, so this checks the prefix.
  EXPECT_EQ(kept.out.rfind("1 squad=1", 0), 0u);
  // A filter that matches no pane still prints a valid empty array, so a JSON reader never gets
  // empty output.
  const Rendered none = render_reply(reply(body), {true, false, std::string("nobody")});
  EXPECT_EQ(none.out, "[]\n");
  const Rendered json = render_reply(reply(body), {true, false, {}});
  // The closing "}]" ties the match to the end of the array, so it is pane 2, the last record,
  // that must be untracked.
  EXPECT_NE(json.out.find("\"jiv_id_state\":\"untracked\"}]"), std::string::npos) << json.out;
}

// Calls the label function directly for its three outcomes: a name wins over an ordinal, an empty
// name counts as no name, and with neither the label is "-".
TEST(RenderReply, TabLabelPrefersANameThenTheOrdinal) {
  EXPECT_EQ(tab_label(std::string("b"), 3), "b");
  EXPECT_EQ(tab_label(std::string(""), 3), "\u00b73");
  EXPECT_EQ(tab_label(std::nullopt, std::nullopt), "-");
}

}  // namespace
}  // namespace jiv::mux_cli
