/*
 * Tests the mux messages from four sides: JSON text read and written back, messages built from
 * values, frames sent over a socket pair, and a probe program run from a shell. The first group is
 * driven by the compiled message table, from which sample text is generated for each variant of
 * the four enumerations. A list of hand-written cases then fixes defaults, omissions and refusals
 * that generated text can't show. Both groups go through one helper, which reads text as frame
 * bytes or as an already parsed value and returns either the re-encoding or a string starting with
 * "error: ". The remaining tests call the writer and the stream functions directly and compare
 * exact bytes.
 */
#include "mux/wire/messages.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/wire/internal/message_table.h"
#include "mux/wire/typed.h"

namespace jiv::proto {
namespace {

namespace tb = table;

// The compact re-encoding of `text` read as an M on `path`, or "error: " and the refusal.
template <class M>
std::string reencode_msg(std::string_view text, Path path) {
  // This starting error is a placeholder: each branch below either replaces it or returns before
  // it is looked at.
  Result<M, ProtoError> m = Err(ProtoError::json(""));
  if (path == Path::body) {
    m = decode_body<M>(text);
  } else {
    // On the value path the text is parsed first, so a syntax error surfaces here and not in the
    // decoder. It is returned with the same "error: " prefix, which lets a case expect a refusal
    // without knowing which step made it.
    auto v = parse_body(text);
    if (!v) return "error: " + v.error().message();
    m = decode_value<M>(*v);
  }
  if (!m) return "error: " + m.error().message();
  std::string out;
  auto w = append_message(out, *m);
  // The extra "writing: " keeps a message that was read but could not be written apart from a
  // refused one. The case test expects refusals to begin with "error: malformed message: ", so a
  // failure here can't pass for one.
  if (!w) return "error: writing: " + w.error().message();
  return out;
}

// A sample of every type that reaches the edges of its range, written as the
// writer writes it, so that reading it and writing it back must give it unchanged.
std::string sample(uint16_t type_index, int depth = 0);

// Writes the fields in table order, which is the order the writer uses, and includes those that
// could be left out. The result can therefore be compared byte for byte with the re-encoding.
std::string sample_fields(const tb::VariantSpec& v, int depth) {
  const auto& t = tb::compiled();
  std::string out = "{";
  for (std::size_t i = 0; i < v.field_count; ++i) {
    const tb::FieldSpec& f = t.fields[v.first_field + i];
    if (i > 0) out += ',';
    out += "\"" + std::string(f.key) + "\":" + sample(f.type, depth + 1);
  }
  return out + "}";
}

// Every variant of table `table_index` written with sampled fields.
std::vector<std::string> samples_of(uint16_t table_index, int depth = 0) {
  const auto& t = tb::compiled();
  const tb::TableSpec& spec = t.tables[table_index];
  std::vector<std::string> out;
  for (uint16_t i = 0; i < spec.variant_count; ++i) {
    const tb::VariantSpec& v = t.variants[spec.first_variant + i];
    const std::string name(v.name);
    // A record has no variant tag on the wire, so this test comes before the shapes and the name
    // is dropped. The other forms keep it: a unit is the bare name in quotes, a newtype maps the
    // name to its payload, and a struct maps it to an object of fields.
    if (spec.record) {
      out.push_back(sample_fields(v, depth));
    } else if (v.shape == tb::Shape::Unit) {
      out.push_back("\"" + name + "\"");
    } else if (v.shape == tb::Shape::Newtype) {
      out.push_back("{\"" + name + "\":" + sample(v.type, depth + 1) + "}");
    } else {
      out.push_back("{\"" + name + "\":" + sample_fields(v, depth) + "}");
    }
  }
  return out;
}

// Follows a type node down to text. Container kinds recurse through the node's `a` and `b` as type
// indices, while Table and Record use `a` as an index into the tables or into the list of records
// below. Unsigned kinds give their largest value and I32 its smallest, so a reader that uses too
// narrow a type fails the round trip.
std::string sample(uint16_t type_index, int depth) {
  const tb::TypeNode& n = tb::compiled().types[type_index];
  switch (n.kind) {
    case tb::TypeKind::U8:
      return "255";
    case tb::TypeKind::U16:
      return "65535";
    case tb::TypeKind::U32:
      return "4294967295";
    case tb::TypeKind::U64:
      return "18446744073709551615";
    case tb::TypeKind::I32:
      return "-2147483648";
    case tb::TypeKind::Bool:
      return "true";
    case tb::TypeKind::Text:
      // In JSON this is the text té"x. The é stands as its two raw UTF-8 bytes and the quote is
      // escaped, so the writer has to leave the first alone and escape the second to give the same
      // bytes back.
      return "\"t\xC3\xA9\\\"x\"";
    case tb::TypeKind::Bytes:
      return "[0,27,255]";
    case tb::TypeKind::Fixed32: {
      // Exactly 32 numbers, as the type demands: 0, 8, 16 and so on up to 31 * 8 = 248, which
      // still fits a byte. One entry fewer is refused, as the case with the 31-byte fingerprint
      // shows.
      std::string s = "[";
      for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(i * 8);
      return s + "]";
    }
    case tb::TypeKind::List:
      return "[" + sample(n.a, depth) + "," + sample(n.a, depth) + "]";
    case tb::TypeKind::Pair:
      return "[" + sample(n.a, depth) + "," + sample(n.b, depth) + "]";
    // A nullable type is sampled with a value and never with null. Some fields are left out of the
    // output when they hold none, and a null sample for one of those would not come back
    // unchanged.
    case tb::TypeKind::Nullable:
      return sample(n.a, depth);
    case tb::TypeKind::Object:
      // The key "k" stands before "a" on purpose for this check: a writer that sorted keys, or
      // dropped the inner null, would not return the same text.
      return R"({"k":[1,{"z":null}],"a":"b"})";
    case tb::TypeKind::Frame:
      return R"({"rows":1,"cols":1,"cells":[{"c":"x","fg":{"Rgb":[1,2,3]},"bg":"Default","flags":5}],"cursor_row":0,"cursor_col":0,"cursor_visible":true,"scroll_offset":2})";
    case tb::TypeKind::MouseEvent:
      return R"({"row":1,"col":2,"kind":{"Drag":"Middle"}})";
    case tb::TypeKind::PaneInputRequest:
      return R"({"request_id":1,"pane":2,"expected_identity":"s","bytes":[3]})";
    case tb::TypeKind::PaneInputResult:
      return R"({"request_id":1,"pane_id":2,"result":{"Err":"busy"}})";
    case tb::TypeKind::WaitOutcome:
      return R"({"CommandDone":{"exit":-2}})";
    case tb::TypeKind::BlockSel:
      return R"({"Seq":4})";
    case tb::TypeKind::Rect:
      return R"({"x":1,"y":2,"rows":3,"cols":4})";
    case tb::TypeKind::Dir:
      return R"("Down")";
    case tb::TypeKind::BlockDir:
      return R"("Prev")";
    case tb::TypeKind::Table: {
      // The last variant of a nested table, its richest in these tables.
      auto all = samples_of(n.a, depth);
      // One variant is enough here, because the verbs and commands that nest inside client
      // messages are also walked in full as enumerations of their own. back() needs the nested
      // table to have at least one variant.
      return all.back();
    }
    case tb::TypeKind::Record: {
      // The records area tests every key of these; here each one travels whole.
      static const char* const records[] = {
          R"({"squad":1,"name":"a","pane_id":null,"badge":"done","reason":null,"exited":true,"unmeasured":false,"external":false,"seen":false,"tombstone":false,"resumable":false,"reach":"drive"})",
          R"({"id":1,"name":"s","canonical_cwd":"/","tabs":[{"id":2,"name":"t","named":true,"panes":[{"id":3,"label":"l","ctx":"c"}]}],"active_tab":0,"panes":1})",
          R"({"pane_id":1,"squad_id":0,"tab_id":0,"cwd":"","child_pid":7,"title":null,"pristine_idle_shell":false,"shell_idle":true,"jiv_id":"ses_a","orphaned_worker":false,"name":null,"portal":0})",
          R"({"seq":4,"exit":-1,"complete":true,"truncated":false,"implicit":false})",
          R"({"anchor":1,"direction":"Left","fallback":"refuse","squad":2,"tab":3,"tab_ordinal":1})",
          R"({"request_id":1,"revision":2,"cwd":"/p","harness":"codex","substrate":"pane","model":null,"provider":null,"route":"r","model_names_harness":false,"effort":"high","permission_mode":null,"placement":"new","portal":255,"split":"right","node":"n","message":"hi","extra_flags":["--x"],"worktree":true,"branch":"b","force":false})",
          R"({"template":"main-left","slots":[{"jiv":"x"},"shell"]})",
          R"({"version":1,"tree":{"slot":"a"},"slots":[{"name":"a","binding":"anchor"}]})",
          R"({"target":{"SquadId":7},"split":"Right","here":false,"tab":{"Index":2},"at":null,"fallback":"refuse","max_panes":3,"thread_pane":false,"portal":0,"portal_new":true,"fit":true,"from":"current"})",
          R"({"SquadName":"w"})",
          R"({"Name":"n"})",
          R"({"Tab":{"squad":"CurrentRoute","tab":"New"}})",
      };
      // The index `n.a` picks the sample, so the list must follow the order of kRecordNames. The
      // assertion compares the counts only: a new record needs its sample inserted at its own
      // position, not just anywhere in the list.
      static_assert(std::size(records) == tb::kRecordNames.size());
      return records[n.a];
    }
  }
  // Each case above returns, so this is reached only by a kind that has no case.
  return "null";
}

uint16_t table_named(std::string_view name) {
  const auto& t = tb::compiled().tables;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i].name == name) return static_cast<uint16_t>(i);
  // ADD_FAILURE marks the test as failed but lets it run on, which a function that returns a value
  // needs, since the fatal ASSERT macros work only in void functions. The index 0 returned
  // afterwards just keeps the callers going.
  ADD_FAILURE() << "no table " << name;
  return 0;
}

using Run = std::function<std::string(std::string_view, Path)>;

// Ties a table's name to the function that re-encodes its messages. The std::function hides the
// message type, so one loop can serve four different enumerations. The variant count is written by
// hand, independent of the table, so that a variant lost from the table is noticed.
struct Enumeration {
  const char* table;
  Run run;
  std::size_t variants;
};

const std::vector<Enumeration>& enumerations() {
  static const std::vector<Enumeration> all = {
      {"ClientMsg", reencode_msg<ClientMsg>, 20},
      {"ServerMsg", reencode_msg<ServerMsg>, 33},
      {"ControlVerb", reencode_msg<ControlVerb>, 29},
      {"Command", reencode_msg<Command>, 44},
  };
  return all;
}

// Each sample must come back identical from both readers. Adding a variant means raising its
// enumeration's count in enumerations() as well as the total checked at the end, which is now 20 +
// 33 + 29 + 44 = 126.
TEST(MuxMessages, EveryVariantRoundTripsByteForByteOnBothPaths) {
  std::size_t seen = 0;
  for (const Enumeration& e : enumerations()) {
    const auto samples = samples_of(table_named(e.table));
    EXPECT_EQ(samples.size(), e.variants) << e.table;
    for (const std::string& s : samples) {
      EXPECT_EQ(e.run(s, Path::body), s) << e.table;
      EXPECT_EQ(e.run(s, Path::value), s) << e.table;
      ++seen;
    }
  }
  EXPECT_EQ(seen, 126u);
}

TEST(MuxMessages, EveryStructVariantReadsWithOnlyItsRequiredFields) {
  // The defaults are the table's text: each must read as its field's type, and the
  // writer must write back what it read.
  const auto& t = tb::compiled();
  for (const Enumeration& e : enumerations()) {
    const tb::TableSpec& spec = t.tables[table_named(e.table)];
    for (uint16_t i = 0; i < spec.variant_count; ++i) {
      const tb::VariantSpec& v = t.variants[spec.first_variant + i];
      // Only struct variants have named fields that can be left out one by one; units have none
      // and a newtype's payload is the whole value.
      if (v.shape != tb::Shape::Struct) continue;
      std::string body = "{";
      for (std::size_t f = 0; f < v.field_count; ++f) {
        const tb::FieldSpec& field = t.fields[v.first_field + f];
        if (field.presence != tb::Presence::Required) continue;
        // The comma depends on the text so far and not on the index: when the first field is
        // optional and skipped, a test on `f` would produce "{," before the first required one.
        if (body.size() > 1) body += ',';
        body += "\"" + std::string(field.key) + "\":" + sample(field.type);
      }
      const std::string text = "{\"" + std::string(v.name) + "\":" + body + "}}";
      const std::string once = e.run(text, Path::value);
      // rfind with position 0 matches only at the very start, so the word "error" inside a message
      // does no harm. ASSERT ends the whole test at the first refused text, as there would be
      // nothing useful to feed into the second pass.
      ASSERT_EQ(once.rfind("error", 0), std::string::npos) << text << " -> " << once;
      // The first pass may add defaults, so its output can differ from the input. The second pass
      // starts from text that already holds them and must change nothing: a default written in a
      // form the reader takes differently would show up here.
      EXPECT_EQ(e.run(once, Path::value), once);
    }
  }
}

// One line of text and what must come of it. `what` only labels a failure, `run` fixes the
// enumeration, and a row that gives no `path` is read as frame bytes.
struct MsgCase {
  const char* what;
  Run run;
  std::string in;
  std::string want;  // empty: the input itself; "error" alone or a prefix: refused (the rest found in the text)
  Path path = Path::body;
};

// The rows stand in groups by enumeration: client, server, verb, command. Many sit right at a
// limit: 65535 is a valid seam position and 65536 is not, a portal of 256 and a holder of
// 4294967296 are one past 8 and 32 bits, and a delta of 2147483648 is one past the largest signed
// 32-bit number. A repeated key is refused even when both values agree, while an unknown key is
// dropped.
std::vector<MsgCase> message_cases() {
  const Run client = reencode_msg<ClientMsg>, server = reencode_msg<ServerMsg>, verb = reencode_msg<ControlVerb>,
            cmd = reencode_msg<Command>;
  // The text of a placement built from defaults alone, shared by the cases that leave the
  // placement out. `max_panes` and `fit` are missing because they are written only when set; the
  // other unset fields appear as null, false or "new_tab".
  const std::string placement =
      R"({"target":"CurrentRoute","split":null,"here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,"from":null})";
  // A layout with its five required fields, left open so that a case can add a further field or
  // close it with "}}" directly. Its one pane is a pair of pane number and rectangle.
  const std::string layout_head = R"({"Layout":{"squads":[],"active_squad":1,"panes":[[3,{"x":0,"y":0,"rows":2,"cols":4}]],"focus":3,"area":[24,80])";
  // Commands may come as arrays, filled by position: [1,2,-1] for ReorderTab gives squad 1, tab 2,
  // delta -1, but only from frame bytes. RemoveAgent accepts three of its four items,
  // ["a",null,7], and sets `measure` to false. StopAgent with ["a",null] is refused even though
  // the keyed form may leave `pane_id` out, because an array must spell out a nullable item. Too
  // many items are refused as well.
  return {
      {"bare unit", client, R"("Detach")", ""},
      {"unit keyed to null", client, R"({"Detach":null})", R"("Detach")"},
      {"unit keyed to a value", client, R"({"Query":1})", "error carries no value"},
      {"struct variant bare", client, R"("Attach")", "error needs a value"},
      {"newtype of null", client, R"({"Input":null})", "error"},
      {"two variant keys", client, R"({"Detach":null,"Query":null})", "error"},
      {"unknown variant lists the names", client, R"("Hello")",
       "error unknown variant `Hello` of `ClientMsg`, expected one of `Attach`, `Input`, `Resize`, `Detach`, `Command`"},
      {"wrong case", client, R"("detach")", "error"},
      {"attach", client, R"({"Attach":{"proto":109,"build":"t","rows":24,"cols":80,"cwd":"/w"}})", ""},
      {"attach without cwd", client, R"({"Attach":{"proto":109,"build":"t","rows":24,"cols":80}})", "error `cwd`"},
      {"attach rows too wide", client, R"({"Attach":{"proto":109,"build":"t","rows":70000,"cols":80,"cwd":"/"}})", "error"},
      {"attach rows negative", client, R"({"Attach":{"proto":109,"build":"t","rows":-1,"cols":80,"cwd":"/"}})", "error"},
      {"repeated key, bytes", client, R"({"Resize":{"rows":1,"rows":2,"cols":3}})", "error"},
      {"repeated key, value", client, R"({"Resize":{"rows":1,"rows":2,"cols":3}})", "error", Path::value},
      {"repeated equal key", client, R"({"Resize":{"rows":1,"rows":1,"cols":3}})", "error", Path::value},
      {"unknown key dropped", client, R"({"Resize":{"rows":1,"new":{"x":[1]},"cols":3}})", R"({"Resize":{"rows":1,"cols":3}})"},
      {"integer as float", client, R"({"Resize":{"rows":2.0,"cols":3}})", "error"},
      {"integer in exponent form", client, R"({"Resize":{"rows":1e2,"cols":3}})", "error"},
      {"dispatch without account", client, R"({"DispatchNext":{}})", R"({"DispatchNext":{"account":null}})"},
      {"dispatch null account", client, R"({"DispatchNext":{"account":null}})", ""},
      {"fingerprint of 31 bytes", client,
       R"({"PaneAnswer":{"pane":1,"fingerprint":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31],"region_lines":2,"keystroke":[121]}})",
       "error"},
      {"input bytes", client, R"({"Input":[27,91,65]})", ""},
      {"input byte out of range", client, R"({"Input":[256]})", "error"},
      {"agent launch read as its record", client,
       R"({"AgentLaunch":{"request_id":1,"zeta":[true],"revision":2,"cwd":"/p","harness":"c","substrate":"","alpha":null}})",
       R"({"AgentLaunch":{"request_id":1,"revision":2,"cwd":"/p","harness":"c","substrate":"","model":null,"provider":null,"route":null,"model_names_harness":false,"effort":null,"permission_mode":null,"placement":null,"portal":null,"split":null,"node":null,"message":"","extra_flags":[],"worktree":false,"branch":null,"force":false}})"},
      {"agent launch missing a key", client, R"({"AgentLaunch":{"request_id":1}})", "error missing field `revision`"},
      {"a bad agent row fails the layout", server,
       R"({"Layout":{"squads":[],"active_squad":1,"panes":[],"focus":3,"area":[24,80],"agents":[{"name":"a","exited":false},{"name":"b"}]}})",
       "error missing field `exited`"},
      {"pane list of typed panes", server, R"({"PaneList":{"panes":[{"pane_id":1,"squad_id":0,"tab_id":0,"cwd":""}]}})",
       R"({"PaneList":{"panes":[{"pane_id":1,"squad_id":0,"tab_id":0,"cwd":"","child_pid":null,"title":null,"pristine_idle_shell":false,"shell_idle":false,"jiv_id":null,"orphaned_worker":false,"name":null}]}})"},
      {"agent launch not an object", client, R"({"AgentLaunch":[1]})", "error"},
      {"pane input", client, R"({"PaneInput":{"request_id":1,"pane":2,"expected_identity":"a","bytes":[104]}})", ""},
      {"split keeps the focus by default", client,
       R"({"Control":{"proto":109,"build":"t","verb":{"PaneSplit":{"pane":3,"direction":"Left"}}}})",
       R"({"Control":{"proto":109,"build":"t","verb":{"PaneSplit":{"pane":3,"direction":"Left","no_focus":true}}}})"},
      {"command in client", client, R"({"Command":{"ReorderTab":[1,2,-1]}})",
       R"({"Command":{"ReorderTab":{"squad":1,"tab":2,"delta":-1}}})"},
      {"command array from a value", client, R"({"Command":{"ReorderTab":[1,2,-1]}})", "error", Path::value},

      {"ok bare", server, R"("Ok")", ""},
      {"ok keyed to null", server, R"({"Ok":null})", R"("Ok")"},
      {"bye bare", server, R"("Bye")", "error"},
      {"minimal layout", server, layout_head + "}}",
       layout_head +
           R"(,"agents":[],"focus_node":null,"backlog":[],"backlog_lanes":[],"backlog_stale":false,"sweep_dead_count":0,"proto":null}})"},
      {"layout without area", server,
       R"({"Layout":{"squads":[],"active_squad":1,"panes":[],"focus":3}})", "error `area`"},
      {"layout with a null default", server, layout_head + R"(,"agents":null}})", "error"},
      {"empty retirement", server, R"({"SessionRetired":{"retired":0,"panes_closed":0,"closed_panes":[],"tabs_removed":[]}})",
       R"({"SessionRetired":{"retired":0,"panes_closed":0,"skipped_typing":0}})"},
      {"retirement that closed", server, R"({"SessionRetired":{"retired":1,"panes_closed":1,"closed_panes":["p"],"tabs_removed":[],"skipped_typing":2}})",
       R"({"SessionRetired":{"retired":1,"panes_closed":1,"closed_panes":["p"],"skipped_typing":2}})"},
      {"frame without cursor_visible", server,
       R"({"Frame":{"pane_id":1,"frame":{"rows":0,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0}}})",
       "error cursor_visible"},
      {"frame without scroll_offset", server,
       R"({"Frame":{"pane_id":1,"frame":{"rows":0,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0,"cursor_visible":true}}})",
       R"({"Frame":{"pane_id":1,"frame":{"rows":0,"cols":0,"cells":[],"cursor_row":0,"cursor_col":0,"cursor_visible":true,"scroll_offset":0}}})"},
      {"text without a block", server, R"({"PaneText":{"pane_id":1,"text":"x"}})",
       R"({"PaneText":{"pane_id":1,"text":"x","block":null,"pane_name":null,"registry_jiv_id":null}})"},
      {"spawn without placement", server, R"({"PaneSpawned":{"pane_id":4,"placement":null}})", R"({"PaneSpawned":{"pane_id":4}})"},
      {"tab spawned leaves out none", server, R"({"TabSpawned":{"tab_id":2}})", ""},
      {"focused writes a none workspace name", server,
       R"({"PaneFocused":{"pane":1,"squad_id":2,"tab_id":3,"clients_moved":0}})",
       R"({"PaneFocused":{"pane":1,"squad_id":2,"squad_name":null,"tab_id":3,"clients_moved":0}})"},
      {"location tab names", server, R"({"PaneLocation":{"jiv_id":"j","squad_id":1,"tabs":[[1,null],[2,"b"]],"panes":[]}})",
       R"({"PaneLocation":{"jiv_id":"j","squad_id":1,"squad_name":null,"tabs":[[1,null],[2,"b"]],"panes":[]}})"},
      {"server stats is a struct here", server, R"("ServerStats")", "error"},
      {"wait done", server, R"({"WaitDone":{"outcome":"Timeout"}})", ""},

      {"bare verb", verb, R"("PaneLs")", ""},
      {"verb keyed to null", verb, R"({"PaneLs":null})", R"("PaneLs")"},
      {"bare struct verb", verb, R"("PaneRead")", "error"},
      {"read lines out of range", verb, R"({"PaneRead":{"pane":1,"lines":65536}})", "error `lines`"},
      {"read", verb, R"({"PaneRead":{"pane":1,"lines":null,"block":"Last"}})", ""},
      {"negative pane", verb, R"({"PaneRead":{"pane":-1}})", "error"},
      {"portal out of range", verb, R"({"ThreadReseat":{"pane":1,"portal":256}})", "error `portal`"},
      {"holder out of range", verb, R"({"PaneClaim":{"pane":1,"holder_pid":4294967296}})", "error"},
      {"wait without timeout", verb, R"({"PaneWait":{"pane":1}})", "error `timeout_ms`"},
      {"where of null", verb, R"({"PaneWhere":{"jiv_id":null}})", "error"},
      {"send of a string", verb, R"({"PaneSend":{"pane":1,"bytes":"hi"}})", "error"},
      {"kill without hand-off", verb, R"({"PaneKill":{"pane":1,"hand_off_to":null}})", R"({"PaneKill":{"pane":1}})"},
      {"kill with hand-off", verb, R"({"PaneKill":{"pane":1,"hand_off_to":"/d"}})", ""},
      {"run without placement", verb, R"({"PaneRun":{"cwd":"/","argv":["sh"]}})",
       R"({"PaneRun":{"cwd":"/","argv":["sh"],"cols":null,"rows":null,"claim":false,"placement":)" + placement +
           R"(,"worker":null}})"},
      {"run with a null placement", verb, R"({"PaneRun":{"cwd":"/","argv":[],"placement":null}})", "error"},
      {"placement writes fit and view only when set", verb,
       R"({"ThreadPane":{"name":"a","placement":{"fit":true,"max_panes":3,"target":{"SquadId":2}}}})",
       R"({"ThreadPane":{"name":"a","portal":null,"placement":{"target":{"SquadId":2},"split":null,"here":false,"tab":null,"at":null,"fallback":"new_tab","max_panes":3,"thread_pane":false,"portal":null,"portal_new":false,"fit":true,"from":null}}})"},
      {"tab where defaults the workspace", verb, R"({"TabWhere":{"sel":"2"}})",
       R"({"TabWhere":{"squad":"CurrentRoute","sel":"2"}})"},
      {"graft defaults the workspace", verb,
       R"({"LayoutGraft":{"anchor":1,"spec":{"version":1,"tree":{"slot":"a"},"slots":[["a","anchor"]]}}})",
       R"({"LayoutGraft":{"squad":"CurrentRoute","anchor":1,"spec":{"version":1,"tree":{"slot":"a"},"slots":[{"name":"a","binding":"anchor"}]},"focus":false}})"},
      {"graft spec missing its tree", verb, R"({"LayoutGraft":{"anchor":1,"spec":{"version":1}}})",
       "error `spec`: missing field `tree`"},
      {"tab list needs a workspace", verb, R"({"TabLs":{}})", "error `squad`"},
      {"layout scope", verb, R"({"LayoutGet":{"scope":{"Tab":{"squad":{"SquadName":"w"},"tab":{"Index":2}}},"workers":true}})", ""},
      {"verb array is not read", verb, R"({"PaneRead":[1]})", "error"},

      {"unit command", cmd, R"("ClosePane")", ""},
      {"unit command with a value", cmd, R"({"ClosePane":1})", "error"},
      {"bare value command", cmd, R"("SelectTab")", "error"},
      {"negative tab", cmd, R"({"SelectTab":-1})", "error"},
      {"fraction tab", cmd, R"({"SelectTab":1.5})", "error"},
      {"two unit keys", cmd, R"({"NewTab":null,"NextTab":null})", "error"},
      {"move with only a side", cmd, R"({"MovePane":{"dir":"Left"}})", R"({"MovePane":{"mover":null,"target":null,"dir":"Left"}})"},
      {"move without a side", cmd, R"({"MovePane":{"mover":1}})", "error `dir`"},
      {"remove defaults measure", cmd, R"({"RemoveAgent":{"name":"a"}})",
       R"({"RemoveAgent":{"name":"a","harness_session_id":null,"pane_id":null,"measure":false}})"},
      {"attach defaults placement", cmd, R"({"AttachAgent":{"id":"a"}})", R"({"AttachAgent":{"id":"a","placement":)" + placement + "}}"},
      {"recruit none", cmd, R"({"RecruitAgents":{"squad":"w","ids":[]}})", ""},
      {"recruit into a number", cmd, R"({"RecruitAgents":{"squad":3,"ids":[]}})", "error"},
      {"seam at the edge", cmd, R"({"ResizeSeam":{"a":1,"b":2,"pos":65535}})", ""},
      {"seam past the edge", cmd, R"({"ResizeSeam":{"a":1,"b":2,"pos":65536}})", "error"},
      {"delta past the width", cmd, R"({"MoveSquad":{"squad":1,"delta":2147483648}})", "error"},
      {"delta back", cmd, R"({"MoveSquad":{"squad":1,"delta":-1}})", ""},
      {"extra key", cmd, R"({"PeekAgent":{"name":"a","note":[1,2],"seq":3}})", R"({"PeekAgent":{"name":"a","seq":3}})"},
      {"repeated key", cmd, R"({"PeekAgent":{"name":"a","seq":3,"seq":3}})", "error"},
      {"stop writes its nulls", cmd, R"({"StopAgent":{"name":"a"}})", R"({"StopAgent":{"name":"a","harness_session_id":null,"pane_id":null}})"},
      {"array record", cmd, R"({"ReorderTab":[1,2,-1]})", R"({"ReorderTab":{"squad":1,"tab":2,"delta":-1}})"},
      {"array record from a value", cmd, R"({"ReorderTab":[1,2,-1]})", "error", Path::value},
      {"array short", cmd, R"({"ReorderTab":[1,2]})", "error"},
      {"array long", cmd, R"({"ReorderTab":[1,2,3,4]})", "error"},
      {"array leaves the trailing default out", cmd, R"({"RemoveAgent":["a",null,7]})",
       R"({"RemoveAgent":{"name":"a","harness_session_id":null,"pane_id":7,"measure":false}})"},
      {"array may not leave a nullable out", cmd, R"({"StopAgent":["a",null]})", "error"},
      {"split side", cmd, R"({"SplitDir":"Right"})", ""},
      {"backlog verb", cmd, R"({"BacklogVerb":{"node":"n","verb":{"Defer":null}}})", R"({"BacklogVerb":{"node":"n","verb":"Defer"}})"},
  };
}

TEST(MuxMessages, ReadAndWriteByTheWireConventions) {
  for (const MsgCase& c : message_cases()) {
    const std::string got = c.run(c.in, c.path);
    // A `want` that starts with "error" asks for a refusal. The result must then begin with the
    // reader's own "malformed message" text, so neither a success nor a writing failure can
    // satisfy it.
    if (c.want.rfind("error", 0) == 0) {
      EXPECT_EQ(got.rfind("error: malformed message: ", 0), 0u) << c.what << ": " << c.in << " -> " << got;
      // The first six characters are "error" and a space; the rest must occur somewhere in the
      // message. For "error `cwd`" that is "`cwd`". The length test also guards substr, which
      // throws when asked to start at 6 in the five-character "error".
      if (c.want.size() > 6) {
        EXPECT_NE(got.find(c.want.substr(6)), std::string::npos) << c.what << ": " << got;
      }
    } else {
      EXPECT_EQ(got, c.want.empty() ? c.in : c.want) << c.what;
    }
  }
}

TEST(MuxMessages, TypedRecordsAreReachableAndWriteBack) {
  auto verb = decode_message<ControlVerb>(std::string_view(
      R"({"PaneRun":{"cwd":"/w","argv":["sh"],"placement":{"target":{"SquadName":"w"},"tab":{"Index":0},"fit":true}}})"));
  ASSERT_TRUE(verb) << verb.error().message();
  // The pointer leads into the record that `verb` holds, so it is good only as long as that
  // message lives. Asking for a type other than the one stored gives null instead of throwing,
  // which the AgentRow check further down relies on.
  const PanePlacement* p = verb->get("placement")->record<PanePlacement>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::get<PaneTarget::SquadName>(p->target.v).name, "w");
  EXPECT_EQ(p->tab->kind, TabSel::Kind::Index);
  EXPECT_TRUE(p->fit);
  EXPECT_EQ(verb->get("placement")->record<AgentRow>(), nullptr);

  AgentRow row;
  row.name = "a";
  row.dnd = true;
  // Fields are given by position, so all twelve must be there in table order, from `squads`,
  // `active_squad` 1 and `panes` to `proto`. An empty Value() stands for none. Numbers are spelled
  // as uint64_t because that is the form in which a message holds unsigned fields of any width.
  ServerMsg layout{ServerVariant::Layout,
                   {List{}, uint64_t{1}, List{}, uint64_t{0}, List{{uint64_t{24}, uint64_t{80}}}, List{{Value(row)}},
                    Value(), List{}, List{}, false, uint64_t{0}, Value()}};
  std::string out;
  ASSERT_TRUE(append_message(out, layout));
  EXPECT_NE(out.find(R"("agents":[{"squad":null,"name":"a",)"), std::string::npos) << out;
  auto back = decode_message<ServerMsg>(std::string_view(out));
  ASSERT_TRUE(back) << back.error().message();
  // Records compare by content and not by pointer. That matters here because the decoded row is a
  // separate object from the one built above.
  EXPECT_EQ(*back, layout);
  EXPECT_EQ(back->get("agents")->data.index(), layout.get("agents")->data.index());
  // A record in a field of another record's type is refused and nothing is written.
  ServerMsg wrong{ServerVariant::PaneSpawned, {uint64_t{1}, Value(row)}};
  std::string none;
  EXPECT_FALSE(append_message(none, wrong));
  EXPECT_TRUE(none.empty());
}

TEST(MuxMessages, BuiltMessagesEncodeAndReadBack) {
  ControlVerb split{ControlVariant::PaneSplit, {uint64_t{3}, Dir::Up, false}};
  // nested() turns the verb into a tag with its fields, the form in which a message holds another
  // enumeration. `no_focus` is given as false, the opposite of its default, so the expected text
  // also proves that the default does not overwrite a value that was set.
  ClientMsg control{ClientVariant::Control, {uint64_t{109}, std::string("b"), nested(split)}};
  auto frame = encode_msg(control);
  ASSERT_TRUE(frame) << frame.error().message();
  // The first four bytes of a frame are its length; the JSON body starts after them.
  EXPECT_EQ(frame->substr(4),
            R"({"Control":{"proto":109,"build":"b","verb":{"PaneSplit":{"pane":3,"direction":"Up","no_focus":false}}}})");
  auto back = decode_body<ClientMsg>(std::string_view(*frame).substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, control);
  ASSERT_NE(back->get("proto"), nullptr);
  EXPECT_EQ(std::get<uint64_t>(back->get("proto")->data), 109u);
  // `rows` is a field of other variants but not of Control, so the lookup gives null. A caller has
  // to check for that before using the result.
  EXPECT_EQ(back->get("rows"), nullptr);
  EXPECT_EQ(variant_name(back->variant), "Control");
}

TEST(MuxMessages, AValueOfTheWrongTypeWritesNothing) {
  // Values carry no width of their own, so a number such as 1 << 32 can be built and is caught
  // only when written. The Info row fails at its second value, after a good first one. Variant 40
  // lies beyond the 33 server variants, whose tags run from 0 to 32.
  const std::vector<ServerMsg> bad = {
      {ServerVariant::Notice, {uint64_t{1}}},                         // a number for a string
      {ServerVariant::Notice, {}},                                    // a field short
      {ServerVariant::Info, {std::string("s"), uint64_t{1} << 32, uint64_t{0}, uint64_t{0}}},  // past 32 bits
      {ServerVariant::Err, {Value(), std::string("m")}},              // none for a required field
      {static_cast<ServerVariant>(40), {}},                           // no such variant
  };
  for (const ServerMsg& m : bad) {
    // The buffer starts with text so that the check covers what was already there: a failed append
    // must neither leave half a message behind nor clear the caller's earlier output.
    std::string out = "kept";
    EXPECT_FALSE(append_message(out, m));
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(encode_msg(m));
  }
}

TEST(MuxMessages, MessagesCrossAStreamWithinTheReadersCap) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const ServerMsg notice{ServerVariant::Notice, {std::string(200, 'n')}};
  ASSERT_TRUE(write_msg_sync(fds[0], notice));
  // The same message is sent twice so that it can be read under two caps. One thread writes both
  // before reading either, so they must fit in the socket's buffer; much larger messages would
  // block the write here.
  ASSERT_TRUE(write_msg_sync(fds[0], notice));
  auto got = read_message_sync<ServerMsg>(fds[1]);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, notice);
  ReadOptions small;
  small.cap = 64;
  auto refused = read_message_sync<ServerMsg>(fds[1], small);
  ASSERT_FALSE(refused);
  // The size reported is that of the message, 222 bytes of which 200 are the letters, set against
  // the reader's own limit of 64. The previous read accepted the same message with default
  // options.
  EXPECT_EQ(refused.error().message(), "message of 222 bytes exceeds the 64-byte cap");
  ::close(fds[0]);
  ::close(fds[1]);

  // A message that does not encode writes nothing: the peer sees the stream end, not a frame.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The writer's end is closed straight after this refused write. The reader on the other side can
  // then meet only the end of the stream, and a stray byte from the failed message would give a
  // different kind of error than `closed`.
  ASSERT_FALSE(write_msg_sync(fds[0], ServerMsg{ServerVariant::Notice, {uint64_t{1}}}));
  ::close(fds[0]);
  auto after = read_message_sync<ServerMsg>(fds[1]);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ProtoError::Kind::closed);
  ::close(fds[1]);
}

// Byte arrays are written as plain decimal numbers, every value its own text,
// whatever comes before them in the same buffer.
TEST(MuxMessages, ByteArraysWriteEveryValueAsItsNumber) {
  Bytes all(256);
  std::string all_text;
  // The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and never
  // reach 256.
  for (unsigned v = 0; v < 256; ++v) {
    all[v] = static_cast<uint8_t>(v);
    all_text += (v ? "," : "") + std::to_string(v);
  }
  std::vector<std::pair<Bytes, std::string>> cases = {{{}, ""},
                                                      {{0}, "0"},
                                                      {{9, 10, 99, 100, 255}, "9,10,99,100,255"},
                                                      {{255, 255, 255}, "255,255,255"},
                                                      {all, all_text}};

  // Numbers are written several at a time with a few left over, so every order of
  // one-, two- and three-digit neighbours, every count of leftovers and the widest
  // numbers filling the room to its end are checked against the plain join.
  const auto joined = [](const Bytes& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) text += (i ? "," : "") + std::to_string(bytes[i]);
    return text;
  };
  // Reads k as a number of four base-3 digits, lowest first, and turns 0, 1 and 2 into 7, 42 and
  // 255, numbers of one, two and three digits. For k = 5 this adds 255, 42, 7, 7. The 81 values of
  // k give each possible run of four widths, 324 bytes in all.
  Bytes orders;
  for (unsigned k = 0; k < 81; ++k)
    for (unsigned place = 1; place <= 27; place *= 3)
      orders.push_back(std::array<uint8_t, 3>{7, 42, 255}[k / place % 3]);
  // The \x02 adds a one-digit number among the two- and three-digit codes of ordinary text. The
  // space after it is needed: with the "a" directly behind, the compiler would read the escape as
  // \x02a.
  const std::string unit = "some pasted text, with\x02 a prefix byte inside\n";
  Bytes paste;
  while (paste.size() < 4096) paste.push_back(static_cast<uint8_t>(unit[paste.size() % unit.size()]));
  // Dropping one, two or three bytes from the front shifts where each group of numbers begins and
  // leaves lengths of 323, 322 and 321, so the remainders by four are covered as well. The 4096
  // bytes of 255 are the widest output for their count: 12288 digits and 4095 commas.
  std::vector<Bytes> more = {orders, Bytes(orders.begin() + 1, orders.end()), Bytes(orders.begin() + 2, orders.end()),
                             Bytes(orders.begin() + 3, orders.end()), Bytes(4096, 255)};
  // The short lengths exercise leftovers with few or no full groups before them. The largest must
  // not exceed the size of `paste`, since begin() + n would otherwise run past its end.
  for (const std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 4095, 4096}) more.emplace_back(paste.begin(), paste.begin() + n);
  for (Bytes& bytes : more) {
    // The text is made first, because the next line moves the bytes away.
    std::string text = joined(bytes);
    cases.emplace_back(std::move(bytes), std::move(text));
  }
  for (const auto& [bytes, text] : cases) {
    // Starting with one character shifts the output by a byte and shows that the array is appended
    // behind it. The frame below checks the same bytes in a buffer of the encoder's own.
    std::string out = "x";
    ASSERT_TRUE(append_message(out, ClientMsg{ClientVariant::Input, {Value(bytes)}}));
    EXPECT_EQ(out, "x{\"Input\":[" + text + "]}");
    auto frame = encode_msg(ServerMsg{ServerVariant::ModeSync, {Value(bytes)}});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->substr(4), "{\"ModeSync\":{\"bytes\":[" + text + "]}}");
  }
}

TEST(MuxMessages, DetachFrameIsExact) {
  auto frame = encode_msg(ClientMsg{ClientVariant::Detach, {}});
  ASSERT_TRUE(frame);
  // The length 12 has to be passed, since a string built from the bare literal would stop at the
  // first zero byte. The frame is a four-byte length, highest byte first, holding 8, then the
  // eight characters of "Detach" with its quotes.
  EXPECT_EQ(*frame, std::string("\0\0\0\x08\"Detach\"", 12));
}

// The probe run from a shell, as a person would: its standard output, then its
// standard error, then its exit code.
std::string probe(const std::string& mode, const std::string& kind, const std::string& input, bool hex = false) {
  const auto in = testing::tree() / "probe_in";
  const auto out = testing::tree() / "probe_out";
  testing::write_file(in, input);
  // The input goes through a file, so the quotes in the JSON never meet the shell. The trailing
  // echo records the probe's exit code and makes the command line itself end in success. A nonzero
  // result from system() therefore means that the shell failed, not that the probe refused its
  // input.
  const std::string cmd = "'" + testing::fake_bin("mux_wire_probe").string() + "' " + mode + " " + kind + " < '" +
                          in.string() + "' > '" + out.string() + "' 2>&1; echo \" exit $?\" >> '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return "shell failed";
  std::string text = testing::read_file(out);
  if (!hex) return text;
  std::string h;
  // The search runs from the end, so the same words inside the probe's output don't cut it short.
  // What stands before the cut becomes hex, and the exit code stays readable.
  const auto cut = text.rfind(" exit ");
  for (std::size_t i = 0; i < cut; ++i) {
    char b[3];
    // Without the cast, a byte of 0x80 or more could be sign-extended where char is signed and
    // would no longer print as two digits. The buffer holds those two and the closing zero.
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(text[i]));
    h += b;
  }
  return h + text.substr(cut);
}

TEST(MuxWireProbe, EncodesAndDecodesFromTheShell) {
  // In hex because a frame starts with zero bytes: 00000008 is the length, and 22 44 65 74 61 63
  // 68 22 is "Detach" in quotes. Encoding adds no newline, whereas the decoding modes end their
  // output with one.
  EXPECT_EQ(probe("encode", "client", "\"Detach\"", true), "000000082244657461636822 exit 0\n");
  EXPECT_EQ(probe("value-decode", "client", R"({"Detach":null})"), "\"Detach\"\n exit 0\n");
  EXPECT_EQ(probe("frame-decode", "client", R"({"Command":{"ReorderTab":[1,2,-1]}})"),
            "{\"Command\":{\"ReorderTab\":{\"squad\":1,\"tab\":2,\"delta\":-1}}}\n exit 0\n");
  // The array accepted by frame-decode just above is refused here with exit code 1, so the probe
  // keeps the two readers' difference visible.
  const std::string refused = probe("value-decode", "client", R"({"Command":{"ReorderTab":[1,2,-1]}})");
  EXPECT_EQ(refused.rfind("malformed message: ", 0), 0u) << refused;
  EXPECT_NE(refused.find(" exit 1\n"), std::string::npos);
  EXPECT_EQ(probe("frame-decode", "server", "\"Ok\""), "\"Ok\"\n exit 0\n");
  EXPECT_NE(probe("frame-decode", "server", "\"Bye\"").find(" exit 1\n"), std::string::npos);
  EXPECT_NE(probe("encode", "server", "").find("malformed message"), std::string::npos);
  // "decode" is not one of the modes used above. It ends with exit code 2, which a script can tell
  // apart from the 1 of a refused message.
  EXPECT_NE(probe("decode", "client", "\"Detach\"").find(" exit 2\n"), std::string::npos);
}

}  // namespace
}  // namespace jiv::proto
