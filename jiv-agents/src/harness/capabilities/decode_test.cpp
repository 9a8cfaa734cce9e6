// Reading malformed documents: every record's strict reading error, and the
// cross-checks of the whole parse in their order, all behind the contract prefix.

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/capabilities/json_form.h"

namespace hc = jiv::harness_capabilities;
using Strings = std::vector<std::string>;

namespace {

// The eighteen required keys and nothing else: enough to be read, not to load.
const std::string kMinimalRow = R"(permission_bypass = []
mail_header_at = true
resume = "native-session"
autonomous_pane = false
route_on_pane = false
loop_participation = "none"
command_surface = "refused"
ready_marker = "unsupported"
ready_rule_ids = []
manifest_rules = []
send_keys_enter_delay_ms = 0
submit_keys = ["unsupported"]
stop_strategy = "registry-noop"
remove_strategy = "registry-only"
session_binding = { strategy = "unsupported", required = false, timeout_ms = 0 }
permission_response = {}
resume_strategy = { forms = {} }
model_switch_strategy = { kind = "unsupported", tokens = [], effort_labels = {}, status_command = "", status_pattern = "" }
)";

// The extra text comes last, so it can add keys to the claude row or open a table of its own such
// as [probe.thread], after which no more row keys could follow.
std::string one_row(const std::string& extra, const std::string& base = kMinimalRow) {
  return "map_version = 24\n[harness.claude]\n" + base + extra;
}

// Removes the line together with its newline. If the line is not found the test fails here, so a
// changed fixture cannot leave a case running on unaltered text.
std::string without_line(std::string text, const std::string& line) {
  auto at = text.find(line + "\n");
  EXPECT_NE(at, std::string::npos) << line;
  if (at != std::string::npos) text.erase(at, line.size() + 1);
  return text;
}

// Changes the first occurrence only, so `from` has to be long enough to hit the intended spot. A
// text that is not found fails the test, as in without_line.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Runs the whole parse, so decoding errors and cross-check errors come out the same way.
// "<parsed>" cannot be mistaken for an error, as those begin with the contract prefix.
std::string error_of(const std::string& text) {
  auto r = hc::HarnessContract::parse(text);
  if (r) return "<parsed>";
  return r.error().message();
}

// A reading error: the prefix, a position, then the reason.
void expect_reading_error(const std::string& text, const std::string& reason) {
  std::string e = error_of(text);
  // rfind with position 0 tests for a prefix. The words "at line" show that the refusal came from
  // reading and not from a later cross-check, whose messages carry no position.
  EXPECT_EQ(e.rfind("harness capability contract: TOML parse error at line ", 0), 0u) << e;
  // Has to stop the helper when it fails: the subtraction below is unsigned and would wrap for a
  // message shorter than the reason.
  ASSERT_GE(e.size(), reason.size()) << e;
  // Only the end is compared, which leaves line, column and key path open. ErrorNamesTheKeyPath
  // covers the path.
  EXPECT_EQ(e.substr(e.size() - reason.size()), reason) << e;
}

// Must list the keys in the order of the field table in read_row, optional ones included, because
// the message is built from that table. A field added there has to be added here as well.
const std::string kRowKeys =
    "`permission_bypass`, `mail_header_at`, `beat`, `efforts`, `permission_modes`, `models`, "
    "`launch_flags`, `resume`, `autonomous_pane`, `route_on_pane`, `loop_participation`, "
    "`loop_extension`, `command_surface`, `slash_prefix`, `native_verbs`, `native_verb_meta`, "
    "`review_verbs`, `ready_marker`, `ready_rule_ids`, `manifest_rules`, "
    "`send_keys_enter_delay_ms`, `submit_keys`, `stop_strategy`, `remove_strategy`, "
    "`session_binding`, `state_root_grant`, `permission_response`, `resume_strategy`, "
    "`model_switch_strategy`, `keeper`, `thread`, `features`, `provider_actions`, `hooks`, "
    "`conversion`";

}  // namespace

// Covers the root record: missing keys in declaration order, an unknown key, and map_version with
// a wrong type or out of range. The documents that are not about a missing harness include an
// empty [harness] table where it would otherwise matter.
TEST(DecodeDocument, TopLevelKeys) {
  expect_reading_error("", "missing field `map_version`");
  expect_reading_error("map_version = 24\n", "missing field `harness`");
  expect_reading_error("map_version = 24\nversion = 1\n[harness]\n",
                       "unknown field `version`, expected one of `map_version`, `harness`, `probe`, `journeys`");
  expect_reading_error("map_version = \"24\"\n[harness]\n", "invalid type: string \"24\", expected u32");
  // The expected text keeps the ".0", so the message shows why a number that looks right was
  // refused.
  expect_reading_error("map_version = 24.0\n[harness]\n", "invalid type: floating point `24.0`, expected u32");
  expect_reading_error("map_version = -1\n[harness]\n", "invalid value: integer `-1`, expected u32");
  // 4294967296 is one more than a 32-bit unsigned integer can hold. The next check uses
  // 4294967295, which is read without complaint and fails only later, on the harness set.
  expect_reading_error("map_version = 4294967296\n[harness]\n", "invalid value: integer `4294967296`, expected u32");
  // probe and journeys may be absent; with no rows the harness set is then wrong.
  EXPECT_EQ(error_of("map_version = 4294967295\n[harness]\n"),
            "harness capability contract: harness set diverges from provider::KNOWN_PROVIDERS");
  // A repeated key is refused by the TOML parser itself, before any record is read. Just the start
  // of the message is checked, since the rest is the library's own wording.
  std::string syntax = error_of("map_version = 24\nmap_version = 25\n");
  EXPECT_EQ(syntax.rfind("harness capability contract: TOML parse error at line 2", 0), 0u) << syntax;
}

// Walks through the strict reading errors of a row and of the records inside it. The cases start
// from the minimal row where they can, so that the one change made is the sole reason for the
// refusal, or the first of two reasons where the order is the point.
TEST(DecodeDocument, RowKeysTypesAndForms) {
  // Each pair is a document and the end of its message. Two pairs pin down precedence: with
  // permission_bypass and resume both removed, the one declared first is reported, and with resume
  // removed and `bogus` added, the unknown key wins. The array row `[[], true]` expects length 7,
  // the index of the first required field it does not reach.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {one_row("stop_hook = true\n"), "unknown field `stop_hook`, expected one of " + kRowKeys},
      {one_row("", replaced(kMinimalRow, "mail_header_at = true", "mail_header_at = \"true\"")),
       "invalid type: string \"true\", expected a boolean"},
      {one_row("", replaced(kMinimalRow, "send_keys_enter_delay_ms = 0", "send_keys_enter_delay_ms = 800.0")),
       "invalid type: floating point `800.0`, expected i64"},
      {one_row("", without_line(without_line(kMinimalRow, "permission_bypass = []"), "resume = \"native-session\"")),
       "missing field `permission_bypass`"},
      {one_row("bogus = 1\n", without_line(kMinimalRow, "resume = \"native-session\"")),
       "unknown field `bogus`, expected one of " + kRowKeys},
      {"map_version = 24\n[harness]\nclaude = \"x\"\n",
       "invalid type: string \"x\", expected struct HarnessCapabilities"},
      {"map_version = 24\n[harness]\nclaude = 5\n", "invalid type: integer `5`, expected struct HarnessCapabilities"},
      {"map_version = 24\n[harness]\nclaude = [[], true]\n",
       "invalid length 7, expected struct HarnessCapabilities with 35 elements"},
      {one_row("native_verb_meta = { \"/x\" = { use_when = \"w\", risk = \"Safe\" } }\n"),
       "unknown variant `Safe`, expected one of `safe`, `context-destroying`, `session-ending`"},
      {one_row("native_verb_meta = { \"/x\" = { use_when = \"w\", risk = {} } }\n"),
       "wanted exactly 1 element, found 0 elements"},
      {one_row("native_verb_meta = { \"/x\" = { use_when = \"w\", risk = { safe = {}, session-ending = {} } } }\n"),
       "wanted exactly 1 element, more than 1 element"},
      {one_row("native_verb_meta = { \"/x\" = { use_when = \"w\", risk = 1 } }\n"), "wanted string or table"},
      {one_row("native_verb_meta = { \"/x\" = { use_when = \"w\" } }\n"), "missing field `risk`"},
      {one_row("native_verb_meta = { \"/x\" = { use_when = \"w\", risk = \"safe\", note = \"n\" } }\n"),
       "unknown field `note`, expected one of `use_when`, `risk`, `built_in`"},
      {one_row("hooks = { lead_guard = \"supported\" }\n"),
       "invalid type: string \"supported\", expected struct HookJob"},
      {one_row("hooks = { lead_guard = { state = \"supported\", note = \"n\" } }\n"),
       "unknown field `note`, expected one of `state`, `via`, `reason`, `wiring`"},
      {one_row("hooks = { session_state = { state = \"supported\", wiring = { events = {} } } }\n"),
       "missing field `blocked`"},
      {one_row("thread = []\n"), "invalid length 0, expected struct ThreadArm with 2 elements"},
      {one_row("thread = { carries = [], pass = [] }\n"), "unknown field `pass`, expected `carries` or `passthrough`"},
      {one_row("keeper = { once_refusal = \"r\" }\n"), "missing field `carries`"},
      {one_row("keeper = { once_refusal = \"r\", carries = [], take_model = true }\n"),
       "unknown field `take_model`, expected one of `once_refusal`, `carries`, `ready_marker`, "
       "`resume_refusal`, `headless_refusal`, `once_and_headless_together`, `bypass_flag`, "
       "`bypass_always`, `takes_model`, `takes_effort`, `takes_add_dir`, `clear_modal`, `passthrough`"},
      {one_row("", replaced(kMinimalRow, "resume_strategy = { forms = {} }", "resume_strategy = { form = {} }")),
       "unknown field `form`, expected `forms`"},
      {one_row("", replaced(kMinimalRow, ", status_pattern = \"\" }", " }")), "missing field `status_pattern`"},
      {one_row("features = { spawn = { state = \"native\", measured_by = { reader = \"r\" } } }\n"),
       "missing field `date`"},
      {one_row("features = { spawn = { state = \"native\", reason = \"r\" } }\n"),
       "unknown field `reason`, expected one of `state`, `verbs`, `measured_by`"},
      {one_row(
           "provider_actions = { compact = { transport = \"a\", method = \"m\", proof = \"p\", timeout_ms = 1 } }\n"),
       "unknown field `timeout_ms`, expected one of `transport`, `method`, `proof`"},
      {one_row("", replaced(kMinimalRow, "manifest_rules = []", "manifest_rules = [{ id = \"idle_prompt\" }]")),
       "missing field `state`"},
      {one_row(
           "",
           replaced(kMinimalRow, "permission_response = {}",
                    "permission_response = { deny = { supported = false, rule_ids = [], keys = [], timeout = 1 } }")),
       "unknown field `timeout`, expected one of `supported`, `rule_ids`, `keys`"},
      {one_row("", replaced(kMinimalRow, "permission_response = {}", "permission_response = { deny = [false, []] }")),
       "invalid length 2, expected struct PermissionResponse with 3 elements"},
      {one_row("", replaced(kMinimalRow, "timeout_ms = 0", "timeout_ms = -5")),
       "invalid value: integer `-5`, expected u64"},
      {one_row("conversion = { strategy = \"unsupported\" }\n"), "missing field `preserves_id`"},
      {one_row("conversion = 1979-05-27T07:32:00Z\n"), "invalid type: datetime, expected struct ConversionRow"},
      {one_row("efforts = [1]\n"), "invalid type: integer `1`, expected a string"},
      {one_row("state_root_grant = [\"pane\"]\n"), "invalid type: sequence, expected a map"},
      {one_row("beat = {}\n"), "invalid type: map, expected a string"},
      {one_row("[probe.thread]\nkind = \"behavioral\"\nmarker = \"m\"\nreader = \"r\"\n"),
       "unknown field `reader`, expected one of `kind`, `authority`, `pattern`, `control`, `marker`, `reason`"},
      {one_row("[journeys.cleanup]\nmarker = \"m\"\n"), "missing field `kind`"},
  };
  // The helper's ASSERT returns from the helper alone, so a failing case does not keep the
  // remaining ones from running.
  for (const auto& [text, reason] : cases) expect_reading_error(text, reason);
}

// The wrong value sits four levels below the root table's harness key, so the path shows that each
// level adds its step. The key /x is not a bare TOML key and therefore appears in quotes.
TEST(DecodeDocument, ErrorNamesTheKeyPath) {
  std::string e = error_of(one_row("native_verb_meta = { \"/x\" = { use_when = 1, risk = \"safe\" } }\n"));
  EXPECT_NE(e.find("(in harness.claude.native_verb_meta.\"/x\".use_when)"), std::string::npos) << e;
}

TEST(DecodeDocument, PositionalAndAlternativeForms) {
  // Rows that only decode: the harness set check then refuses the document, which
  // shows that reading itself succeeded.
  const std::string diverges = "harness capability contract: harness set diverges from provider::KNOWN_PROVIDERS";
  // Each spelling is appended to a row that is complete already. `[["model"]]` for thread fills
  // carries and leaves out passthrough, and the keeper array likewise stops after its two required
  // fields. A reading error would give a message with a position instead of the expected one.
  for (const std::string extra : {
           "native_verb_meta = { \"/x\" = { use_when = \"w\", risk = { safe = {} } } }\n",
           "native_verb_meta = { \"/x\" = [\"w\", \"session-ending\"] }\n",
           "thread = [[\"model\"]]\n",
           "keeper = [\"r\", [\"model\"]]\n",
           "conversion = [\"unsupported\", false]\n",
           "hooks = { lead_guard = [\"supported\"] }\n",
           "features = { spawn = { state = \"unmeasured\", measured_by = { reader = \"r\", date = \"d\" } } }\n",
       })
    EXPECT_EQ(error_of(one_row(extra)), diverges) << extra;
  // A whole row by position. It holds 29 values and ends with model_switch_strategy, the last
  // required field; the six optional fields after it are left out. The optional ones before it
  // need a value of the right type, such as "" for beat. Nested records are arrays too: `[{}]` is
  // a resume strategy whose forms are empty.
  EXPECT_EQ(
      error_of("map_version = 24\n[harness]\nclaude = [[], true, \"\", [\"low\"], [], [], [], \"native-session\", "
               "false, false, \"none\", \"\", \"refused\", \"\", [], {}, [], \"unsupported\", [], [], 0, "
               "[\"unsupported\"], \"registry-noop\", \"registry-only\", [\"unsupported\", false, 0], {}, "
               "{}, [{}], [\"unsupported\", [], {}, \"\", \"\"]]\n"),
      diverges);
}

// Uses the packaged document because the values can be inspected only when the parse succeeds, and
// the minimal row does not get through the cross-checks.
TEST(DecodeDocument, ValuesReadBackAsWritten) {
  // Decode through a copy of the packaged document whose claude row gains the
  // alternative spellings, and read the values back.
  std::string text(hc::packaged_text());
  // The new entry goes directly below the table header, since a key belongs to the header above
  // it. It combines the table spelling of a risk, here with an empty array as its value, and a
  // built_in that is written out as false.
  text = replaced(text, "[harness.claude.native_verb_meta]\n",
                  "[harness.claude.native_verb_meta]\n\"/extra\" = { use_when = \"x\", risk = { session-ending = [] }, "
                  "built_in = false }\n");
  // Swaps the form's own table for an array under its parent. The array gives kind and tokens, so
  // pre_exec has to come back empty.
  text =
      replaced(text, "[harness.claude.resume_strategy.forms.headless_create]\nkind = \"flag\"\ntokens = [\"claude\"]\n",
               "[harness.claude.resume_strategy.forms]\nheadless_create = [\"flag\", [\"claude\"]]\n");
  auto c = hc::HarnessContract::parse(text);
  // Stops the test on a failed parse, as the lines below reach into the contract.
  ASSERT_OK(c);
  const auto& claude = c->harness.at("claude");
  EXPECT_EQ(claude.native_verb_meta.at("/extra").risk, hc::VerbRisk::SessionEnding);
  // Compared with a filled optional, so a false that was written must not come back as unset.
  EXPECT_EQ(claude.native_verb_meta.at("/extra").built_in, std::optional<bool>(false));
  EXPECT_TRUE(claude.resume_strategy.forms.at("headless_create").pre_exec.empty());
  auto json = hc::to_json(claude);
  // The JSON shows the risk as a plain word although the document used the table spelling: the
  // spelling is not kept. The dump also fixes the key order use_when, risk, built_in.
  EXPECT_EQ(jiv::json_text::python_dumps(json["native_verb_meta"]["/extra"]),
            R"({"use_when": "x", "risk": "session-ending", "built_in": false})");
  Strings verbs;
  for (const auto& [k, v] : json["native_verb_meta"].items()) verbs.push_back(k);
  // "/extra" was put at the top of its table, yet the keys must come out sorted, so the order in
  // the document has no influence on the output.
  EXPECT_TRUE(std::is_sorted(verbs.begin(), verbs.end()));
  Strings lanes;
  for (const auto& [k, v] : json["state_root_grant"].items()) lanes.push_back(k);
  EXPECT_EQ(lanes, (Strings{"headless", "pane", "thread"}));
  EXPECT_EQ(json["beat"], "loop");
  EXPECT_EQ(json["send_keys_enter_delay_ms"], 800);
}

// Each case breaks one rule in an otherwise valid document and expects that rule's message. Where
// two things are broken, the expected message shows which check runs first.
TEST(ParseContract, CrossChecksInOrder) {
  const std::string packaged(hc::packaged_text());
  const std::string probes_start = "[probe.\"features.acp\"]";
  auto cut = packaged.find(probes_start);
  ASSERT_NE(cut, std::string::npos);
  // Everything before the first probe header. This depends on the packaged text having its harness
  // rows ahead of that header, and the find is asserted because npos would make the copy the full
  // document.
  const std::string rows_only = packaged.substr(0, cut);
  const std::string P = "harness capability contract: ";

  // The rows still declare features, but their probes have been cut away, so the first feature
  // without a probe is refused.
  EXPECT_EQ(error_of(rows_only),
            P + "harness \"agy\" uses feature \"spawn\" with no [probe.features.spawn] declaration");
  std::string renamed = packaged;
  // Renames the row and all its subtables. If only the main header changed, the remaining
  // [harness.claude.…] tables would form an incomplete row and fail while being read, before the
  // set is compared. The text replaced is 15 characters long and so is the new one, and the
  // capital C keeps it from matching again.
  for (size_t at = 0; (at = renamed.find("[harness.claude", at)) != std::string::npos; ++at)
    renamed.replace(at, 15, "[harness.Claude");
  EXPECT_EQ(error_of(renamed), P + "harness set diverges from provider::KNOWN_PROVIDERS");
  // The added harness uses the minimal row so that it can be read in full; only then is the set
  // compared.
  EXPECT_EQ(error_of(packaged + "[harness.extra]\n" + kMinimalRow),
            P + "harness set diverges from provider::KNOWN_PROVIDERS");
  // Nothing follows the dot, so the feature name is empty, and that is refused like any unknown
  // name.
  EXPECT_EQ(error_of(packaged + "[probe.\"features.\"]\nkind = \"unprobeable\"\nreason = \"r\"\n"),
            P + "probe \"features.\": \"\" is not one of the feature keys");
  EXPECT_EQ(error_of(packaged + "[probe.\"features.bogus\"]\nkind = \"unprobeable\"\nreason = \"r\"\n"),
            P + "probe \"features.bogus\": \"bogus\" is not one of the feature keys");
  // "featur" does not begin with "features.", so the feature-name rule does not apply and the
  // document loads. Its kind comes with a reason, unlike the [probe.extra] case below, which lacks
  // the authority its kind needs.
  EXPECT_EQ(error_of(packaged + "[probe.featur]\nkind = \"unprobeable\"\nreason = \"r\"\n"), "<parsed>");
  // Journey names are compared with case, so the capital C makes this an unknown key.
  EXPECT_EQ(error_of(packaged + "[journeys.Cleanup]\nkind = \"unprobeable\"\nreason = \"r\"\n"),
            P + "journey \"Cleanup\": not one of the journey keys");
  EXPECT_EQ(error_of(packaged + "[probe.extra]\nkind = \"declared\"\n"),
            P + "instrument \"extra\": kind \"declared\" needs authority");
  // A broken row is reported before a broken probe.
  EXPECT_EQ(error_of(replaced(packaged + "[probe.extra]\nkind = \"declared\"\n",
                              "loop_participation = \"native\"\nloop_extension = \"\"\ncommand_surface = "
                              "\"slash\"\nslash_prefix = \"\"\n# Measured",
                              "loop_participation = \"native\"\nloop_extension = \"x.js\"\ncommand_surface = "
                              "\"slash\"\nslash_prefix = \"\"\n# Measured")),
            P + "harness \"claude\" field \"loop_extension\": only an extension harness may name a loop artifact");
  // The probe authority is run later as argv: shell text in it refuses the load.
  EXPECT_EQ(error_of(replaced(packaged, "authority = \"{bin} --help\"", "authority = \"{bin} --help; rm -rf ~\"")),
            P + "instrument \"model_switch_strategy\": authority \"{bin} --help; rm -rf ~\" must be {bin} "
                "followed by plain words (letters, digits and - _ . , : = + / @ %); it is run as argv with no shell");
  // Documents may leave journeys out.
  std::string no_cleanup = packaged.substr(0, packaged.find("[journeys.cleanup]"));
  // The cut removes that header and everything behind it, and what is left still loads.
  EXPECT_EQ(error_of(no_cleanup), "<parsed>");
  // Rows without features tables pass without any probe.
  std::string plain = rows_only;
  // The packaged contract supplies the harness names, so the loop below needs no list of its own
  // that could fall behind the document.
  const auto contract = hc::HarnessContract::packaged();
  ASSERT_TRUE(contract);
  // Takes the features tables out of the text one by one. The feature names are listed by hand, so
  // a new one in the packaged rows has to be added here, or the document would still ask for its
  // probe.
  for (const char* feature : {"review", "spawn", "attach", "subagent_dispatch"})
    for (const auto& [name, r] : contract->harness) {
      std::string header = "[harness." + name + ".features." + feature + "]\n";
      auto at = plain.find(header);
      // A harness need not declare each feature, so a header that is not there is passed over.
      if (at == std::string::npos) continue;
      auto next = plain.find("\n[", at + header.size());
      auto end = plain.find("\n\n", at);
      // The table ends at the next header or at a blank line, whichever is nearer; if one of them
      // is not found, npos is the larger number and the other wins. The + 1 takes the newline as
      // well: with the header at 100 and the end at 160, 61 characters go.
      plain.erase(at, std::min(next, end) + 1 - at);
    }
  EXPECT_EQ(error_of(plain), "<parsed>");
}

// Pins the three ways an error is shown: message() adds the contract prefix, debug() wraps the
// escaped text in the type name, and `text` is the bare reason.
TEST(ContractError, DisplayAndDebug) {
  hc::ContractError e{"unknown harness \"x\" in capability contract"};
  EXPECT_EQ(e.message(), "harness capability contract: unknown harness \"x\" in capability contract");
  EXPECT_EQ(e.debug(), "ContractError(\"unknown harness \\\"x\\\" in capability contract\")");
  // The harness and field names are quoted and escaped, while the detail is appended as it is, so
  // its newline stays a real one.
  EXPECT_EQ(hc::field_error("a\"b", "f\\g", "d\n").text, "harness \"a\\\"b\" field \"f\\\\g\": d\n");
  EXPECT_EQ(hc::quoted("t\tr\rn\n0") + hc::quoted(std::string("\0", 1)) + hc::quoted("\x7f"),
            "\"t\\tr\\rn\\n0\"\"\\0\"\"\\u{7f}\"");
}
