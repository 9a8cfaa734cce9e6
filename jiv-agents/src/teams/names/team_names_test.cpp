/*
 * Checks the name history, the gathering of used names, the canonical scope and the matching of a
 * team row against files written into a test tree. Each store path comes from store(), and the
 * history, registry and mail bus are found relative to it, so a test sets up its state by writing
 * those files or through the library's own append and update calls. Several tests rely on a tree
 * that starts without a history: one reads it as missing first, another expects its own entry at
 * index 0. Expected sets are often compared whole, so a name that should have been left out fails
 * the test too.
 */
#include "teams/names/team_names.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "registry/state/update.h"
#include "teams/names/name_decode.h"
#include "teams/names/team_identity.h"
#include "teams/names/team_store.h"

namespace jiv::team_names {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// The place matters as well as the file: the registry is looked for in the same directory, and the
// mail bus at bus/messages.jsonl one level above it, under home/.jiv.
fs::path store() { return t::tree() / "home/.jiv/agents/team_names.json"; }

// Parts are trimmed, blanks dropped, repeats merged and the rest sorted by byte value with case
// kept. That is why "B,a" stays as it is: 'B' (66) sorts before 'a' (97).
TEST(Territory, CanonicalScope) {
  struct Case {
    std::string in, want;
  } cases[] = {{"b, a", "a,b"}, {"a,,b,", "a,b"}, {" b ,a,b", "a,b"}, {"", ""}, {" , ", ""}, {"B,a", "B,a"}};
  for (const auto& c : cases) EXPECT_EQ(territory::canonical_scope(c.in), c.want) << c.in;
}

// "mcKay" shows that the tail is left alone rather than lowered, and the empty name that there
// need not be a first letter.
TEST(TeamNames, DisplayUpperCasesTheFirstLetterOnly) {
  EXPECT_EQ(display("aida"), "Aida");
  EXPECT_EQ(display("mcKay"), "McKay");
  EXPECT_EQ(display(""), "");
}

// The malformed case pins only the start of the message, since rfind(prefix, 0) gives 0 just when
// the text begins with it; the parser's detail after the bracket may change freely.
TEST(TeamNames, HistoryReadRefusesMalformedOrForeignVersions) {
  EXPECT_TRUE(history_read(store()).has_value()) << "a missing history reads as empty";
  const fs::path h = history_path(store());
  t::write_file(h, "{nope");
  auto r = history_read(store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("name history malformed at " + h.string() + " (", 0), 0u) << r.error();
  t::write_file(h, R"({"version":2,"names":[]})");
  r = history_read(store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "name history at " + h.string() + " has version 2, this jiv understands 1");
  // Valid JSON of the right version is still refused when an entry lacks its other fields.
  t::write_file(h, R"({"version":1,"names":[{"name":"x"}]})");
  EXPECT_FALSE(history_read(store()));
}

// Decodes the file's bytes directly instead of going through history_read, so the answer shows
// what is on disk. EXPECT is used because ASSERT needs a function returning void.
std::vector<std::string> names_on_disk() {
  auto h = name_decode::history(t::read_file(history_path(store())));
  EXPECT_TRUE(h) << h.error();
  std::vector<std::string> out;
  if (h)
    for (const auto& e : h->names) out.push_back(e.name + "@" + e.scope);
  return out;
}

// Appends after appends add to the text already written; whatever the history
// held before, each append leaves exactly what encoding every entry anew writes.
TEST(TeamNames, HistoryAppendsWriteWhatAFullEncodingWrites) {
  const fs::path h = history_path(store());
  // The last start has its keys in another order and an extra field that NameHistoryEntry cannot
  // hold, so appending to it has to rewrite the old text, not merely extend it.
  const std::optional<std::string> starts[] = {
      std::nullopt,
      R"({"version":1,"names":[]})",
      R"({"names":[{"name":"zed","scope":"p0","session":null,"kind":"drawn","ts":"t","other":1}],"version":1})",
  };
  // These values exercise escaping (quote, backslash, newline, a non-ASCII letter) and keep an
  // absent session apart from an empty one.
  const NameHistoryEntry added[] = {
      {"ada", "p1,p2", std::string("s-1"), "bound", "2026-01-01T00:00:00Z"},
      {"bo", "p3", std::nullopt, "drawn", "2026-01-01T00:00:01Z"},
      {"o'hara", "q \"x\"", std::string("s\\2\n"), "bound", "t\u00e9"},
      {"cy", "p4", std::string(""), "weird", ""},
  };
  for (const auto& start : starts) {
    fs::remove(h);
    if (start) t::write_file(h, *start);
    auto want = name_decode::history(start.value_or(R"({"version":1,"names":[]})"));
    ASSERT_TRUE(want) << want.error();
    for (const auto& e : added) {
      ASSERT_TRUE(history_append(store(), e)) << e.name;
      // The expected history grows along with the file, so each of the four appends is compared in
      // turn and not just the final text.
      want->names.push_back(e);
      EXPECT_EQ(t::read_file(h), encode_history(*want)) << start.value_or("(none)") << " + " << e.name;
      auto read = history_read(store());
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(encode_history(*read), encode_history(*want));
    }
  }
}

// A history another writer replaced, even with text of the same length, is
// read and appended to as it now is, never as this process last saw it.
TEST(TeamNames, HistoryRewrittenElsewhereIsReadAgain) {
  const fs::path h = history_path(store());
  ASSERT_TRUE(history_append(store(), {"ada", "p1", std::nullopt, "bound", "t"}));
  ASSERT_TRUE(history_read(store()));
  std::string other = t::read_file(h);
  // Both quoted names are five characters, so the file's size does not change and cannot be what
  // reveals the new content.
  other.replace(other.find("\"ada\""), 5, "\"eve\"");
  t::write_file(h, other);
  auto read = history_read(store());
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->names.size(), 1u);
  EXPECT_EQ(read->names[0].name, "eve");

  t::write_file(h, other);  // and again after this process read it
  ASSERT_TRUE(history_append(store(), {"bo", "p2", std::nullopt, "bound", "t"}));
  EXPECT_EQ(names_on_disk(), (std::vector<std::string>{"eve@p1", "bo@p2"}));

  std::string broken = t::read_file(h);
  // Again the length stays the same, but without its last character the text no longer parses.
  // Both reading and appending must then fail.
  broken.back() = ' ';
  t::write_file(h, broken);
  read = history_read(store());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("name history malformed at "), std::string::npos) << read.error();
  EXPECT_FALSE(history_append(store(), {"cy", "p3", std::nullopt, "bound", "t"}));
  EXPECT_EQ(t::read_file(h), broken) << "a malformed history is never rewritten";
}

// Asking for "b, a" searches "a,b". There the newer "alba" is passed over as bound and "alda"
// belongs to scope "c", which leaves "aida".
TEST(TeamNames, PendingDrawIsTheNewestDrawnEntryOfTheCanonicalScope) {
  ASSERT_TRUE(history_append_locked(store(), {"aida", "a,b", std::nullopt, "drawn", "t1"}));
  ASSERT_TRUE(history_append_locked(store(), {"alba", "a,b", std::nullopt, "bound", "t2"}));
  ASSERT_TRUE(history_append_locked(store(), {"alda", "c", std::nullopt, "drawn", "t3"}));
  auto p = pending_draw(store(), "b, a");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "aida");
  // A scope without a draw is a success holding no name, not an error.
  auto none = pending_draw(store(), "d");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  const Json doc = Json::parse(t::read_file(history_path(store())));
  EXPECT_EQ(doc["names"][0], Json::parse(R"({"name":"aida","scope":"a,b","session":null,"kind":"drawn","ts":"t1"})"));
}

// Sources spell names differently: "Brook" and "name:Dawn" must come out as "brook" and "dawn". No
// registry file is written here, and that alone must not fail the call.
TEST(TeamNames, UsedNamesGatherEverySource) {
  t::write_file(store(), R"({"version":1,"teams":{"p":{"name":"Brook","generation":1}}})");
  ASSERT_TRUE(history_append_locked(store(), {"cedar", "p", std::nullopt, "drawn", "t"}));
  claims::AcquireOpts opts;
  opts.ttl_ms = 60'000;
  ASSERT_TRUE(claims::acquire("name:Dawn", "team-names@x", opts).acquired());
  auto used = used_names(store(), store().parent_path() / "registry.json", std::nullopt);
  ASSERT_TRUE(used) << used.error();
  EXPECT_TRUE(used->count("brook"));
  EXPECT_TRUE(used->count("cedar"));
  EXPECT_TRUE(used->count("dawn"));
  // An unreadable source fails the whole gathering, so a caller never draws from a set that
  // silently lacks the team names.
  t::write_file(store(), R"({"version":3})");
  EXPECT_FALSE(used_names(store(), store().parent_path() / "registry.json", std::nullopt));
}

// Blanks around a sender are trimmed and doubled @ signs accepted. Left out are words with digits
// or underscores ("x1y", "@J2", "@O_p"), single letters, runs over 24 letters, and the whole line
// that is not JSON, so "hal" is absent.
TEST(TeamNames, UsedNamesReadTheMailBusAndRegistryAliases) {
  const fs::path bus = store().parent_path().parent_path() / "bus/messages.jsonl";
  t::write_file(bus,
                "{\"from\":\"  Erin \",\"to\":\"x1y\",\"body\":\"hi @Fay and @@Gus, mail a@b.c, @J2 @ki\"}\r\n"
                "\n"
                "not json @Hal\n"
                "{\"from\":\"Abcdefghijklmnopqrstuvwxy\",\"to\":\"I\",\"b\":\"@Abcdefghijklmnopqrstuvwxyz @O_p\"}\n");
  // An older generation of the bus still holds names that were used.
  t::write_file(fs::path(bus.string() + ".1"), "{\"to\":\"Nia\"}\n");
  // The short id, directory, harness and session are filled in but must not appear in the result;
  // only the name and the alias count.
  state::RegistryEntry row;
  row.name = "Lena";
  row.short_id = "id-lena";
  row.cwd = "/w";
  row.harness = "claude";
  row.harness_session_id = "s-lena";
  row.aliases = {"Mo"};
  auto done = state::update_registry(store().parent_path() / "registry.json",
                                     [&](state::Registry& reg) { reg.agents = {row}; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
  auto used = used_names(store(), store().parent_path() / "registry.json", std::nullopt);
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(*used, (std::set<std::string>{"erin", "fay", "gus", "ki", "lena", "mo", "nia"}));
}

// Runs the test from another working directory, whose project id names the
// default hand-off directory.
class InDirectory {
 public:
  // The old directory is saved in the initializer, before the body changes it. The working
  // directory belongs to the whole process, so later tests would run in the wrong place if it were
  // not restored.
  explicit InDirectory(const fs::path& dir) : was_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(was_); }

 private:
  fs::path was_;
};

TEST(TeamNames, UsedNamesReadTheLetterRunsOfHandoffFileNames) {
  const fs::path proj = t::tree() / "proj";
  t::write_file(proj / ".jiv/config.toml", "[project]\nid = \"alpha\"\n");
  // Clears the variables that could redirect the lookup, leaving the project's config file to
  // decide the directory.
  t::EnvScope env({{"HANDOFFS_DIR", std::nullopt}, {"JIV_CONFIG", std::nullopt}, {"JIV_STATE_DIR", std::nullopt}});
  InDirectory in(proj);
  const fs::path registry = store().parent_path() / "registry.json";
  const fs::path home = t::tree() / "home";
  // Notes of another project and a stray file beside the projects are not read.
  t::write_file(home / ".jiv/handoffs/beta/2026-01-02-Rolf-handoff.md", "");
  t::write_file(home / ".jiv/handoffs/Sven.md", "");
  const fs::path notes = home / ".jiv/handoffs/alpha";
  // "2026-01-05-ada_notes.md" gives ada, notes and md. Single letters are dropped, so "O'Neil"
  // gives only neil. The 25-letter run is dropped whole, not cut to 24; the é ends the run "caf";
  // and the name with the invalid byte \xff adds nothing, so "zed" is absent.
  for (const std::string name : {"2026-01-05-ada_notes.md", "handoff-Bea.md", "x-a-7", "Abcdefghijklmnopqrstuvwxy.md",
                                 "Abcdefghijklmnopqrstuvwx", "caf\xc3\xa9-olga", "\xff-zed.md", "O'Neil"})
    t::write_file(notes / name, "");
  // A subdirectory's name counts like a note's.
  fs::create_directories(notes / "Quinn");
  auto used = used_names(store(), registry, std::nullopt);
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(*used, (std::set<std::string>{"ada", "notes", "md", "handoff", "bea", "abcdefghijklmnopqrstuvwx", "caf",
                                          "olga", "neil", "quinn"}));

  // The directory the writer would choose is the one read, whichever rule picks it.
  const fs::path elsewhere = t::tree() / "elsewhere";
  t::write_file(elsewhere / "Tove.md", "");
  {
    // The blanks around the path must be trimmed. The override ends with this block, so the check
    // after it uses the project's directory again.
    t::EnvScope named("HANDOFFS_DIR", " " + elsewhere.string() + " ");
    used = used_names(store(), registry, std::nullopt);
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(*used, (std::set<std::string>{"tove", "md"}));
  }
  // A directory that cannot be listed adds nothing and fails nothing.
  fs::remove_all(notes);
  t::write_file(notes, "not a directory");
  used = used_names(store(), registry, std::nullopt);
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(*used, std::set<std::string>{});
}

// Two rows share the name "a", so only the session can select index 2. A null session matches the
// row that has none, and no match is an answer, not an error.
TEST(TeamIdentity, MatchesNameAndSession) {
  const Json rows =
      Json::parse(R"([{"name":"a","harness_session_id":"s1"},{"name":"b"},{"name":"a","harness_session_id":"s2"}])");
  auto r = team_identity::resolve(Json{{"rows", rows}, {"expect", Json{{"name", "a"}, {"harness_session_id", "s2"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::parse(R"({"matched":true,"index":2})"));
  r = team_identity::resolve(Json{{"rows", rows}, {"expect", Json{{"name", "b"}, {"harness_session_id", nullptr}}}});
  EXPECT_EQ((*r)["index"], 1);
  r = team_identity::resolve(Json{{"rows", rows}, {"expect", Json{{"name", "c"}}}});
  EXPECT_EQ(*r, Json::parse(R"({"matched":false})"));
  // Malformed requests: nothing given, no expectation, an empty name, and a session that is a
  // number.
  for (const Json& bad : {Json::object(), Json{{"rows", rows}}, Json{{"rows", rows}, {"expect", Json{{"name", ""}}}},
                          Json{{"rows", rows}, {"expect", Json{{"name", "a"}, {"harness_session_id", 3}}}}}) {
    auto e = team_identity::resolve(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().rfind("team-identity: ", 0), 0u);
  }
}

}  // namespace
}  // namespace jiv::team_names
