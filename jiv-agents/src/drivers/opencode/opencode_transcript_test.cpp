// OpenCode's session stores read as transcripts, over databases the test builds
// with the tables and columns the source reads.
#include "drivers/opencode/opencode_transcript.h"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::opencode_transcript {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

// A store with OpenCode's schema, written through plain SQL.
class Store {
 public:
  // SQLite does not create missing directories, so the parent is made first. The tables carry the
  // columns named in the two queries.
  explicit Store(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_.parent_path());
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    exec("CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, time_updated INTEGER, parent_id TEXT);"
         "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT, time_created INTEGER);"
         "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data TEXT);");
  }
  ~Store() { sqlite3_close(db_); }
  // A parameter that is not bound stays NULL in SQLite, which is how a session without a directory
  // and a root session without a parent are written.
  void session(const std::string& id, std::optional<std::string> dir, std::int64_t updated_ms,
               std::optional<std::string> parent = std::nullopt) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO session VALUES (?1, ?2, ?3, ?4)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (dir) sqlite3_bind_text(st, 2, dir->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, updated_ms);
    if (parent) sqlite3_bind_text(st, 4, parent->c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  // Parts are numbered from 0 under the message id, and the query sorts these ids as text. Order
  // therefore holds up to ten parts; "-p10" would sort before "-p2".
  void message(const std::string& sid, const std::string& mid, const std::string& role, std::int64_t created_ms,
               const std::vector<Json>& parts) {
    insert("INSERT INTO message VALUES (?1, ?2, ?3, ?4)", {mid, sid, Json({{"role", role}}).dump()}, created_ms);
    for (std::size_t i = 0; i < parts.size(); ++i)
      insert("INSERT INTO part VALUES (?1, ?2, ?3, ?4)", {mid + "-p" + std::to_string(i), mid, sid, parts[i].dump()},
             std::nullopt);
  }
  void exec(const std::string& sql) { EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }
  const fs::path& path() const { return path_; }

 private:
  // Texts fill the parameters from ?1 on and the integer, if given, takes the next one: a message
  // binds three texts and its time as ?4, a part binds four texts and no integer.
  void insert(const char* sql, const std::vector<std::string>& texts, std::optional<std::int64_t> last) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    int i = 1;
    for (const auto& s : texts) sqlite3_bind_text(st, i++, s.c_str(), -1, SQLITE_TRANSIENT);
    if (last) sqlite3_bind_int64(st, i, *last);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  fs::path path_;
  sqlite3* db_ = nullptr;
};

// The synthetic member is left out when false, so plain parts also cover the case of a missing
// key.
Json text(const std::string& s, bool synthetic = false) {
  Json j{{"type", "text"}, {"text", s}};
  if (synthetic) j["synthetic"] = true;
  return j;
}
const Json kTool{{"type", "tool"}, {"tool", "bash"}};

std::vector<std::string> ids(const std::vector<SessionFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.session_id);
  return out;
}

TEST(OpencodeTranscript, StoresListing) {
  const fs::path data = t::tree() / "xdg";
  t::EnvScope env{{{"XDG_DATA_HOME", data.string()}, {"OPENCODE_DB", std::nullopt}}};
  // Two of these names qualify. The -wal and .bak files fail on the ending, and other.db on the
  // beginning.
  for (const char* name : {"opencode.db", "opencode-dev.db", "opencode.db-wal", "other.db", "opencode.db.bak"})
    t::write_file(data / "opencode" / name, "");
  // A directory with a fitting name must not be taken for a store.
  fs::create_directories(data / "opencode" / "opencode-dir.db");
  // The dash sorts before the dot, so opencode-dev.db comes ahead of opencode.db.
  EXPECT_EQ(opencode_stores(), (std::vector<fs::path>{data / "opencode" / "opencode-dev.db", data / "opencode" / "opencode.db"}));
  {
    // The variable replaces the search of the data directory, and its path is returned although no
    // such file exists. probe() then names the path in its error, while the listing is just empty.
    t::EnvScope db("OPENCODE_DB", (t::tree() / "missing.db").string());
    EXPECT_EQ(opencode_stores(), std::vector<fs::path>{t::tree() / "missing.db"});
    OpencodeSource src{opencode_stores(), std::nullopt};
    auto p = src.probe();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().rfind((t::tree() / "missing.db").string() + ": ", 0), 0u) << p.error();
    EXPECT_TRUE(src.sessions(0).empty());
  }
  t::EnvScope none{{{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}}};
  EXPECT_EQ(stores_dir(), fs::path(".") / "opencode");
  // A source without stores is an error to probe(), not a trivial success.
  EXPECT_EQ(OpencodeSource{}.probe().error(), "no opencode store under ./opencode");
}

TEST(OpencodeTranscript, SessionsListRootsNewestFirstWithinTheWindow) {
  Store a(t::tree() / "a.db"), b(t::tree() / "b.db");
  // A fixed clock makes the ages exact, so the edge of the window can be tested to the second.
  const std::int64_t now = 1'800'000'000;
  // One second beyond the one-day window; ses_edge below sits exactly on it and has to stay.
  a.session("ses_old", "/w/app", (now - 86401) * 1000);
  a.session("ses_edge", "/w/app", (now - 86400) * 1000);
  // Among the newest of all, yet it has a parent and so must not appear in any listing.
  a.session("ses_child", "/w/app", now * 1000, "ses_edge");
  a.session("ses_nodir", std::nullopt, (now - 10) * 1000);
  b.session("ses_new", "/w/app/sub", (now - 5) * 1000);
  // Shares its leading characters with /w/app but is a different directory, which the filter below
  // has to notice.
  b.session("ses_other", "/w/apple", (now - 7) * 1000);
  a.message("ses_edge", "m1", "user", 1000, {text("hello")});
  OpencodeSource all{{a.path(), b.path()}, std::nullopt};
  // The ages are 5, 7, 10 and 86400 seconds, and sessions of both stores are merged by time
  // instead of store after store.
  EXPECT_EQ(ids(all.sessions_at(1, now)), (std::vector<std::string>{"ses_new", "ses_other", "ses_nodir", "ses_edge"}));
  // Six sessions were written, and the child is the one left out.
  EXPECT_EQ(ids(all.sessions_at(0, now)).size(), 5u) << "no age limit; the child is never listed";
  auto listed = all.sessions_at(0, std::nullopt);
  auto edge = std::find_if(listed.begin(), listed.end(), [](const SessionFile& f) { return f.session_id == "ses_edge"; });
  ASSERT_NE(edge, listed.end());
  EXPECT_EQ(edge->path, a.path().string() + "#ses_edge");
  EXPECT_EQ(edge->mtime, now - 86400);
  // The size is the summed length of the part data, here a single ASCII part, so it equals the
  // length of its JSON.
  EXPECT_EQ(edge->size, text("hello").dump().size());
  OpencodeSource filtered{{a.path(), b.path()}, std::vector<fs::path>{"/w/app"}};
  // Besides the one that is too old, the filter removes ses_other and also ses_nodir, which has no
  // directory to compare.
  EXPECT_EQ(ids(filtered.sessions_at(1, now)), (std::vector<std::string>{"ses_new", "ses_edge"}));
  // A filter with no entries lets nothing through, in contrast to the nullopt used above.
  OpencodeSource empty_filter{{a.path(), b.path()}, std::vector<fs::path>{}};
  EXPECT_TRUE(empty_filter.sessions_at(0, now).empty());
  EXPECT_TRUE(all.probe()) << all.probe().error();
  // A child session is never listed, but reads by its path.
  a.message("ses_child", "c1", "user", 2000, {text("from the child")});
  EXPECT_NE(all.read(a.path().string() + "#ses_child").find("from the child"), std::string::npos);
}

TEST(OpencodeTranscript, ReadRendersUserTextSyntheticTextAndToolCalls) {
  Store s(t::tree() / "s.db");
  s.session("ses_1", "/w", 0);
  // Plain and synthetic texts alternate so that the test sees the plain ones joined across the
  // synthetic one, and the tool row put last.
  s.message("ses_1", "m1", "user", 1740830405000, {text("one"), text("meta", true), text("three"), kTool});
  // Assistant text leaves no row; the two tool calls do.
  s.message("ses_1", "m2", "assistant", 1740830406000, {text("assistant words"), kTool, kTool});
  // Without plain text there must be no empty user row, only the meta row. The reasoning part adds
  // nothing.
  s.message("ses_1", "m3", "user", 1740830407000, {text("only meta", true), Json{{"type", "reasoning"}}});
  // Its id sorts before "m3-p0", so the broken part is the first one read for m3. It is skipped,
  // and the message still renders with its time.
  s.exec("INSERT INTO part VALUES ('m3-bad', 'm3', 'ses_1', 'not json')");
  OpencodeSource src{{s.path()}, std::nullopt};
  const std::string rows = src.read(s.path().string() + "#ses_1");
  const std::string want =
      R"({"type":"user","timestamp":"2025-03-01T12:00:05Z","message":{"role":"user","content":"one\nthree"}})"
      "\n"
      R"({"type":"user","isMeta":true,"timestamp":"2025-03-01T12:00:05Z","message":{"role":"user","content":"meta"}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})"
      "\n"
      R"({"type":"user","isMeta":true,"timestamp":"2025-03-01T12:00:07Z","message":{"role":"user","content":"only meta"}})"
      "\n";
  EXPECT_EQ(rows, want);
  // One call in m1 and two in m2.
  EXPECT_EQ(src.tool_uses(rows), 3u);
  // A path without '#', a store that does not exist and an empty path all read as empty text.
  for (const std::string& bad : {s.path().string(), (t::tree() / "none.db").string() + "#ses_1", std::string("")}) {
    EXPECT_EQ(src.read(bad), "") << bad;
  }
  EXPECT_EQ(src.tool_uses(""), 0u);
}

// User rows are written as text without building their value: each must be
// the compact text of that value, for texts that need escaping, and carry the
// time of its own message when seconds repeat, change and come back.
TEST(OpencodeTranscript, UserRowsAreTheCompactTextOfTheirValue) {
  struct Case {
    std::string text;
    bool meta;
    std::int64_t ms;
  };
  // The order matters, since the last second's text is remembered: the second case repeats a
  // second, the third moves on and the fourth returns to the first, which must not get the
  // remembered later text. The final time lies one second past year 9999 and yields an empty
  // timestamp.
  const std::vector<Case> cases = {
      {"say \"hi\"\n\tback\\slash", false, 1740830405000}, {"caf\u00e9 \u2603 \x01", true, 1740830405999},
      {"next second", false, 1740830406000},                   {"back again", true, 1740830405500},
      {"epoch", false, 0},                                      {"far", false, 253402300800000}};
  for (const auto& c : cases) {
    const Json part = text(c.text, c.meta);
    std::string out;
    render_message(out, R"({"role":"user"})", {{part.dump(), c.ms}});
    // The expected row is built as a value whose keys keep their insertion order, so they must be
    // added in the order the renderer writes them.
    Json row = Json::object();
    row["type"] = "user";
    if (c.meta) row["isMeta"] = true;
    const std::int64_t secs = c.ms / 1000;
    // Mirrors the renderer's limit: 253402300799 is the last second that has a text.
    row["timestamp"] = secs > 253402300799 ? std::string() : time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(secs));
    row["message"] = Json{{"role", "user"}, {"content", c.text}};
    EXPECT_EQ(out, json_text::compact_dumps(row, false) + "\n") << c.text;
  }
}


// Documents of the plain shape are read as views of their text, the others
// parsed whole. One member more that only the whole parse reads (a \u escape)
// sends the same document down the other road, which must render it the same.
TEST(OpencodeTranscript, PlainDocumentsRenderAsTheWholeParseRendersThem) {
  // The fourth entry spells "text" with an escape, so it must be recognized after decoding. The
  // number and null check that a type that is not text is ignored.
  const std::vector<std::string> types = {R"("text")", R"("tool")", R"("reasoning")", R"("te\u0078t")", "7", "null"};
  const std::vector<std::string> texts = {R"(" hello ")", R"("say \"hi\"\n\tand \\ /")", R"("caf\u00e9")",
                                          "\"caf\xc3\xa9\"", R"("")", "[\"x\"]", "false"};
  // Values that merely resemble true must leave the text plain. The last entry repeats the key,
  // and both roads have to settle on the same one of the two.
  const std::vector<std::string> synthetic = {"", R"(,"synthetic":true)", R"(,"synthetic":false)",
                                              R"(,"synthetic":"true")", R"(,"synthetic":1)",
                                              R"(,"synthetic":null)", R"(,"synthetic":true,"synthetic":false)"};
  // Beside both roles there is an escaped one, a repeated key, an object without a role, and two
  // documents that are not objects and must render nothing.
  const std::vector<std::string> roles = {R"({"role":"user"})", R"({"role":"assistant"})", R"({"role":"us\u0065r"})",
                                          R"({"role":"user","role":"assistant"})", R"({"time":{"created":1}})",
                                          "[1]", "not json"};
  const std::string whole_only = R"(,"zz":"\u0041")";
  std::size_t rendered = 0;
  for (const auto& role : roles)
    for (const auto& type : types)
      for (const auto& text : texts)
        for (const auto& syn : synthetic) {
          // The nested object has a "type" of its own, which must not be mistaken for the part's.
          const std::string part = R"({"type":)" + type + R"(,"text":)" + text + syn + R"(,"state":{"type":"x"}})";
          // The closing brace is taken off, the extra member added and the brace put back, so
          // everything else stays byte for byte the same.
          const std::string forced = part.substr(0, part.size() - 1) + whole_only + "}";
          std::string plain_out, whole_out;
          // The added tool part gives every valid message at least one row, even if the part under
          // test is ignored. Its different time would show in the timestamp if the first part's
          // were not the one used.
          render_message(plain_out, role, {{part, 1740830405000}, {R"({"type":"tool"})", 1}});
          std::string forced_role = role;
          // A document that does not end in a brace is no object, and is passed on unchanged.
          if (!role.empty() && role.back() == '}') forced_role = role.substr(0, role.size() - 1) + whole_only + "}";
          render_message(whole_out, forced_role, {{forced, 1740830405000}, {R"({"type":"tool","n":"\u0041"})", 1}});
          EXPECT_EQ(plain_out, whole_out) << role << " " << part;
          rendered += plain_out.empty() ? 0 : 1;
        }
  // Two empty outputs are equal as well, so the comparison alone could pass without rendering
  // anything. This makes sure that a good share of the 2,058 combinations wrote rows.
  EXPECT_GT(rendered, 100u);
}

}  // namespace
}  // namespace jiv::opencode_transcript
