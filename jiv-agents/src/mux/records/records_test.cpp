/*
 * Checks the JSON forms of the mux records: what the text reader and the parsed-value reader
 * accept, what the writer puts out, and the wording of refusals. One half generates its input from
 * codec::fields_of, with sample_record and sample calling each other for nested records, and feeds
 * it to round_trips and missing_keys, so it follows the key table. The other half is a
 * hand-written table run through testing::reencode, whose exact outputs must be edited when a
 * record's keys change. Key order counts in both, because outputs are compared as strings and
 * array inputs carry their values by position.
 */
#include "mux/records/records.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "mux/records/internal/tables.h"
#include "mux/records/testing/reencode.h"

namespace jiv::proto::records {
namespace {

// ---- Samples built from the key tables -------------------------------------------

// A value of every type at the edge of its range, written as the writer writes it.
std::string sample(std::string_view type);

// Walks the key table in order, so the object has its keys in the order the writer must reproduce
// and the array has its values at the positions the reader expects. A name with no fields gives
// "{}" or "[]" rather than a failure, which is why the callers check fields_of for emptiness
// first.
std::string sample_record(std::string_view name, bool as_array = false) {
  std::string out = as_array ? "[" : "{";
  bool first = true;
  for (const auto& f : codec::fields_of(name)) {
    if (!first) out += ',';
    first = false;
    // Keys go in without escaping, so this relies on table keys that need none.
    if (!as_array) out += "\"" + std::string(f.key) + "\":";
    out += sample(f.type);
  }
  return out + (as_array ? "]" : "}");
}

// Turns a type spelling from the key table into JSON by peeling it from the outside in. For
// example "[(u8,u8)]?" loses its "?", then the brackets, then splits at the comma, and ends as
// [[255,255],[255,255]]. Optional and defaulted fields also get a real value here, never null or
// an empty list, since the writer leaves some keys out when they hold null or false.
std::string sample(std::string_view type) {
  // Each literal must be spelled exactly as the writer spells it, because round_trips compares
  // whole strings. That is why bool is true (a false dnd would vanish from the output), the floats
  // are fractions that binary holds exactly, a weight of two is written 2.0, and the text mixes a
  // raw two-byte UTF-8 letter with an escaped quote and newline. The transparent std::less<> lets
  // find take a string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> leaves = {
      {"u8", "255"},
      {"u16", "65535"},
      {"u32", "4294967295"},
      {"u64", "18446744073709551615"},
      {"i32", "-2147483648"},
      {"bool", "true"},
      {"f32", "0.5"},
      {"text", "\"t\xC3\xA9\\\"x\\n\""},
      {"Dir", "\"Right\""},
      {"AgentBadge", "\"done\""},
      {"AgentNoPaneReason", "\"liveness_unmeasured\""},
      {"Reach", "\"drive\""},
      {"PaneActivity", "\"idle\""},
      {"PlacementFallback", "\"refuse\""},
      {"TemplateName", "\"grid2x2\""},
      {"Axis", "\"Vertical\""},
      {"CardState", "\"InFlight\""},
      {"PaneTarget", R"({"SquadName":"w"})"},
      {"TabSel", R"({"Index":2})"},
      {"SlotBinding", R"({"jiv":"ses_1"})"},
      {"LayoutBinding", R"({"jiv":""})"},
      {"LayoutTreeSpec", R"({"split":{"axis":"Vertical","children":[{"weight":0.25,"tree":{"slot":"a"}},{"weight":2.0,"tree":{"slot":"b"}}]}})"},
      {"LayoutScope", R"({"Tab":{"squad":{"SquadId":7},"tab":{"Name":"n"}}})"},
  };
  // Exact names are tried before the pattern rules below, so a type listed above uses its literal
  // and is not built from a table.
  if (auto it = leaves.find(type); it != leaves.end()) return it->second;
  // A field whose type is itself a record recurses through sample_record, always in object form,
  // even when the outer record is being written as an array.
  if (!codec::fields_of(type).empty()) return sample_record(type);
  if (type == "bytes32") {
    std::string s = "[";
    // Steps of 8 give 32 different bytes from 0 to 248, all within eight bits, so a swapped or
    // dropped byte would show in the comparison.
    for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(i * 8);
    return s + "]";
  }
  // The suffix has to be handled before the brackets: for "[text]?" the list rule would cut off
  // the "?" in place of the "]" and look up "text]".
  if (type.ends_with("?")) return sample(type.substr(0, type.size() - 1));
  if (type.starts_with("[")) {
    // Two equal items are enough to exercise the separator inside a list.
    const std::string item = sample(type.substr(1, type.size() - 2));
    return "[" + item + "," + item + "]";
  }
  if (type.starts_with("(")) {
    const std::string_view both = type.substr(1, type.size() - 2);
    // Splits at the first comma, so the first half of a pair must not contain a comma of its own.
    const std::size_t comma = both.find(',');
    return "[" + sample(both.substr(0, comma)) + "," + sample(both.substr(comma + 1)) + "]";
  }
  // A type added to the tables without a sample fails the test here by name. The null that follows
  // keeps the text valid JSON, so the run goes on and can report more than one such type.
  ADD_FAILURE() << "no sample for type " << type;
  return "null";
}

// Takes the record's C++ type and its table name separately, and nothing ties the two together, so
// each call must pair them correctly. The ASSERT lines return from this helper only, and the
// calling test then carries on with the next record.
template <class T>
void round_trips(std::string_view name) {
  const auto fields = codec::fields_of(name);
  // Without this check a misspelt name would produce "{}" and the later lines would fail in a
  // confusing way, or index an empty table at fields[0].
  ASSERT_FALSE(fields.empty()) << name;
  const std::string text = sample_record(name);
  SCOPED_TRACE(std::string(name) + " " + text);
  auto by_text = read_text<T>(text);
  ASSERT_TRUE(by_text) << by_text.error();
  // Comparing text with text catches a key that is lost, renamed or moved, which comparing two
  // records read by the same reader would not show.
  EXPECT_EQ(to_text(*by_text), text);
  auto parsed = json_text::parse(text);
  ASSERT_TRUE(parsed);
  // The second path goes through a parsed JSON value, so number and string handling there is held
  // to the same output as the direct text path.
  auto by_value = read<T>(*parsed, Form::value);
  ASSERT_TRUE(by_value) << by_value.error();
  EXPECT_EQ(to_text(*by_value), text);
  // Equal text could still hide a field that the writer omits, so the two records are compared as
  // well.
  EXPECT_TRUE(*by_value == *by_text);
  // The array form of the same values reads as the same record, from text only.
  const std::string array = sample_record(name, true);
  auto by_array = read_text<T>(array);
  ASSERT_TRUE(by_array) << array << ": " << by_array.error();
  // Only the record is compared here, since the writer puts records out as objects and its text
  // could not equal the array.
  EXPECT_TRUE(*by_array == *by_text);
  auto parsed_array = json_text::parse(array);
  ASSERT_TRUE(parsed_array);
  // The same array is valid JSON and was accepted as text just above, so the refusal comes from
  // Form::value alone.
  auto refused = read<T>(*parsed_array, Form::value);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("invalid type: sequence"), std::string::npos) << refused.error();
  // Every key given twice is refused by name.
  const std::string twice = text.substr(0, text.size() - 1) + "," + text.substr(1);
  // The input is the object joined to itself: {"a":1,"b":2} becomes {"a":1,"b":2,"a":1,"b":2}. The
  // first repeat a reader meets is the first key of the table, hence fields[0] in the expected
  // message.
  auto dup = read_text<T>(twice);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `" + std::string(fields[0].key) + "`"), std::string::npos)
      << dup.error();
}

// A record added to the key tables is covered only once it has a line here, as the list is not
// derived from the tables.
TEST(MuxRecords, EveryRecordRoundTripsFromItsTableThroughBothReaders) {
  round_trips<AgentRow>("AgentRow");
  round_trips<AnswerablePrompt>("AnswerablePrompt");
  round_trips<AnswerOption>("AnswerOption");
  round_trips<PanePlacement>("PanePlacement");
  round_trips<ResolvedPlacement>("ResolvedPlacement");
  round_trips<AgentLaunchRequest>("AgentLaunchRequest");
  round_trips<LayoutSpec>("LayoutSpec");
  round_trips<LayoutTreeChild>("LayoutTreeChild");
  round_trips<PortalSlot>("PortalSlot");
  round_trips<LayoutSlot>("LayoutSlot");
  round_trips<AnchoredLayoutSpec>("AnchoredLayoutSpec");
  round_trips<PaneInfo>("PaneInfo");
  round_trips<PaneMeta>("PaneMeta");
  round_trips<TabMeta>("TabMeta");
  round_trips<SquadMeta>("SquadMeta");
  round_trips<BlockMeta>("BlockMeta");
  round_trips<RestoreRow>("RestoreRow");
  round_trips<BacklogCard>("BacklogCard");
}

// Each required key, left out, is refused by name; each other key left out
// reads as its default and the record still reads.
template <class T>
void missing_keys(std::string_view name) {
  // The table's defaulted and optional flags decide what is expected below, so this checks that
  // the reader agrees with its table, not that the flags themselves are right.
  const auto fields = codec::fields_of(name);
  ASSERT_FALSE(fields.empty()) << name;
  // Builds one object per field, each lacking exactly that field. A record of n fields is
  // therefore read n times, and a failure can be put down to a single key.
  for (std::size_t skip = 0; skip < fields.size(); ++skip) {
    std::string text = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i == skip) continue;
      // The comma depends on what has been written, not on i. When field 0 is the one skipped,
      // field 1 comes first and the text is still just "{", so no comma may precede it.
      if (text.size() > 1) text += ',';
      text += "\"" + std::string(fields[i].key) + "\":" + sample(fields[i].type);
    }
    text += "}";
    auto r = read_text<T>(text);
    // Either flag is enough to make a key omissible. They differ when the key is present as null:
    // the table of cases shows a defaulted key such as reach refusing null and an optional one
    // such as badge taking it.
    const bool required = !fields[skip].defaulted && !fields[skip].optional;
    SCOPED_TRACE(text);
    if (required) {
      ASSERT_FALSE(r);
      // The whole message is compared, not a part of it, because with one top-level key missing
      // there is no path in front of it.
      EXPECT_EQ(r.error(), "missing field `" + std::string(fields[skip].key) + "`");
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

// Stays with object form. Arrays follow a different rule for absent values, which the table of
// cases covers with its short arrays.
TEST(MuxRecords, RequiredKeysAreNamedWhenMissing) {
  missing_keys<AgentRow>("AgentRow");
  missing_keys<AnswerablePrompt>("AnswerablePrompt");
  missing_keys<ResolvedPlacement>("ResolvedPlacement");
  missing_keys<AgentLaunchRequest>("AgentLaunchRequest");
  missing_keys<LayoutSpec>("LayoutSpec");
  missing_keys<AnchoredLayoutSpec>("AnchoredLayoutSpec");
  missing_keys<LayoutSlot>("LayoutSlot");
  missing_keys<PaneInfo>("PaneInfo");
  missing_keys<SquadMeta>("SquadMeta");
  missing_keys<TabMeta>("TabMeta");
  missing_keys<BlockMeta>("BlockMeta");
  missing_keys<RestoreRow>("RestoreRow");
  missing_keys<BacklogCard>("BacklogCard");
}

// ---- The table of cases --------------------------------------------------------------

struct Case {
  // Doubles as a lookup key: TableOfCases picks replacement inputs by this text, so renaming one
  // of those entries would leave its input empty.
  const char* name;
  // Name handed to testing::reencode to choose the type. It may also name a list, such as
  // AgentRows or PaneList, or a type like TabSel that is not among the round-tripped records.
  const char* record;
  std::string input;
  // The exact re-encoding; "has: x" for an output that contains x; "error: x" for
  // a refusal whose text contains x.
  std::string expect;
  // Left out by most entries, which then use the text reader; the value form is named where the
  // two readers are meant to differ or the value reader is the one under test.
  Form form = Form::text;
};

// The expected row is cut in two right after "exited", the place where the writer puts dnd and
// held_conversation when they are true. Cases for those keys insert their text between the halves.
const std::string kRowHead = R"({"squad":null,"name":"a","pane_id":null,"badge":null,"reason":null,"exited":false,)";
const std::string kRowTail =
    R"("unmeasured":false,"external":false,"seen":false,"tombstone":false,"resumable":false,"reach":"locate"})";
// Must stay below its two parts: strings at namespace scope in one source file are initialised
// from top to bottom.
const std::string kRow = kRowHead + kRowTail;
// What "{}" reads as. The keys max_panes, fit and view are absent because the writer omits them
// when they are null or false, which several cases rely on by giving them and still expecting this
// text.
const std::string kPlacement =
    R"({"target":"CurrentRoute","split":null,"here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,"from":null})";
// Ends without a portal key, so the case for portal 0 can drop the closing brace and append one.
// That case shows that zero is written and only an absent portal is left out.
const std::string kPane =
    R"({"pane_id":1,"squad_id":0,"tab_id":0,"cwd":"","child_pid":null,"title":null,"pristine_idle_shell":false,"shell_idle":false,"jiv_id":null,"orphaned_worker":false,"name":null})";

// Counts from 0 to n - 1, so numbers(3) is [0,1,2]. The results serve as fingerprints, where 32 is
// the accepted length and 31 and 33 fall on either side of it.
std::string numbers(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i);
  return s + "]";
}

// The argument is pasted in as raw JSON, not as a quoted string, so a caller can supply an array
// of the wrong length or a value of the wrong type while the rest of the prompt stays valid.
std::string prompt_with(const std::string& fingerprint) {
  return R"({"prompt":"Proceed?","options":[{"idx":"1","label":"Yes","keystroke":[49,13]}],"fingerprint":)" +
         fingerprint + R"(,"region_lines":3})";
}

// Gives an agent row in array form, cut or padded to n values. Only the first ten positions hold
// chosen values, and anything after them is null.
std::string row_array(int n) {
  // Position decides the meaning: the case of ten shows 2 landing in pane_id, "working" in badge,
  // "r" in reason and true in exited. The nulls at positions 3, 4 and 6 belong to keys that the
  // writer then leaves out.
  static const char* const values[] = {"1", "\"a\"", "\"h\"", "null", "null", "2", "null", "\"working\"", "\"r\"", "true"};
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(i < 10 ? values[i] : "null");
  return s + "]";
}


// Several entries pin how absent, null and zero differ. An absent key takes its default, but null
// for a defaulted key such as reach, here or shell_idle is refused, while null for an optional key
// such as max_panes reads as absent. Zero is a real value, so max_panes 0 and portal 0 are written
// back. Refusals carry the path of keys, as in `answerable`: `fingerprint`:, and one bad element
// fails the whole list. Entries with an empty input get theirs in TableOfCases.
std::vector<Case> cases() {
  // Serves as both input and expected output of the plain case, and as the output expected from
  // the array form of the same prompt.
  const std::string prompt32 = prompt_with(numbers(32));
  // In the array cases the length in a refusal is the zero-based position of the first value that
  // may not be left out. Six values for an agent row report 7, because position 6 can be absent
  // and position 7, the badge, cannot; ten are enough. Arrays longer than the record report their
  // own length. For numbers, 2.0 and 1e2 are refused as integers though both are whole, -1 and 256
  // are the right type but out of range, and a weight of 1 is accepted and comes back as 1.0.
  return {
      // Agent rows.
      {"row with name and exited", "AgentRow", R"({"name":"a","exited":false})", kRow},
      {"dnd true written", "AgentRow", R"({"name":"a","exited":false,"dnd":true})",
       kRowHead + R"("dnd":true,)" + kRowTail},
      {"dnd false left out", "AgentRow", R"({"name":"a","exited":false,"dnd":false})", kRow},
      {"held conversation written", "AgentRow", R"({"name":"a","exited":false,"held_conversation":true})",
       kRowHead + R"("held_conversation":true,)" + kRowTail},
      {"badge null is none", "AgentRow", R"({"name":"a","exited":false,"badge":null})", kRow},
      {"badge as one-key object", "AgentRow", R"({"name":"a","exited":false,"badge":{"working":null}})",
       R"(has: "badge":"working")"},
      {"badge wrong case", "AgentRow", R"({"name":"a","exited":false,"badge":"Working"})",
       "error: `badge`: unknown variant `Working`, expected one of `working`, `blocked`, `done`"},
      {"badge object of two keys", "AgentRow", R"({"name":"a","exited":false,"badge":{"working":null,"done":null}})",
       "error: map with a single key"},
      {"reach null refused", "AgentRow", R"({"name":"a","exited":false,"reach":null})",
       "error: `reach`: invalid type: null"},
      {"name null refused", "AgentRow", R"({"name":null,"exited":false})", "error: `name`: invalid type: null"},
      {"exited missing", "AgentRow", R"({"name":"a"})", "error: missing field `exited`"},
      {"name given twice", "AgentRow", R"({"name":"a","name":"b","exited":false})", "error: duplicate field `name`"},
      {"unknown keys skipped", "AgentRow", R"({"zz":[1,{"a":2}],"name":"a","q":null,"exited":false,"r":1})", kRow},
      {"context tokens pair", "AgentRow", R"({"name":"a","exited":false,"context_tokens":[1200,200000]})",
       R"(has: "unmeasured":false,"context_tokens":[1200,200000],"external")"},
      {"context tokens one value", "AgentRow", R"({"name":"a","exited":false,"context_tokens":[1200]})",
       "error: `context_tokens`: invalid length 1, expected a pair"},
      {"activity samples", "AgentRow", R"({"name":"a","exited":false,"activity":[[3,0],[0,1]]})",
       R"(has: "activity":[[3,0],[0,1]])"},
      {"activity sample of 256", "AgentRow", R"({"name":"a","exited":false,"activity":[[256,0]]})",
       "error: `activity`: invalid value: integer `256`, expected u8"},
      {"portal beyond eight bits", "AgentRow", R"({"name":"a","exited":false,"portal":300})",
       "error: `portal`: invalid value: integer `300`, expected u8"},
      {"negative squad", "AgentRow", R"({"name":"a","exited":false,"squad":-1})",
       "error: `squad`: invalid value: integer `-1`, expected u64"},
      {"fraction for an integer", "AgentRow", R"({"name":"a","exited":false,"squad":2.0})",
       "error: `squad`: invalid type: floating point"},
      {"exponent for an integer", "AgentRow", R"({"name":"a","exited":false,"squad":1e2})",
       "error: `squad`: invalid type: floating point"},
      {"integer past 64 bits", "AgentRow", R"({"name":"a","exited":false,"squad":18446744073709551616})",
       "error: `squad`: invalid type"},
      {"mail unread past 32 bits", "AgentRow", R"({"name":"a","exited":false,"mail_unread":4294967296})",
       "error: `mail_unread`: invalid value"},
      {"array of six", "AgentRow", row_array(6), "error: invalid length 7, expected struct AgentRow with 52 elements"},
      {"array of ten", "AgentRow", row_array(10),
       R"({"squad":1,"name":"a","harness":"h","pane_id":2,"badge":"working","reason":"r","exited":true,)" + kRowTail},
      {"array of fifty-three", "AgentRow", row_array(53),
       "error: invalid length 53, expected fewer elements in array"},
      {"array of ten from a value", "AgentRow", row_array(10), "error: invalid type: sequence, expected struct AgentRow",
       Form::value},
      {"prompt with a bad fingerprint fails the row", "AgentRow",
       R"({"name":"a","exited":false,"answerable":{"prompt":"q","options":[],"fingerprint":[1],"region_lines":1}})",
       "error: `answerable`: `fingerprint`: invalid length 1"},
      {"rows list fails on one bad row", "AgentRows", R"([{"name":"a","exited":false},{"name":"b"}])",
       "error: missing field `exited`"},

      // Answerable prompts.
      {"prompt reads", "AnswerablePrompt", prompt32, prompt32},
      {"fingerprint of 31", "AnswerablePrompt", "", "error: `fingerprint`: invalid length 31"},
      {"fingerprint of 33", "AnswerablePrompt", "", "error: `fingerprint`: invalid length 33"},
      {"fingerprint byte of 256", "AnswerablePrompt", "", "error: `fingerprint`: invalid value: integer `256`"},
      {"fingerprint as a string", "AnswerablePrompt", "", "error: `fingerprint`: invalid type: string"},
      {"prompt array of five", "AnswerablePrompt", R"(["q",[],[],1,2])",
       "error: invalid length 5, expected fewer elements in array"},
      {"prompt array of four", "AnswerablePrompt", "", prompt32},
      {"option array of three", "AnswerOption", R"(["1","Yes",[49]])", R"({"idx":"1","label":"Yes","keystroke":[49]})"},
      {"option missing keystroke", "AnswerOption", R"({"idx":"1","label":"Yes"})", "error: missing field `keystroke`"},

      // Layout specs.
      {"grid of four shells", "LayoutSpec", R"({"template":"grid2x2","slots":["shell","shell","shell","shell"]})",
       R"({"template":"grid2x2","slots":["shell","shell","shell","shell"]})"},
      {"spec without slots", "LayoutSpec", R"({"template":"grid2x2"})", "error: missing field `slots`"},
      {"unknown template", "LayoutSpec", R"({"template":"grid","slots":[]})",
       "error: `template`: unknown variant `grid`, expected one of `main-left`, `main-top`, `row-thirds`, `col-thirds`, `grid2x2`"},
      {"jiv slot and shell object", "LayoutSpec", R"({"template":"main-left","slots":[{"jiv":"x"},{"shell":null}]})",
       R"({"template":"main-left","slots":[{"jiv":"x"},"shell"]})"},
      {"bare jiv slot", "SlotBinding", R"("jiv")", "error: invalid type: unit variant"},
      {"weights one and a half", "LayoutTreeSpec",
       R"({"split":{"axis":"Horizontal","children":[{"weight":1,"tree":{"slot":"a"}},{"weight":0.5,"tree":{"slot":"b"}}]}})",
       R"({"split":{"axis":"Horizontal","children":[{"weight":1.0,"tree":{"slot":"a"}},{"weight":0.5,"tree":{"slot":"b"}}]}})"},
      {"split as a bare name", "LayoutTreeSpec", R"("split")", "error: invalid type: unit variant"},
      {"split missing children", "LayoutTreeSpec", R"({"split":{"axis":"Vertical"}})",
       "error: `split`: missing field `children`"},
      {"slot of two values", "LayoutSlot", R"(["a","shell"])", R"({"name":"a","binding":"shell"})"},
      {"slot of six values", "LayoutSlot", R"(["a","shell",null,null,null,1])", "error: invalid length 6"},
      {"anchor capitalised", "LayoutBinding", R"("Anchor")",
       "error: unknown variant `Anchor`, expected one of `anchor`, `jiv`, `shell`"},
      {"jiv binding not text", "LayoutBinding", R"({"jiv":1})", "error: `jiv`: invalid type: integer `1`"},
      {"portal index 256", "PortalSlot", R"({"index":256,"row":"r"})", "error: `index`: invalid value: integer `256`"},
      {"portal index fractional", "PortalSlot", R"({"index":1.5,"row":"r"})", "error: `index`: invalid type"},
      {"portal harness null", "PortalSlot", R"({"index":1,"row":"r","harness":null})", R"({"index":1,"row":"r"})"},
      {"whole-session scope", "LayoutScope", R"("Session")", R"("Session")"},
      {"whole-session scope as object", "LayoutScope", R"({"Session":null})", R"("Session")"},
      {"tab scope without tab", "LayoutScope", R"({"Tab":{"squad":"CurrentRoute"}})", "error: missing field `tab`"},
      {"squad scope", "LayoutScope", R"({"Squad":{"SquadId":3}})", R"({"Squad":{"SquadId":3}})"},
      {"scope of a number", "LayoutScope", "3", "error: invalid type: integer `3`, expected string or map", Form::value},
      {"anchored spec", "AnchoredLayoutSpec", R"({"version":1,"tree":{"slot":"a"},"slots":[{"name":"a","binding":"anchor"}]})",
       R"({"version":1,"tree":{"slot":"a"},"slots":[{"name":"a","binding":"anchor"}]})"},

      // Launch requests and placements.
      {"launch with the five required keys", "AgentLaunchRequest",
       R"({"request_id":1,"revision":2,"cwd":"/p","harness":"claude","substrate":""})",
       R"({"request_id":1,"revision":2,"cwd":"/p","harness":"claude","substrate":"","model":null,"provider":null,"route":null,"model_names_harness":false,"effort":null,"permission_mode":null,"placement":null,"portal":null,"split":null,"node":null,"message":"","extra_flags":[],"worktree":false,"branch":null,"force":false})"},
      {"launch without substrate", "AgentLaunchRequest", R"({"request_id":1,"revision":2,"cwd":"/p","harness":"claude"})",
       "error: missing field `substrate`"},
      {"launch message null", "AgentLaunchRequest",
       R"({"request_id":1,"revision":2,"cwd":"/p","harness":"c","substrate":"","message":null})",
       "error: `message`: invalid type: null"},
      {"launch negative request id", "AgentLaunchRequest",
       R"({"request_id":-1,"revision":2,"cwd":"/p","harness":"c","substrate":""})", "error: `request_id`: invalid value"},
      {"empty placement", "PanePlacement", "{}", kPlacement},
      {"placement in workspace 7, tab 2, split right", "PanePlacement",
       R"({"target":{"SquadId":7},"tab":{"Index":2},"split":"Right"})",
       R"({"target":{"SquadId":7},"split":"Right","here":false,"tab":{"Index":2},"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,"from":null})"},
      {"fallback by variant name", "PanePlacement", R"({"fallback":"NewTab"})",
       "error: `fallback`: unknown variant `NewTab`, expected one of `new_tab`, `refuse`"},
      {"tab index without value", "PanePlacement", R"({"tab":"Index"})", "error: `tab`: invalid type: unit variant"},
      {"workspace name as a bare string", "PanePlacement", R"({"target":"SquadName"})", "error: `target`: invalid type"},
      {"new tab as object", "PanePlacement", R"({"tab":{"New":null}})", R"(has: "tab":"New")"},
      {"portal 256", "PanePlacement", R"({"portal":256})", "error: `portal`: invalid value: integer `256`"},
      {"max panes null", "PanePlacement", R"({"max_panes":null})", kPlacement},
      {"max panes zero", "PanePlacement", R"({"max_panes":0})", R"(has: "fallback":"new_tab","max_panes":0,"thread_pane")"},
      {"fit and view false", "PanePlacement", R"({"fit":false,"view":false})", kPlacement},
      {"fit true between portal_new and from", "PanePlacement", R"({"fit":true})",
       R"(has: "portal_new":false,"fit":true,"from":null})"},
      {"here null refused", "PanePlacement", R"({"here":null})", "error: `here`: invalid type: null"},
      {"placement from short array", "PanePlacement", R"(["CurrentRoute","Up"])", R"(has: "split":"Up","here":false)"},
      {"resolved placement", "ResolvedPlacement", R"({"anchor":1,"direction":"Down","fallback":"refuse","squad":2,"tab":3})",
       R"({"anchor":1,"direction":"Down","fallback":"refuse","squad":2,"tab":3})"},
      {"resolved without squad", "ResolvedPlacement", R"({"anchor":1,"direction":"Down","fallback":"refuse","tab":3})",
       "error: missing field `squad`"},
      {"tab index zero reads", "TabSel", R"({"Index":0})", R"({"Index":0})"},

      // Pane listings.
      {"pane with four keys", "PaneInfo", R"({"pane_id":1,"squad_id":0,"tab_id":0,"cwd":""})", kPane},
      {"portal zero written", "PaneInfo", R"({"pane_id":1,"squad_id":0,"tab_id":0,"cwd":"","portal":0})",
       kPane.substr(0, kPane.size() - 1) + R"(,"portal":0})"},
      {"pane of six values", "PaneInfo", R"([1,0,null,0,"",null])",
       "error: invalid length 6, expected struct PaneInfo with 19 elements"},
      {"pane of seven values", "PaneInfo", R"([1,0,null,0,"",null,null])", kPane},
      {"shell idle null", "PaneInfo", R"({"pane_id":1,"squad_id":0,"tab_id":0,"cwd":"","shell_idle":null})",
       "error: `shell_idle`: invalid type: null"},
      {"predecessors null", "PaneInfo",
       R"({"pane_id":1,"squad_id":0,"tab_id":0,"cwd":"","predecessor_session_ids":null})",
       "error: `predecessor_session_ids`: invalid type: null"},
      {"bad pane fails the list", "PaneList",
       R"([{"pane_id":1,"squad_id":0,"tab_id":0,"cwd":""},{"pane_id":2,"squad_id":0,"tab_id":0,"cwd":"","shell_idle":null}])",
       "error: `shell_idle`: invalid type: null"},

      // Layout broadcast.
      {"tab of id and name", "TabMeta", R"({"id":1,"name":"t"})", R"({"id":1,"name":"t","named":false,"panes":[]})"},
      {"pane meta of id and label", "PaneMeta", R"({"id":1,"label":"l","node":null})", R"({"id":1,"label":"l"})"},
      {"block without sequence or status", "BlockMeta", R"({"complete":true,"truncated":false,"implicit":true})",
       R"({"seq":null,"exit":null,"complete":true,"truncated":false,"implicit":true})"},
      {"block of four values", "BlockMeta", R"([1,0,true,false])", "error: invalid length 4, expected struct BlockMeta"},
      {"squad of an array of five", "SquadMeta", R"([1,"s","/",[],0])", "error: invalid length 5, expected struct SquadMeta"},
      {"squad neither object nor array", "SquadMeta", R"("s")", "error: invalid type: string \"s\", expected struct SquadMeta"},

      // Restore answers: a seat's row keeps its seat, absent keys are left out, null reads as absent.
      {"restore row of a held seat", "RestoreRow",
       R"({"member":"k","squad":2,"outcome":"resumed","portal":0,"pane":9,"tab":3,"notice":"n","reason":null})",
       R"({"member":"k","squad":2,"outcome":"resumed","portal":0,"pane":9,"tab":3,"notice":"n"})"},
      {"refused member row", "RestoreRow", R"({"member":"w","harness":"codex","squad":0,"outcome":"refused","reason":"r"})",
       R"({"member":"w","harness":"codex","squad":0,"outcome":"refused","reason":"r"})"},
      {"restore row without squad", "RestoreRow", R"({"member":"w","outcome":"refused"})", "error: missing field `squad`"},
      {"restore row of nine values", "RestoreRow", R"(["w",null,1,"planned",null,null,null,null,null])",
       R"({"member":"w","squad":1,"outcome":"planned"})"},
      {"restore seat 256", "RestoreRow", R"({"member":"w","squad":1,"outcome":"resumed","portal":256})",
       "error: `portal`: invalid value: integer `256`"},
  };
}

// A failed ASSERT inside the loop ends the whole test, so later entries do not run; a failed
// EXPECT lets them continue. The trace names the entry and its input in either case.
TEST(MuxRecords, TableOfCases) {
  const std::string prompt31 = prompt_with(numbers(31)), prompt33 = prompt_with(numbers(33));
  // Replaces the opening bracket of a 31-item list with "[256,", giving 32 items of which the
  // first is too large. The length is right, so only the range check can refuse it.
  const std::string byte256 = prompt_with("[256," + numbers(31).substr(1));
  const std::string as_string = prompt_with("\"abc\"");
  // Same values as the object prompt but by position: prompt, options, fingerprint, region_lines.
  // The option inside stays an object, which shows that the two forms can be mixed.
  const std::string prompt_array = R"(["Proceed?",[{"idx":"1","label":"Yes","keystroke":[49,13]}],)" + numbers(32) + ",3]";
  for (Case c : cases()) {
    std::string input = c.input;
    // These five entries carry an empty input in the table and get the real one here, matched on
    // the exact name.
    if (std::string_view(c.name) == "fingerprint of 31") input = prompt31;
    if (std::string_view(c.name) == "fingerprint of 33") input = prompt33;
    if (std::string_view(c.name) == "fingerprint byte of 256") input = byte256;
    if (std::string_view(c.name) == "fingerprint as a string") input = as_string;
    if (std::string_view(c.name) == "prompt array of four") input = prompt_array;
    SCOPED_TRACE(std::string(c.name) + ": " + input);
    auto r = testing::reencode(c.record, input, c.form);
    // The prefix picks the kind of check and is cut off before the search, 7 characters here and 5
    // for "has: ". A real encoding begins with a brace, bracket or quote, so it cannot be taken
    // for a prefix.
    if (c.expect.starts_with("error: ")) {
      ASSERT_FALSE(r) << *r;
      // Searches for a part of the message, so an entry may leave out the path in front or the
      // list of expected names at the end.
      EXPECT_NE(r.error().find(c.expect.substr(7)), std::string::npos) << r.error();
    } else if (c.expect.starts_with("has: ")) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_NE(r->find(c.expect.substr(5)), std::string::npos) << *r;
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expect);
    }
  }
}

// Uses a row with a prompt, an option and its keystroke bytes, so that a comparison has to go
// three levels down to notice the change made below.
TEST(MuxRecords, ReadingBackGivesEqualRecordsAndEqualityIsDeep) {
  auto a = read_text<AgentRow>(
      R"({"name":"a","exited":false,"answerable":{"prompt":"q","options":[{"idx":"1","label":"Y","keystroke":[49,13]}],"fingerprint":)" +
      numbers(32) + R"(,"region_lines":2}})");
  ASSERT_TRUE(a) << a.error();
  AgentRow b = *a;
  EXPECT_EQ(*a, b);
  b.answerable->options[0].keystroke.pop_back();  // the copy owns its bytes
  EXPECT_NE(*a, b);
  // The original still has both bytes, so copying a row copies its nested prompt and does not
  // share it.
  EXPECT_EQ(a->answerable->options[0].keystroke.size(), 2u);
}

// Spellings are matched with their case, so "currentroute" is not CurrentRoute, and a variant that
// carries a value is an object with exactly one key.
TEST(MuxRecords, PlacementEnumerationsReadFromTheirSpellingsOnly) {
  auto t = read_text<PaneTarget>(R"({"SquadName":"w"})");
  ASSERT_TRUE(t);
  // std::get throws if another alternative is held, so this also checks which variant was chosen.
  EXPECT_EQ(std::get<PaneTarget::SquadName>(t->v).name, "w");
  EXPECT_FALSE(read_text<PaneTarget>(R"("currentroute")"));
  // Both keys are valid alone, so the refusal comes from there being two of them.
  EXPECT_FALSE(read_text<TabSel>(R"({"Index":1,"Id":2})"));
  auto n = read_text<TabSel>(R"({"Name":"x"})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, TabSel::Kind::Name);
  EXPECT_EQ(to_text(*n), R"({"Name":"x"})");
}

}  // namespace
}  // namespace jiv::proto::records
