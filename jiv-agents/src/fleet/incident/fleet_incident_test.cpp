/*
 * Checks the breaker record from both sides: text or a file read into a Clear, Stopped or
 * Unavailable verdict, and transitions written back to disk. Tables of cases feed each text
 * through the reader, or lay it down as the file before a write, then compare the verdict, the
 * error text or the bytes left behind. The shared helpers build a record at generation 4 and
 * flatten a verdict to a string, so a transition over such a record is expected at 5. The writer
 * tests that touch a file name their path under the test tree, while the scoped verdict test uses
 * the agents home from the environment.
 */
#include "fleet/incident/fleet_incident.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"

namespace fi = jiv::fleet_incident;
namespace t = jiv::testing;
namespace fs = std::filesystem;

namespace {

// A record with every required key; `extra` is spliced in before the closing brace.
std::string record(const std::string& state, const std::string& extra = "", int version = 1) {
  // The generation is fixed at 4, and other tests count on it: a successful write gives 5, and a
  // mail release must name 4. `extra` has to bring its own leading comma, as in
  // `,"holds":["merges"]`.
  return R"({"version":)" + std::to_string(version) + R"(,"state":")" + state +
         R"(","generation":4,"changed_at":"2026-01-01T00:00:00Z","changed_by":"ops","reason":"r")" + extra + "}";
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Flattens a verdict so that one string comparison covers both its kind and its error. The
// unavailable form carries the error after a fixed prefix, which lets callers match only the start
// of it.
std::string kind_of(const fi::Verdict& v) {
  if (std::holds_alternative<fi::Clear>(v)) return "clear";
  if (std::holds_alternative<fi::Stopped>(v)) return "stopped";
  return "unavailable: " + std::get<fi::Unavailable>(v).error;
}

// Works only for Clear and Stopped: an Unavailable verdict has no record, and std::get would
// throw. The reference points into `v`, so a caller passing a temporary must copy the record
// within the same statement.
const fi::IncidentRecord& record_of(const fi::Verdict& v) {
  if (auto* c = std::get_if<fi::Clear>(&v)) return c->record;
  return std::get<fi::Stopped>(v).record;
}

using Scopes = std::vector<std::string>;

}  // namespace

TEST(FleetIncidentReader, ReadsRecordsIntoVerdicts) {
  // The clock is passed in, so the expiry cases can sit exactly on the boundary. An expiry equal
  // to kNow already reads clear, and one second later still reads stopped. The offset case,
  // 01:00:01+01:00, is 00:00:01Z, so it must also read stopped.
  constexpr std::uint64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z
  struct Case {
    const char* what;
    std::string text;
    std::string kind;  // "clear", "stopped", or the start of the unavailable text
    // Both lists are compared in order as well as content. Without named holds a stop holds
    // spawns, tests and loops and admits merges; a clear record admits all four, whatever its
    // holds say.
    Scopes held, admitted;
  } cases[] = {
      {"an empty file", "", "unavailable: unparseable: ", {}, {}},
      {"a missing required key", R"({"version":1,"state":"clear","generation":1})",
       "unavailable: unparseable: missing field `changed_at`", {}, {}},
      {"empty holds", record("stopped"), "stopped", {"spawns", "tests", "loops"}, {"merges"}},
      {"only merges held", record("stopped", R"(,"holds":["merges"])"), "stopped", {"merges"},
       {"spawns", "tests", "loops"}},
      // An expired stop reads clear, yet its record still says what it held.
      {"expiry at the current instant", record("stopped", R"(,"expires_at":"2026-01-01T00:00:00Z")"), "clear",
       {"spawns", "tests", "loops"}, {"merges"}},
      {"one second before the expiry", record("stopped", R"(,"expires_at":"2026-01-01T00:00:01Z")"), "stopped",
       {"spawns", "tests", "loops"}, {"merges"}},
      {"an expiry with an offset", record("stopped", R"(,"expires_at":"2026-01-01T01:00:01+01:00")"), "stopped",
       {"spawns", "tests", "loops"}, {"merges"}},
      {"a bad expiry on a clear record", record("clear", R"(,"expires_at":"tomorrow \"noon\"")"),
       R"(unavailable: invalid expires_at "tomorrow \"noon\"": )", {}, {}},
      {"a numeric expiry", record("stopped", R"(,"expires_at":1)"), "unavailable: unparseable: ", {}, {}},
      {"version 2", record("clear", "", 2), "unavailable: unsupported version 2 (this reader speaks 1)", {}, {}},
      {"state paused", record("paused"), R"(unavailable: unknown state "paused")", {}, {}},
      // `holds` has no other spelling: a record naming only `scopes` holds the defaults.
      {"only scopes", record("stopped", R"(,"scopes":["merges"])"), "stopped", {"spawns", "tests", "loops"},
       {"merges"}},
      {"a clear record", record("clear", R"(,"holds":["tests"])"), "clear", {}, {"spawns", "tests", "merges", "loops"}},
  };
  for (const auto& c : cases) {
    auto v = fi::verdict_of_text(c.text, kNow);
    const std::string k = kind_of(v);
    // rfind with position 0 looks only at the start of the string, so this is a prefix test. Cases
    // can then give just the stable part of a parse error and leave its tail open.
    EXPECT_EQ(k.rfind(c.kind, 0), 0u) << c.what << ": " << k;
    if (std::holds_alternative<fi::Unavailable>(v)) continue;
    auto [held, admitted] = fi::reach(record_of(v));
    EXPECT_EQ(held, c.held) << c.what;
    EXPECT_EQ(admitted, c.admitted) << c.what;
    // The record's own answer must agree with the admitted half of reach, so the two ways of
    // asking cannot drift apart.
    EXPECT_EQ(record_of(v).admits_scopes(), c.admitted) << c.what;
  }
}

TEST(FleetIncidentReader, TheAgentsHomeBreakerAndItsScopedVerdict) {
  // verdict() and verdict_for() take no path, so the test has to write where they look: the agents
  // home named by the environment. The first check needs that file to be absent.
  const fs::path p = jiv::paths::AgentsHome::from_env().path() / "fleet-stop.json";
  auto none = fi::verdict();
  // A missing breaker file is a clear breaker, marked by generation 0 and the source "default". An
  // empty file is something else: it fails to parse and is unavailable for each scope asked below.
  ASSERT_EQ(kind_of(none), "clear");
  EXPECT_EQ(record_of(none).generation, 0u);
  EXPECT_EQ(record_of(none).source, "default");
  t::write_file(p, "");
  EXPECT_EQ(kind_of(fi::verdict()).rfind("unavailable: unparseable: ", 0), 0u) << "an empty file is not clear";
  EXPECT_EQ(kind_of(fi::verdict_for("merges")).rfind("unavailable: ", 0), 0u) << "unavailable for every scope";
  t::write_file(p, record("stopped"));
  // The stop names no holds, so the defaults apply and merges stay open: the same file gives clear
  // for one scope and stopped for another.
  EXPECT_EQ(kind_of(fi::verdict_for("merges")), "clear");
  EXPECT_EQ(kind_of(fi::verdict_for("tests")), "stopped");
  t::write_file(p, record("stopped", R"(,"holds":["merges"])"));
  for (const char* s : {"spawns", "tests", "loops"}) EXPECT_EQ(kind_of(fi::verdict_for(s)), "clear") << s;
  EXPECT_EQ(kind_of(fi::verdict_for("merges")), "stopped");
}

// Units are s, m, h and d in either case, and the result is in milliseconds: 90s is 90 * 1000 =
// 90000. Blanks may surround the number and the unit but not split the digits. The two huge values
// fail differently: twenty nines do not fit in 64 bits, so the number itself is invalid, while
// 9999999999999999 fits and only overflows when multiplied by the 86400000 ms of a day.
TEST(FleetIncidentReader, ParsesTimeToLive) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> ms;
    const char* error;
  } cases[] = {
      {"90s", 90000, ""},
      {"2H", 7200000, ""},
      {" 10 m ", 600000, ""},
      {"1d", 86400000, ""},
      {"0m", std::nullopt, R"(TTL must be > 0: "0m")"},
      {"1.5h", std::nullopt, R"(invalid --ttl: "1.5h")"},
      {"-5m", std::nullopt, R"(invalid --ttl: "-5m")"},
      {"+5m", std::nullopt, R"(invalid --ttl: "+5m")"},
      {"5", std::nullopt, R"(invalid --ttl: "5")"},
      {"5w", std::nullopt, R"(invalid --ttl: "5w")"},
      {"1 0m", std::nullopt, R"(invalid --ttl: "1 0m")"},
      {"", std::nullopt, R"(invalid --ttl: "")"},
      {"99999999999999999999d", std::nullopt, R"(invalid --ttl: "99999999999999999999d")"},
      {"9999999999999999d", std::nullopt, R"(TTL is too large: "9999999999999999d")"},
  };
  for (const auto& c : cases) {
    auto r = fi::parse_ttl(c.text);
    // An empty `ms` marks a case that must fail, and only then is `error` compared, in full.
    if (c.ms) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.ms) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // 3600500 ms is an hour and half a second, while the text holds whole seconds: 20 characters, as
  // in 2026-01-01T00:00:00Z. The half second must not push the result past an hour.
  auto at = fi::expires_after(3600500);
  ASSERT_TRUE(at);
  ASSERT_EQ(at->size(), 20u) << *at;
  EXPECT_EQ(at->back(), 'Z');
  auto parsed = jiv::time_text::parse_rfc3339(*at);
  ASSERT_TRUE(parsed);
  const auto secs = jiv::time_text::unix_secs_or_zero(*parsed), now = jiv::time_text::now_epoch_secs();
  // `now` is read after the expiry was computed, so the clock may have ticked once in between; the
  // lower bound of 3599 allows for that second.
  EXPECT_GE(secs, now + 3599);
  EXPECT_LE(secs, now + 3600);
  // A sum that cannot be represented is an error. If it wrapped round, a huge TTL could become an
  // expiry in the past.
  auto far = fi::expires_after(UINT64_MAX);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), "TTL is too large");
}

namespace {

// Arms a stop on all four scopes under the fixed author "cutover", so the tests vary only the
// path, the reason and the metadata. It goes through the real writer and can be refused like any
// other transition.
jiv::Result<fi::IncidentRecord, std::string> stop(const fs::path& p, const std::string& reason,
                                                  const fi::RecordMetadata& meta = {}) {
  return fi::write_transition_with_metadata(p, "stopped", reason, std::string("cutover"),
                                            {"spawns", "tests", "merges", "loops"}, meta);
}

// Sets the origin alone, the field the writer's replacement rules are tested on; the rest of the
// metadata keeps its defaults.
fi::RecordMetadata with_origin(const char* origin) {
  fi::RecordMetadata m;
  m.origin = origin;
  return m;
}

}  // namespace

TEST(FleetIncidentWriter, EachTransitionBumpsTheGenerationAndTheReaderSeesTheHolds) {
  const auto p = t::tree() / "agents" / "fleet-stop.json";
  // No record exists yet, so this write starts at generation 1. The blanks around the reason are
  // there to show that it is trimmed before it is stored.
  auto first = stop(p, "  drill  ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(first->reason, "drill");
  EXPECT_EQ(first->changed_by, "cutover");
  auto again = stop(p, "drill two");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->generation, 2u);
  // From here the checks use what was read back from disk, not the value the writer returned.
  auto v = fi::read_at(p);
  ASSERT_TRUE(std::holds_alternative<fi::Stopped>(v));
  const auto& r = std::get<fi::Stopped>(v).record;
  EXPECT_EQ(r.generation, 2u);
  EXPECT_TRUE(r.holds_scope("merges"));
  EXPECT_EQ(r.held_scopes(), (Scopes{"spawns", "tests", "merges", "loops"}));
  EXPECT_EQ(fi::IncidentRecord{}.held_scopes(), (Scopes{"spawns", "tests", "loops"}))
      << "a record naming no scopes holds the defaults";
  EXPECT_EQ(r.reason, "drill two");
  EXPECT_EQ(r.source, "file");
  const std::string text = read(p);
  // The whole file is compared, so key order, the two-space indent and the absence of a final
  // newline are all part of the format. Optional keys that were not set, such as target and
  // expires_at, do not appear. changed_at varies from run to run and is taken from the record.
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"state\": \"stopped\",\n  \"generation\": 2,\n  \"changed_at\": \"" +
                      r.changed_at +
                      "\",\n  \"changed_by\": \"cutover\",\n  \"reason\": \"drill two\",\n  \"holds\": [\n    "
                      "\"spawns\",\n    \"tests\",\n    \"merges\",\n    \"loops\"\n  ],\n  \"source\": \"file\"\n}");
  EXPECT_EQ(r.changed_at.size(), 20u) << "whole seconds and a Z: " << r.changed_at;
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the record is written through a file created 0600";
  ASSERT_EQ(::stat((t::tree() / "agents" / "fleet-stop.json.lock").c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. The lock file's
  // mode depends on it: with a mask of 022, 0666 becomes 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~static_cast<unsigned>(mask)) << "the lock file is created 0666";
  // Each name is tested for the temporary prefix at its start; npos means it does not begin that
  // way. A leftover would show that the writer did not rename or remove its temporary file.
  for (const auto& e : fs::directory_iterator(p.parent_path()))
    EXPECT_EQ(e.path().filename().string().rfind(".fleet-stop.tmp-", 0), std::string::npos) << "no temporary left";
  // Clearing is a transition too: the generation goes on from 2 to 3 and is not reset. With an
  // empty scope list the `holds` key is left out of the file altogether.
  auto clear = fi::write_transition_with_metadata(p, "clear", std::string("done"), std::nullopt, {}, {});
  ASSERT_TRUE(clear) << clear.error();
  EXPECT_EQ(clear->generation, 3u);
  EXPECT_TRUE(std::holds_alternative<fi::Clear>(fi::read_at(p)));
  EXPECT_EQ(read(p).find("\"holds\""), std::string::npos);
}

// Together with OriginsReplaceOnlyWhatTheyMay this marks out who may replace which record. A
// machine watch yields to a live stop; a pause-all yields to a stop that is not its own, even an
// expired one. An unreadable record or one of another version blocks a write, since its generation
// cannot be carried on.
TEST(FleetIncidentWriter, RefusalsLeaveTheRecordAsItWas) {
  const auto p = t::tree() / "agents" / "fleet-stop.json";
  struct Case {
    const char* what;
    std::string before;  // "" for no file
    std::string reason;
    fi::RecordMetadata meta;
    std::string error_start;
  } cases[] = {
      {"a blank reason", "", "   ", {}, "a nonblank --reason is required"},
      {"an unreadable record", "{broken", "r", {}, "existing " + p.string() + " is unreadable (unparseable: "},
      {"a record of another version", record("clear", "", 2), "r", {},
       "existing " + p.string() + " is unreadable (unsupported version 2"},
      {"a machine-watch stop over a live stop", record("stopped"), "r", with_origin("machine_watch"),
       "a stop is already armed"},
      {"a loop pause over an operator's named stop", record("stopped", R"(,"origin":"op")"), "r",
       with_origin("pause-all"), "fleet incident owns the breaker; use jiv agents incident clear first"},
      {"a loop pause over an operator's expired stop", record("stopped", R"(,"expires_at":"2020-01-01T00:00:00Z")"),
       "r", with_origin("pause-all"), "fleet incident owns the breaker; use jiv agents incident clear first"},
      {"a loop pause over an unreadable record", "{broken", "r", with_origin("pause-all"),
       "existing breaker is unreadable: unparseable: "},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, so a record left by the previous one cannot cause the
    // refusal.
    fs::remove(p);
    if (!c.before.empty()) t::write_file(p, c.before);
    auto r = stop(p, c.reason, c.meta);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.what << ": " << r.error();
    // A missing file counts as empty text here, which is how the case with no prior record
    // compares equal.
    EXPECT_EQ(fs::exists(p) ? read(p) : std::string(), c.before) << c.what;
  }
  fs::remove(p);
  // The count lives only in the file, so once that is removed numbering begins again at 1.
  auto fresh = stop(p, "after the unreadable one went");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->generation, 1u);
}

// The permitted counterparts of the refusals above: an expired stop gives way to the machine
// watch, and a pause-all may replace its own stop or a clear record, whoever wrote that.
TEST(FleetIncidentWriter, OriginsReplaceOnlyWhatTheyMay) {
  const auto p = t::tree() / "agents" / "fleet-stop.json";
  const struct {
    const char* what;
    std::string before;
    const char* origin;
  } cases[] = {
      {"the machine watch over an expired stop", record("stopped", R"(,"expires_at":"2020-01-01T00:00:00Z")"),
       "machine_watch"},
      {"a loop pause over a loop pause", record("stopped", R"(,"origin":"pause-all")"), "pause-all"},
      {"a loop pause over a clear record", record("clear", R"(,"origin":"op")"), "pause-all"},
  };
  for (const auto& c : cases) {
    t::write_file(p, c.before);
    auto r = stop(p, "r", with_origin(c.origin));
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    // The record laid down for each case is at 4, so each accepted write gives exactly 5, and the
    // new origin takes the place of the old one.
    EXPECT_EQ(r->generation, 5u) << c.what;
    EXPECT_EQ(r->origin, c.origin) << c.what;
  }
}

TEST(FleetIncidentWriter, MailReleaseOnlyOnTheClearedPauseItWasArmedFor) {
  const auto p = t::tree() / "agents" / "fleet-stop.json";
  // A release needs five things at once: state clear, origin pause-all, mail armed, and the
  // generation and session it was armed for. The first case meets them all and each later one
  // breaks exactly one.
  const std::string armed = R"(,"origin":"pause-all","mail":"armed","mail_session_id":"s1")";
  const struct {
    const char* what;
    std::string before;
    std::uint64_t generation;
    const char* session;
    bool released;
  } cases[] = {
      {"the matching record", record("clear", armed), 4, "s1", true},
      {"another generation", record("clear", armed), 5, "s1", false},
      {"another session", record("clear", armed), 4, "s2", false},
      {"still stopped", record("stopped", armed), 4, "s1", false},
      {"an operator's record", record("clear", R"(,"origin":"op","mail":"armed","mail_session_id":"s1")"), 4, "s1",
       false},
      {"mail already lifted", record("clear", R"(,"origin":"pause-all","mail":"lifted","mail_session_id":"s1")"), 4,
       "s1", false},
  };
  for (const auto& c : cases) {
    t::write_file(p, c.before);
    auto r = fi::mark_pause_mail_released(p, c.generation, c.session);
    EXPECT_EQ(r.has_value(), c.released) << c.what;
    // All mismatches share one error and leave the file byte for byte as it was.
    if (!c.released) {
      EXPECT_EQ(r.error(), "pause-all breaker changed before recording mail release") << c.what;
      EXPECT_EQ(read(p), c.before) << c.what;
      continue;
    }
    // Only `mail` changes, from armed to lifted. Unlike a transition, the release keeps the
    // generation, time and author, so the record still shows who cleared the pause and when.
    const auto after = record_of(fi::read_at(p));
    EXPECT_EQ(after.mail, "lifted");
    EXPECT_EQ(after.generation, 4u);
    EXPECT_EQ(after.changed_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(after.changed_by, "ops");
    EXPECT_EQ(after.mail_session_id, "s1");
  }
  // Text that does not parse is reported with the parse error, not as a record that changed.
  t::write_file(p, "{");
  auto broken = fi::mark_pause_mail_released(p, 4, "s1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("breaker became unreadable: unparseable: ", 0), 0u) << broken.error();
}

TEST(FleetIncidentWriter, TheAuthorFallsBackThroughTheSessionMailAndUser) {
  // A blank value counts as absent at each step: the blank session id is passed over in favour of
  // the mail name, and so is a blank explicit name. An explicit name wins once trimmed.
  t::EnvScope s("JIV_SESSION_ID", " ");
  t::EnvScope m("JIV_MAIL", "mail-name");
  EXPECT_EQ(fi::attributed_caller(std::string("  me ")), "me");
  EXPECT_EQ(fi::attributed_caller(std::string(" ")), "mail-name");
  EXPECT_EQ(fi::attributed_caller(std::nullopt), "mail-name");
}

TEST(FleetIncidentReader, TheRecordReaderTakesEachFieldOnceWithItsType) {
  // changed_at is just "t": the record reader checks that fields are present and typed, and leaves
  // the meaning of times, states and versions to the verdict.
  const std::string base =
      R"("version":1,"state":"stopped","generation":4,"changed_at":"t","changed_by":"ops","reason":"r")";
  // Columns count from 1 and name the last character read. In {"generation":-1} the value ends at
  // column 16. Missing fields are reported in declaration order, so state comes before reason.
  // Only known keys may not repeat. The array form takes 6 to 13 elements, in that same order.
  struct Case {
    const char* what;
    std::string text;
    std::string want;  // the reader's error, or "" when it reads
  } cases[] = {
      {"every required key", "{" + base + "}", ""},
      {"white space around it", " \n{" + base + "}\t", ""},
      {"a newer writer's keys", "{" + base + R"(,"x":{"version":"no","x":1},"x":[null])" + "}", ""},
      {"an unknown key given twice", "{" + base + R"(,"y":1,"y":"two")" + "}", ""},
      {"state and reason missing", R"({"version":1,"generation":4,"changed_at":"t","changed_by":"ops"})",
       "missing field `state` at line 1 column 64"},
      {"a string generation", R"({"generation":"4"})", "invalid type: string \"4\", expected u64 at line 1 column 17"},
      {"a negative generation", R"({"generation":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {"a version past 32 bits", R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"a float version", R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {"holds null", "{" + base + R"(,"holds":null})", "invalid type: null, expected a sequence at line 1 column 107"},
      {"a held scope that is no text", "{" + base + R"(,"holds":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 106"},
      {"a numeric target", "{" + base + R"(,"target":7})", "invalid type: integer `7`, expected a string at line 1 column 105"},
      {"a key given twice", "{" + base + R"(,"reason":"again"})", "duplicate field `reason` at line 1 column 103"},
      {"the array form", R"([1,"clear",2,"t","ops","r",["tests"],null,"session:a"])", ""},
      {"a short array", R"([1,"clear",2,"t","ops"])",
       "invalid length 5, expected struct IncidentRecord with 13 elements at line 1 column 23"},
      {"a long array", R"([1,"clear",2,"t","ops","r",[],null,null,null,null,null,null,null])",
       "invalid length 14, expected fewer elements in array at line 1 column 65"},
      {"an array with a bad element", R"([1,"clear","2","t","ops","r"])",
       "invalid type: string \"2\", expected u64 at line 1 column 14"},
      {"a number", "5", "invalid type: integer `5`, expected struct IncidentRecord at line 1 column 1"},
      {"a text", R"("stopped")", "invalid type: string \"stopped\", expected struct IncidentRecord at line 1 column 9"},
      {"trailing text", "{" + base + "} x", "trailing characters at line 1 column 97"},
  };
  for (const auto& c : cases) {
    const auto r = fi::parse_record_text(c.text);
    // Success is folded to an empty string, so one comparison covers the cases that read and those
    // that fail.
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.what;
  }
}

TEST(FleetIncidentReader, DefaultsAndWhatARewriteKeeps) {
  // Left without its closing brace, so each parse below can add keys before closing the object.
  const std::string base =
      R"({"version":1,"state":"stopped","generation":4,"changed_at":"t","changed_by":"ops","reason":"r")";
  const auto plain = fi::parse_record_text(base + "}");
  ASSERT_TRUE(plain) << plain.error();
  // Parsing does not fill in the defaults; held_scopes() supplies them when asked, so the record
  // still shows that no scope was named.
  EXPECT_TRUE(plain->scopes.empty()) << "no holds lists nothing";
  EXPECT_EQ(plain->held_scopes(), Scopes({"spawns", "tests", "loops"})) << "and the defaults then apply";
  EXPECT_EQ(plain->source, std::nullopt);
  const auto null_expiry = fi::parse_record_text(base + R"(,"expires_at":null,"mail":null})");
  ASSERT_TRUE(null_expiry) << null_expiry.error();
  EXPECT_EQ(fi::record_text(*null_expiry), fi::record_text(*plain)) << "a null reads as the key's absence";
  const auto extra = fi::parse_record_text(base + R"(,"holds":["merges"],"newer":{"a":1},"target":"session:s"})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->scopes, Scopes({"merges"}));
  EXPECT_EQ(extra->target, "session:s");
  EXPECT_EQ(fi::record_text(*extra).find("newer"), std::string::npos) << "an unknown key is lost on rewrite";
  // Elements go by position: the seventh is the holds, the eighth the source and the ninth the
  // target. The array stops there, so the optional fields after it stay unset.
  const auto arr = fi::parse_record_text(R"([1,"clear",2,"t","ops","r",["tests"],"file","session:a"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->state, "clear");
  EXPECT_EQ(arr->generation, 2u);
  EXPECT_EQ(arr->scopes, Scopes({"tests"}));
  EXPECT_EQ(arr->source, "file");
  EXPECT_EQ(arr->target, "session:a");
  EXPECT_EQ(arr->expires_text, std::nullopt);
  // The breaker then holds: a record that does not read is never a clear one.
  EXPECT_EQ(kind_of(fi::verdict_of_text(base + R"(,"reason":"x"})", 0)),
            "unavailable: unparseable: duplicate field `reason` at line 1 column 103");
}
