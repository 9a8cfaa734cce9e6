/*
 * Exercises the team store on files in the test tree: its JSON decoding and encoding, the hand-off
 * and holder-name operations, forgetting, and the lock. Cases seed the store or its history
 * directly, run an operation, then read the files back, since a change can land in either. The
 * last two tests fork children, because the contention they check is between processes. A child
 * reports through its exit status, as an assertion failing inside it would not reach the parent's
 * result.
 */
#include "teams/names/team_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "os/file_lock/file_lock.h"

namespace jiv::team_names::store_tests {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

fs::path store() { return t::tree() / "home/.jiv/agents/team_names.json"; }

// Seeds the history without going through the carry operations, so a case can start from names of
// a chosen kind, such as drawn or bound. The entries share one scope.
void write_history(const std::vector<std::pair<std::string, std::string>>& name_kind, const std::string& scope) {
  Json list = Json::array();
  for (const auto& [n, k] : name_kind)
    list.push_back(Json{{"name", n}, {"scope", scope}, {"session", nullptr}, {"kind", k}, {"ts", "t"}});
  t::write_file(history_path(store()), json_text::compact_dumps(Json{{"version", 1}, {"names", list}}));
}

// The successor has no session yet while the predecessor has sess-old, so a read-back can tell the
// two fields apart.
PendingSuccession pending(std::string successor, std::string predecessor = "Old") {
  return PendingSuccession{std::move(successor), std::nullopt, std::move(predecessor), std::string("sess-old"),
                           "2026-01-02T03:04:05Z"};
}

TEST(TeamStore, DecodeTable) {
  // An empty second string means the document must decode; otherwise it is a fragment the error
  // must contain. A generation may use the whole u32 range, so 4294967295 passes while -1 and 1.5
  // are refused. Unknown keys are ignored, both at the top level and inside a team.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":1})", ""},
      {R"({"teams":{}})", "missing field `version`"},
      {"", "malformed"},
      {"  ", "malformed"},
      {R"({"version":2})", "has version 2, this jiv understands 1"},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":4294967295}}})", ""},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":-1}}})", "expected u32"},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":1.5}}})", "expected u32"},
      {R"({"version":1,"teams":{"a":{"generation":1}}})", "missing field `name`"},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":1,"nodes":"n"}}})", "invalid type"},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":1,"updated_at":null}}})", "invalid type"},
      {R"({"version":1,"teams":[]})", "invalid type"},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":1,"pending_succession":)"
       R"({"successor_name":"A","predecessor_name":"B"}}}})",
       "missing field `ts`"},
      {R"({"version":1,"extra":[1],"teams":{"a":{"name":"X","generation":0,"other":true,"theme":null}}})", ""},
  };
  for (const auto& [doc, want] : cases) {
    auto r = decode_store(doc, "/p/team_names.json");
    if (!*want) {
      // The streamed error is evaluated only when the expectation fails, so a successful result is
      // never asked for one.
      EXPECT_TRUE(r) << doc << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << doc;
      EXPECT_NE(r.error().find(want), std::string::npos) << doc << ": " << r.error();
    }
  }
  // An empty theme is a value and must stay distinct from an absent one; the other fields left out
  // fall back to empty or unset.
  auto r = decode_store(R"({"version":1,"teams":{"a":{"name":"X","generation":0,"theme":""}}})", "p");
  ASSERT_TRUE(r);
  const auto& rec = r->teams.at("a");
  EXPECT_TRUE(rec.nodes.empty());
  EXPECT_EQ(rec.updated_at, "");
  EXPECT_EQ(rec.theme, std::optional<std::string>(""));
  EXPECT_FALSE(rec.holder_session || rec.title || rec.pending_succession || rec.lead);
}

TEST(TeamStore, EncodeWritesFixedKeyOrderAndOmitsUnsetOptionals) {
  Store s;
  TeamNameRecord r;
  r.name = "Aida";
  r.generation = 1;
  r.pending_succession = pending("Aida");
  // The canonical order would be a,b. The key comes back as b,a, so encoding and decoding leave
  // the scope as given and canonicalising belongs to the operations.
  s.teams["b,a"] = r;
  // An unset holder_session and empty nodes are still written, as null and [], while an unset
  // theme, title or lead is left out altogether.
  EXPECT_EQ(encode_store(s),
            "{\n  \"version\": 1,\n  \"teams\": {\n    \"b,a\": {\n      \"name\": \"Aida\",\n      \"generation\": 1,\n"
            "      \"holder_session\": null,\n      \"nodes\": [],\n      \"updated_at\": \"\",\n"
            "      \"pending_succession\": {\n        \"successor_name\": \"Aida\",\n        \"successor_session\": null,\n"
            "        \"predecessor_name\": \"Old\",\n        \"predecessor_session\": \"sess-old\",\n"
            "        \"ts\": \"2026-01-02T03:04:05Z\"\n      }\n    }\n  }\n}");
  auto back = decode_store(encode_store(s), "p");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->teams.at("b,a").pending_succession->predecessor_session, "sess-old");
}

TEST(TeamStore, SuccessionCarryRefusals) {
  write_history({{"mara", "bound"}, {"tova", "drawn"}}, "a,b");
  t::write_file(store(), R"({"version":1,"teams":{"z":{"name":"Zed","generation":3}}})");
  const std::string slug = "--hand-off requires a person name of 2-24 letters, never a dispatch slug";
  // Refusals are matched by how their message begins. A name bound in the history is retired in
  // any letter case, Zed belongs to another scope's team, and Olda differs from its own
  // predecessor only by case. The retired message capitalises the first letter, so mARA shows as
  // MARA, while the already-used message keeps zED as typed.
  const std::pair<std::optional<PendingSuccession>, std::string> cases[] = {
      {std::nullopt, "--hand-off without a successor"},
      {pending("A"), slug},
      {pending(std::string(25, 'a')), slug},
      {pending("ab1"), slug},
      {pending("a-b"), slug},
      {pending(" Ab"), slug},
      {pending("Mara"), "the name Mara is retired"},
      {pending("mARA"), "the name MARA is retired"},
      {pending("zED"), "the name zED is already used; choose a fresh successor name"},
      {pending("Olda", "olda"), "the name Olda is already used"},
  };
  for (const auto& [p, want] : cases) {
    auto r = carry_succession(store(), "b, a", p);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().rfind(want, 0), 0u) << r.error();
  }
  EXPECT_EQ(read(store())->teams.size(), 1u);  // nothing written by a refusal
}

TEST(TeamStore, SuccessionCarryTakesTheScopesDrawAndCountsGenerations) {
  // A name drawn for this same scope remains open to its hand-off, so TOVA is accepted although
  // the history already lists tova.
  write_history({{"tova", "drawn"}}, "a,b");
  t::write_file(store(),
                R"({"version":1,"teams":{"a,b":{"name":"Old","generation":4294967295,"holder_session":"s1",)"
                R"("nodes":["n1"],"theme":"sea"}}})");
  auto r = carry_succession(store(), " b ,a", pending("TOVA", "Old"));
  ASSERT_TRUE(r) << r.error();
  auto doc = read(store());
  ASSERT_TRUE(doc);
  const auto& rec = doc->teams.at("a,b");
  EXPECT_EQ(rec.name, "TOVA");
  // The generation saturates: one more than 4294967295 would wrap to 0 in a uint32_t, so the
  // maximum stays.
  EXPECT_EQ(rec.generation, 4294967295u);
  EXPECT_FALSE(rec.holder_session);
  EXPECT_EQ(rec.theme, "sea");
  EXPECT_EQ(rec.nodes, std::vector<std::string>{"n1"});
  ASSERT_TRUE(rec.pending_succession);
  EXPECT_EQ(rec.pending_succession->predecessor_session, "sess-old");
  // Binding appends an entry after the drawn one instead of replacing it, and the history has tova
  // in lower case although the record says TOVA.
  auto h = history_read(store());
  ASSERT_EQ(h->names.size(), 2u);
  EXPECT_EQ(h->names[1].name, "tova");
  EXPECT_EQ(h->names[1].kind, "bound");

  // A scope without a record counts from zero, so its first hand-off is generation 1.
  ASSERT_TRUE(carry_succession(store(), "q", pending("Nell")));
  EXPECT_EQ(read(store())->teams.at("q").generation, 1u);
}

TEST(TeamStore, HolderNameCarry) {
  // A name the person-name rule refuses, or a blank session: nothing at all happens.
  for (const auto& [session, name] : {std::pair{"s", "ab1"}, std::pair{"  ", "Nell"}, std::pair{"s", "N"}}) {
    auto r = carry_holder_name(store(), session, 2, "x", name);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_FALSE(fs::exists(history_path(store())));

  // Session, name and scope all carry stray spaces. The record ends up under x,y with s1 and nell;
  // only the returned display name is capitalised.
  auto made = carry_holder_name(store(), " s1 ", 2, "y, x", " nell ");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, "Nell");
  const auto rec = read(store())->teams.at("x,y");
  EXPECT_EQ(rec.name, "nell");
  EXPECT_EQ(rec.holder_session, "s1");
  EXPECT_EQ(rec.generation, 1u);
  EXPECT_EQ(rec.title, "Lead of x,y");

  auto again = carry_holder_name(store(), "s2", 2, "x,y", "Vera");  // the record stays, the name is still bound
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read(store())->teams.at("x,y").name, "nell");
  // One entry for nell and one for Vera, whose name was bound although the record kept nell.
  EXPECT_EQ(history_read(store())->names.size(), 2u);

  // The whole text is compared, so a refused name may not alter even a timestamp. The clash with
  // nell is found regardless of case.
  const std::string before = t::read_file(store());
  auto held = carry_holder_name(store(), "s3", 2, "z", "NELL");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "the name NELL is held over x,y; pick another name");
  EXPECT_EQ(t::read_file(store()), before);
  EXPECT_EQ(history_read(store())->names.size(), 2u);
}

TEST(TeamStore, ForgetRemovesTheCanonicalRecord) {
  ASSERT_TRUE(carry_holder_name(store(), "s", 2, "a,b", "Nell"));
  ASSERT_TRUE(forget(store(), "b , a"));
  EXPECT_TRUE(read(store())->teams.empty());
}

TEST(TeamStore, AHeldLockIsAnIoErrorAfterTheBoundedWait) {
  t::write_file(store(), R"({"version":1})");
  auto lock_path = store();
  // This must be the very file the store's writers lock: the store path with .lock appended to its
  // file name.
  lock_path += ".lock";
  auto held = file_lock::lock_exclusive(lock_path, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child waits 50 ms instead of the default ten seconds and exits 0 only for a state I/O
    // error. It leaves through _exit, which skips the exit handlers inherited from the parent.
    auto r = forget(store(), "a", std::chrono::milliseconds(50));
    ::_exit(!r && r.error().rfind("state io error: ", 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TeamStore, ConcurrentWritersLoseNoRecordAndNoHistoryEntry) {
  constexpr int kWriters = 8;
  const char* names[kWriters] = {"Aida", "Bela", "Cora", "Dina", "Esme", "Fern", "Gala", "Hana"};
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string scope = "s" + std::to_string(i);
      bool ok = true;
      // Each child has a scope and a name of its own, so the writers share only the files. It
      // carries five times and forgets after the first four, which leaves its last record in
      // place. The repeats also need a name already bound for a scope to be accepted there again.
      for (int round = 0; round < 5 && ok; ++round) {
        ok = static_cast<bool>(carry_holder_name(store(), "sess" + std::to_string(i), 2, scope, names[i]));
        if (ok && round < 4) ok = static_cast<bool>(forget(store(), scope));
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // The counts below hold only once every child has exited.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto doc = read(store());
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->teams.size(), static_cast<size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(doc->teams.at("s" + std::to_string(i)).name, names[i]);
  // Forgetting drops the team record but not its history, so 8 writers with 5 rounds leave 40
  // entries. An update lost between reading and rewriting would show as a smaller count.
  EXPECT_EQ(history_read(store())->names.size(), static_cast<size_t>(kWriters * 5));
}

}  // namespace
}  // namespace jiv::team_names::store_tests
