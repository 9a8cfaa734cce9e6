#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "base/parallel/slices.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/prior_statuses.h"

namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;

namespace {

Json J(const std::string& text) { return Json::parse(text); }

std::string ago(std::chrono::seconds s) { return jiv::time_text::rfc3339_ms(std::chrono::system_clock::now() - s); }

const Json* by_id(const Rows& rows, const char* id) { return gs::find_row(rows, id); }

// The first object row with id `id`, to change in place.
Json& row(Rows& rows, const char* id) {
  for (auto& r : rows)
    if (r.is_object() && r.value("id", "") == id) return r;
  throw std::runtime_error(id);
}

// Row for row and byte for byte, naming the rows that differ.
void expect_same_rows(const Rows& got, const Rows& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].dump(), want[i].dump()) << "row " << i;
}

// `stored` finished as the export copy finishes it, keeping in `st` (when
// given) what bringing it up to date needs.
Rows finished_of(const Rows& stored, gs::FinishState* st) {
  Rows out = stored;
  for (auto& r : out) gs::fill_row_defaults(r);
  gs::FinishState own;
  gs::finish_defaults_keeping(out, st ? *st : own);
  return out;
}

// The places where `after` differs from `before`.
std::vector<size_t> places_differing(const Rows& after, const Rows& before) {
  std::vector<size_t> out;
  for (size_t i = 0; i < after.size(); ++i)
    if (after[i] != before[i]) out.push_back(i);
  return out;
}

// Each row's own place: every row is the twin of the stored row where it stands.
std::vector<size_t> own_places(size_t n) {
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// `change` stored over `stored`, with the finished rows and `st` brought up to
// it where rows changed; `changed` gets the places of those rows.
void store_change(Rows& stored, Rows& finished, gs::FinishState& st, const std::function<void(Rows&)>& change,
                  std::vector<size_t>& changed) {
  Rows next = stored;
  change(next);
  changed = places_differing(next, stored);
  for (size_t i : changed) {
    finished[i] = next[i];
    gs::fill_row_defaults(finished[i]);
  }
  ASSERT_TRUE(gs::finish_changed(finished, changed, st));
  stored = std::move(next);
}

}  // namespace

TEST(Slugs, DeriveBaseSlug) {
  struct Case {
    const char* title;
    const char* slug;
  } cases[] = {
      {"Add the export button in the UI", "add-export-button-ui"},
      {"The And Of", "the-and-of"},
      {"R\xC3\xA9sum\xC3\xA9 parser", "r-sum-parser"},
      {"--Hello,   World!!--", "hello-world"},
      {"one two three four five six seven", "one-two-three-four-five-six"},
      {"!!!", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gs::derive_base_slug(c.title), c.slug) << c.title;
  std::string long_word(60, 'a');
  EXPECT_EQ(gs::derive_base_slug(long_word), std::string(48, 'a'));
  // A word that would pass 48 characters stops the slug; a later short word is not tried.
  EXPECT_EQ(gs::derive_base_slug(std::string(40, 'b') + " " + std::string(10, 'c') + " d"), std::string(40, 'b'));
}

TEST(Slugs, EnsureSlugsAvoidsTakenAndFallsBack) {
  Rows rows = {J(R"({"id":"n-1","slug":"add-tests"})"),
               J(R"({"id":"n-2","title":"Add tests"})"),
               J(R"({"id":"n-3","title":"Add tests"})"),
               J(R"({"id":"n-1a2b","title":"!!!"})"),
               J(R"({"id":"n-","title":"!!!"})"),
               J(R"({"id":"n-9","slug":"Add-Tests","title":"x"})"),
               Json(7)};
  EXPECT_EQ(gs::ensure_slugs(rows), 4u);
  EXPECT_EQ(rows[1]["slug"], "add-tests-2");
  EXPECT_EQ(rows[2]["slug"], "add-tests-3");
  EXPECT_EQ(rows[3]["slug"], "node-1a2b");
  EXPECT_EQ(rows[4]["slug"], "node-unknown");
  EXPECT_EQ(rows[5]["slug"], "Add-Tests");
  EXPECT_EQ(gs::ensure_slugs(rows), 0u);
}

TEST(Defaults, EmptyObjectGetsEveryKeyInOrder) {
  Rows rows = {Json::object()};
  gs::apply_defaults(rows, true);
  const Json& r = rows[0];
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 55u);
  EXPECT_EQ(keys[0], "parent");
  EXPECT_EQ(keys[12], "locked_at");
  EXPECT_EQ(keys[14], "status");
  EXPECT_EQ(r["status"], "ready");
  EXPECT_EQ(r["priority"], "p2");
  EXPECT_EQ(r["source_kind"], "organic");
  EXPECT_TRUE(r["locked_at"].is_null());
  EXPECT_TRUE(r["blocked_reason"].is_null());
  EXPECT_EQ(r["children"], Json::array());
}

TEST(Defaults, LegacySpellingsAndBackfill) {
  Rows rows = {J(R"({"id":"a","_status":"claimed","priority":"high","sessions":[{"phase":"do"}]})"),
               J(R"({"id":"b","_status":"done","status":"ready","priority":"High"})"),
               J(R"({"id":"c","status":null,"claimed_at":"2024-05-01T10:00:00Z"})"),
               J(R"({"id":"d","claimed_at":"soon","current_state":{"body":"x"}})"),
               J(R"({"id":"g","_status":"done","progress_notes":[],"current_state":{"body":"x"}})"),
               Json(7),
               Json("s")};
  gs::apply_defaults(rows, true);
  EXPECT_EQ(rows[0]["status"], "in_progress");
  EXPECT_FALSE(rows[0].contains("_status"));
  EXPECT_EQ(rows[0]["priority"], "p1");
  EXPECT_EQ(rows[0]["sessions"][0]["phase"], "execute");
  EXPECT_EQ(rows[1]["status"], "ready");
  EXPECT_EQ(rows[1]["priority"], "High");
  EXPECT_TRUE(rows[2]["status"].is_null());
  EXPECT_EQ(rows[2]["locked_at"], "2024-05-01T10:00:00Z");
  EXPECT_TRUE(rows[3]["locked_at"].is_null());
  EXPECT_FALSE(rows[3].contains("progress_notes"));
  // A legacy status beside state prose: both are seen to.
  EXPECT_EQ(rows[4]["status"], "done");
  EXPECT_FALSE(rows[4].contains("_status"));
  EXPECT_FALSE(rows[4].contains("progress_notes"));
  EXPECT_EQ(rows.size(), 7u);
  gs::apply_defaults(rows, false);
  EXPECT_EQ(rows.size(), 5u);
}

// Filling only some default keys gives those keys as the whole fill gives
// them, in the same order: legacy spellings, a lock time taken from a claim
// time, a thread dropped beside state prose, and keys present or missing.
TEST(Defaults, FillOfSomeKeysIsTheWholeFillOfThem) {
  const Rows rows = {J(R"({"id":"a","_status":"claimed","priority":"high","sessions":[{"phase":"do"}]})"),
                     J(R"({"id":"b","_status":"done","status":"ready","priority":"High","tags":["x"]})"),
                     J(R"({"id":"c","status":null,"claimed_at":"2024-05-01T10:00:00Z"})"),
                     J(R"({"id":"d","claimed_at":"soon","current_state":{"body":"x"}})"),
                     J(R"({"id":"e","current_state":{"body":"x"},"progress_notes":[]})"),
                     J(R"({"custom":1})"),
                     Json(7)};
  const std::vector<std::vector<std::string_view>> asks = {
      {"status"},
      {"locked_at", "priority", "sessions"},
      {"progress_notes", "tags", "type"},
      {"blocked_by", "children", "current_state", "details", "locked_at", "queued_reason"},
      {"custom", "id", "parent"},
  };
  // The members of `row` named in `only`, in row order.
  auto cut = [](const Json& row, const std::vector<std::string_view>& only) {
    if (!row.is_object()) return row.dump();
    Json out = Json::object();
    for (auto it = row.begin(); it != row.end(); ++it)
      if (std::find(only.begin(), only.end(), it.key()) != only.end()) out[it.key()] = it.value();
    return out.dump();
  };
  for (const auto& only : asks)
    for (const auto& r : rows) {
      SCOPED_TRACE(r.dump());
      Json whole = r, some = r;
      gs::fill_row_defaults(whole);
      gs::fill_row_defaults(some, only);
      EXPECT_EQ(cut(some, only), cut(whole, only));
    }
}

// A row copied with its defaults is the row copied and then filled, member
// for member and in order (legacy spellings, a lock time from a claim time,
// a row with every default already, a non-object), whatever the destination
// held before, and it is laid out with room for what the later passes append.
TEST(Defaults, CopyWithDefaultsIsTheFillOfACopy) {
  Json full = J(R"({"id":"f","title":"all there"})");
  gs::fill_row_defaults(full);
  const Rows rows = {J(R"({"id":"a","_status":"claimed","priority":"high","sessions":[{"phase":"do"}]})"),
                     J(R"({"id":"c","status":null,"claimed_at":"2024-05-01T10:00:00Z"})"),
                     J(R"({"id":"e","current_state":{"body":"x"},"progress_notes":[]})"),
                     J(R"({"custom":1})"),
                     full,
                     Json(7)};
  const Json earlier[] = {Json(), J(R"({"id":"old","title":"was here","tags":["t"]})"), Json("text")};
  for (const auto& r : rows)
    for (const auto& dst_was : earlier) {
      SCOPED_TRACE(r.dump() + " over " + dst_was.dump());
      Json filled = r;
      gs::fill_row_defaults(filled);
      Json copied = dst_was;
      gs::copy_with_row_defaults(r, copied);
      EXPECT_EQ(copied.dump(), filled.dump());
      EXPECT_EQ(copied, filled);
      if (copied.is_object()) {
        EXPECT_GE(copied.get_ref<const Json::object_t&>().capacity(), copied.size() + 2);
      }
    }
}

TEST(Readiness, Verdicts) {
  Rows rows = {
      J(R"({"id":"done1","status":"done","blocked_by":["missing"]})"),
      J(R"({"id":"r1","status":"ready","blocked_by":["missing"]})"),
      J(R"({"id":"A","status":"superseded","superseded_by":"B"})"),
      J(R"({"id":"B","status":"ready"})"),
      J(R"({"id":"r2","status":"ready","blocked_by":["A"]})"),
      J(R"({"id":"C","status":"ready","completed_at":"2024-01-01","superseded_by":"zz"})"),
      J(R"({"id":"r3","status":"ready","blocked_by":["C", 5]})"),
      J(R"({"id":"D","deferred_at":"2024-01-01"})"),
      J(R"({"id":"r4","status":"ready","blocked_by":["D"]})"),
      J(R"({"id":"r5","status":"blocked","blocked_by":[]})"),
      J(R"({"id":"r6","status":7,"blocked_by":"C"})"),
  };
  gs::apply_readiness_overlay(rows);
  auto check = [&](const char* id, Json status, Json reason) {
    const Json* r = by_id(rows, id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ((*r)["status"], status) << id;
    EXPECT_EQ((*r)["blocked_reason"], reason) << id;
  };
  check("done1", "done", nullptr);
  check("r1", "blocked", "unknown-dep:missing");
  check("r2", "blocked", "blocked-by:B");
  check("r3", "ready", nullptr);
  check("r4", "blocked", "blocked-by-deferred:D");
  check("r5", "blocked", nullptr);
  check("r6", nullptr, nullptr);
}

// A graph large enough to be looked over in slices finds its one row with
// blockers wherever it stands, and resolves it against rows of other slices.
TEST(Readiness, ALoneBlockedRowOfALargeGraphIsFoundInAnySlice) {
  const size_t n = 2 * jiv::slices::kLightSplitFrom + 3;
  for (size_t at : {size_t{0}, n / 2, n - 1}) {
    SCOPED_TRACE(at);
    Rows rows;
    for (size_t i = 0; i < n; ++i) rows.push_back(Json{{"id", "n" + std::to_string(i)}, {"status", "ready"}});
    const std::string blocker = at == 0 ? "n" + std::to_string(n - 1) : "n0";
    rows[at]["blocked_by"] = Json::array({blocker});
    gs::apply_readiness_overlay(rows);
    EXPECT_EQ(rows[at]["status"], "blocked");
    EXPECT_EQ(rows[at]["blocked_reason"], "blocked-by:" + blocker);
    size_t blocked = 0;
    for (const auto& r : rows) blocked += r["status"] == "blocked" ? 1 : 0;
    EXPECT_EQ(blocked, 1u);
  }
}

TEST(Readiness, OverlayAppendsMissingMembersStatusFirst) {
  Rows rows = {J(R"({"id":"x"})"), J(R"({"blocked_reason":"stale","id":"y","blocked_by":["x"]})"),
               J(R"({"status":"ready","id":"z","blocked_reason":"stale"})"), J("5")};
  gs::apply_readiness_overlay(rows);
  EXPECT_EQ(rows[0].dump(), R"({"id":"x","status":null,"blocked_reason":null})");
  EXPECT_EQ(rows[1].dump(), R"({"blocked_reason":"blocked-by:x","id":"y","blocked_by":["x"],"status":"blocked"})");
  EXPECT_EQ(rows[2].dump(), R"({"status":"ready","id":"z","blocked_reason":null})");
  EXPECT_EQ(rows[3].dump(), "5");
}

TEST(LockFields, MissingMembersAreAppendedInOrder) {
  struct Case {
    const char* row;
    const char* normal;
  } cases[] = {
      // A session id alone names the holder.
      {R"({"id":"a","session_id":"s1"})", R"({"id":"a","session_id":"s1","locked_by":"s1"})"},
      // A completed row keeps its session id; the harness keys are cleared.
      {R"({"id":"a","completed_at":"t","session_id":"s1"})",
       R"({"id":"a","completed_at":"t","session_id":"s1","locked_by":null,"locked_by_harness":null,)"
       R"("locked_by_harness_session":null})"},
      {R"({"id":"a"})",
       R"({"id":"a","locked_by":null,"session_id":null,"locked_by_harness":null,"locked_by_harness_session":null})"},
      // A holder is copied into the session id; the harness keys stay.
      {R"({"locked_by_harness":"claude","id":"a","locked_by":"x"})",
       R"({"locked_by_harness":"claude","id":"a","locked_by":"x","session_id":"x"})"},
      {R"({"id":"a","locked_by":null,"locked_by_harness":"claude","session_id":"old"})",
       R"({"id":"a","locked_by":null,"locked_by_harness":null,"session_id":null,"locked_by_harness_session":null})"},
      {R"({"id":"a","completed_at":null,"session_id":null})",
       R"({"id":"a","completed_at":null,"session_id":null,"locked_by":null,"locked_by_harness":null,)"
       R"("locked_by_harness_session":null})"},
      {"[1]", "[1]"},
  };
  for (const auto& c : cases) {
    Rows rows = {J(c.row)};
    gs::normalize_lock_fields(rows);
    EXPECT_EQ(rows[0].dump(), c.normal) << c.row;
  }
}

TEST(Readiness, SupersessionChainLimit) {
  Rows rows;
  // s0 -> s1 -> ... -> s8: eight links from the blocker.
  for (int i = 0; i < 8; ++i)
    rows.push_back(Json{{"id", "s" + std::to_string(i)}, {"superseded_by", "s" + std::to_string(i + 1)}});
  rows.push_back(Json{{"id", "s8"}, {"status", "ready"}});
  auto index = gs::index_by_id(rows);
  auto b = gs::effective_blocker(rows[0], "s0", index);
  EXPECT_EQ(b.row, nullptr);
  EXPECT_EQ(b.id, "s8");
  auto seven = gs::effective_blocker(rows[1], "s1", index);
  ASSERT_NE(seven.row, nullptr);
  EXPECT_EQ(seven.id, "s8");
  Rows loop = {J(R"({"id":"A","superseded_by":"B"})"), J(R"({"id":"B","superseded_by":"A"})")};
  auto li = gs::index_by_id(loop);
  Json dep = J(R"({"id":"x","blocked_by":["A"]})");
  auto v = gs::compute_readiness(dep, li);
  EXPECT_EQ(v.verdict, "unknown-dep");
  EXPECT_EQ(v.id, std::optional<std::string>("A"));
}

TEST(Recompute, RowRulesAndPlanRungs) {
  Rows rows = {
      J(R"({"id":"a","completed_at":"","pr_number":3})"),
      J(R"({"id":"b","locked_by":"s1","locked_at":")" + ago(std::chrono::hours(1)) + R"(","pr_number":4})"),
      J(R"({"id":"c","locked_by":"s1","locked_at":")" + ago(std::chrono::hours(1)) + R"("})"),
      J(R"({"id":"d","sessions":[{"phase":"execute","harness":"h","session_id":"x","started_at":")" +
        ago(std::chrono::hours(1)) + R"("}]})"),
      J(R"({"id":"e","status":"blocked"})"),
      J(R"({"status":"claimed"})"),
      J(R"({"id":"f","completed_at":"deferred:2024-01-02T03:04:05+00:00"})"),
  };
  gs::recompute_statuses_with_plan_rungs(rows, nullptr);
  EXPECT_EQ(rows[0]["status"], "done");
  EXPECT_EQ(rows[1]["status"], "in_review");
  EXPECT_EQ(rows[2]["status"], "in_progress");
  EXPECT_EQ(rows[3]["status"], "in_progress");
  EXPECT_EQ(rows[4]["status"], "blocked");
  EXPECT_EQ(rows[5]["status"], "in_progress");
  EXPECT_EQ(rows[6]["status"], "deferred");
  EXPECT_EQ(rows[6]["deferred_at"], "2024-01-02T03:04:05+00:00");

  Rows planned = {J(R"({"id":"p1","status":"ready"})"), J(R"({"id":"p2"})"), J(R"({"id":"p3"})"), J(R"({"id":"p4"})"),
                  J(R"({"id":"p5"})")};
  gs::PlanRungs rungs = {{"p2", "  'Design'  "}, {"p3", "' design '"}, {"p4", "shipped"}, {"p5", "in_review"}};
  gs::recompute_statuses_with_plan_rungs(planned, &rungs);
  EXPECT_EQ(planned[0]["status"], "idea");
  EXPECT_EQ(planned[1]["status"], "design");
  EXPECT_EQ(planned[2]["status"], "ready");
  EXPECT_EQ(planned[3]["status"], "ready");
  EXPECT_EQ(planned[4]["status"], "ready");
}

TEST(Recompute, RollUp) {
  // Completing the only leaf of a three-level chain makes both ancestors done in one call.
  Rows chain = {J(R"({"id":"top","status":"in_progress"})"), J(R"({"id":"mid","parent":"top","status":"ready"})"),
                J(R"({"id":"leaf","parent":"mid","completed_at":"2024-01-01T00:00:00+00:00"})")};
  gs::recompute_statuses_with_plan_rungs(chain, nullptr);
  EXPECT_EQ(chain[2]["status"], "done");
  EXPECT_EQ(chain[1]["status"], "done");
  EXPECT_EQ(chain[0]["status"], "in_progress");  // an in-progress parent keeps its status

  Rows top_ready = {J(R"({"id":"top","status":"ready"})"), J(R"({"id":"mid","parent":"top","status":"ready"})"),
                    J(R"({"id":"leaf","parent":"mid","completed_at":"x"})")};
  gs::recompute_statuses_with_plan_rungs(top_ready, nullptr);
  EXPECT_EQ(top_ready[0]["status"], "done");

  Rows mixed = {
      J(R"({"id":"p","status":"in_review"})"),          J(R"({"id":"k1","parent":"p","status":"idea"})"),
      J(R"({"id":"k2","parent":"p","pr_number":1})"),   J(R"({"id":"q","status":"ready"})"),
      J(R"({"id":"k3","parent":"q","status":"done"})"), J(R"({"id":"k4","parent":"q","status":"superseded"})")};
  gs::recompute_statuses_with_plan_rungs(mixed, nullptr);
  EXPECT_EQ(mixed[0]["status"], "in_progress");
  EXPECT_EQ(mixed[3]["status"], "ready");

  Rows cycle = {J(R"({"id":"a","parent":"b","status":"ready"})"), J(R"({"id":"b","parent":"a","status":"ready"})")};
  gs::recompute_statuses_with_plan_rungs(cycle, nullptr);  // ends
  EXPECT_EQ(cycle[0]["status"], "ready");
}

TEST(OwnershipDefects, Kinds) {
  Rows rows = {
      J(R"({"id":"fresh","locked_by":"s","locked_at":")" + ago(std::chrono::hours(1)) + R"("})"),
      J(R"({"id":"old","locked_by":"s","locked_at":")" + ago(std::chrono::hours(3)) + R"("})"),
      J(R"({"id":"nots","locked_by":"s"})"),
      J(R"({"id":"do","sessions":[{"phase":"execute","harness":"h","session_id":"bad","started_at":"yesterday"},)"
        R"({"phase":"execute","harness":"h","session_id":"stale","started_at":")" +
        ago(std::chrono::hours(13)) + R"("}]})"),
      J(R"({"id":"done","completed_at":"x","ownership_defect":{"kind":"k"}})"),
  };
  gs::recompute_statuses_with_plan_rungs(rows, nullptr);
  EXPECT_FALSE(rows[0].contains("ownership_defect"));
  EXPECT_EQ(rows[1]["ownership_defect"],
            J(R"({"kind":"stale-active-owner-unverified","node_id":"old","holder":"s","liveness":"unverified"})"));
  EXPECT_EQ(rows[2]["ownership_defect"]["kind"], "lock-timestamp-unreadable");
  EXPECT_EQ(rows[3]["ownership_defect"]["kind"], "stale-open-do-unverified");
  EXPECT_EQ(rows[3]["ownership_defect"]["holder"], "stale");
  EXPECT_FALSE(rows[4].contains("ownership_defect"));
}

TEST(Predicates, OpenTerminalAndPhases) {
  EXPECT_FALSE(gs::is_open_entry(J(R"({"completed_at":""})")));
  EXPECT_FALSE(gs::is_terminal_entry(J(R"({"completed_at":""})")));
  EXPECT_FALSE(gs::is_open_entry(J(R"({"superseded_by":"n-2"})")));
  EXPECT_TRUE(gs::is_open_entry(J(R"({"superseded_by":"n-2","supersession":{"verified_at":null}})")));
  EXPECT_FALSE(gs::is_open_entry(J(R"({"superseded_by":"n-2","supersession":{"verified_at":"t"}})")));
  EXPECT_FALSE(gs::is_terminal_entry(J(R"({"status":"deferred","deferred_kind":"later"})")));
  EXPECT_TRUE(gs::is_terminal_entry(J(R"({"status":"deferred","deferred_kind":"wont_do"})")));
  EXPECT_FALSE(gs::is_terminal_entry(J(R"({"completed_at":"deferred:2024-01-02T03:04:05+00:00"})")));
  EXPECT_TRUE(gs::is_terminal_entry(J(R"({"completed_at":"2024-01-02"})")));
  EXPECT_FALSE(gs::is_open_phase_row(
      J(R"({"phase":"execute","harness":"h","session_id":"s","started_at":"t","ended_at":null})"), "execute"));
  EXPECT_FALSE(
      gs::is_open_phase_row(J(R"({"phase":"execute","harness":"  ","session_id":"s","started_at":"t"})"), "execute"));
  EXPECT_TRUE(
      gs::is_open_phase_row(J(R"({"phase":"execute","harness":"h","session_id":"s","started_at":"t"})"), "execute"));
}

TEST(Predicates, SessionIndexOrder) {
  Rows rows = {
      Json{
          {"id", "n1"},
          {"status", "done"},
          {"sessions", Json::array({Json{{"session_id", "ABC123"}, {"started_at", "2024-01-03"}, {"ended_at", "x"}}})}},
      Json{{"id", "n2"},
           {"status", "ready"},
           {"sessions", Json::array({Json{{"session_id", "abc123"}, {"started_at", "2024-01-01"}}})}},
      Json{
          {"id", "n3"},
          {"status", "in_review"},
          {"sessions", Json::array({Json{{"session_id", "abc123"}, {"phase", "ship"}, {"started_at", "2024-01-05"}}})}},
      Json{{"id", "n4"}, {"status", "ready"}, {"sessions", Json::array({Json{{"session_id", "ses_ABC"}}})}},
  };
  auto idx = gs::sessions_index_with(rows, true);
  ASSERT_EQ(idx["abc123"].size(), 3u);
  EXPECT_EQ(idx["abc123"][0].first, "n2");  // open first
  EXPECT_EQ(idx["abc123"][1].first, "n3");  // then closed, newest first
  EXPECT_EQ(idx["abc123"][2].first, "n1");
  EXPECT_TRUE(idx.count("ses_ABC"));
  EXPECT_EQ(gs::sessions_index_with(rows, false)["abc123"].size(), 2u);
  auto ws = gs::work_state(idx, "ABC123");
  EXPECT_EQ(ws.kind, gs::WorkState::Kind::Working);
  EXPECT_EQ(ws.node_id, "n2");
  EXPECT_EQ(gs::work_state_key("SES_X"), "ses_x");
  EXPECT_EQ(gs::work_state_key("ses_X"), "ses_X");
}

TEST(Policies, BlankTextAndProseBudget) {
  Rows prior = {J(R"({"id":"a","title":"   "})")};
  EXPECT_FALSE(gs::refuse_new_empty_presence(prior, {J(R"({"id":"a","title":"   "})")}));
  auto why = gs::refuse_new_empty_presence(prior, {J(R"({"id":"a","title":"  "})")});
  ASSERT_TRUE(why);
  EXPECT_EQ(*why,
            "refusing to persist an empty 'title' on entry 'a': pass real content, or remove the key to clear it");
  auto noid = gs::refuse_new_empty_presence({}, {J(R"({"details":""})")});
  ASSERT_TRUE(noid);
  EXPECT_NE(noid->find("'<no id>'"), std::string::npos);

  // In a graph split over threads the earliest refused row is still the one
  // named, with its first refused field, whichever slice finishes first.
  Rows many, many_prior;
  for (int i = 0; i < 3 * static_cast<int>(jiv::slices::kLightSplitFrom); ++i) {
    many.push_back(Json{{"id", "n-" + std::to_string(i)}, {"title", "T"}});
    many_prior.push_back(many.back());
  }
  many.back()["details"] = "";
  many[1500]["title"] = " ";
  many[1500]["completion_note"] = "";
  many[4000]["details"] = "";
  many_prior[4000]["details"] = "";  // stored blank before: not new
  auto earliest = gs::refuse_new_empty_presence(many_prior, many);
  ASSERT_TRUE(earliest);
  EXPECT_EQ(*earliest,
            "refusing to persist an empty 'completion_note' on entry 'n-1500': pass real content, or remove the key to "
            "clear it");
  many[1500] = many_prior[1500];
  auto last = gs::refuse_new_empty_presence(many_prior, many);
  ASSERT_TRUE(last);
  EXPECT_NE(last->find("'details' on entry 'n-6143'"), std::string::npos) << *last;

  auto row_with = [](const char* id, size_t details) {
    return Json{{"id", id}, {"details", std::string(details, 'x')}};
  };
  EXPECT_TRUE(gs::enforce_node_state_policy({}, {row_with("n", 5000)}));
  auto over = gs::enforce_node_state_policy({}, {row_with("n", 5001)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "prose budget exceeded on n: details=5001 state=0 total=5001 limit=5000. Put long evidence in a file, then "
            "note its path.");
  EXPECT_TRUE(gs::enforce_node_state_policy({row_with("n", 6000)}, {row_with("n", 5500)}));
  EXPECT_FALSE(gs::enforce_node_state_policy({row_with("n", 6000)}, {row_with("n", 6100)}));
  Json migrated = J(R"({"id":"m","details":"a","note_history":[],"progress_notes":[1]})");
  EXPECT_FALSE(gs::enforce_node_state_policy({migrated}, {J(R"({"id":"m","details":"b","progress_notes":[1,2]})")}));
  EXPECT_TRUE(gs::enforce_node_state_policy({migrated}, {J(R"({"id":"m","details":"b","progress_notes":[1]})")}));
}

// In a graph split over threads the prose policy names the earliest refused
// row, whichever slice finishes first and whichever rule refuses it.
TEST(Policies, NodeStatePolicyNamesTheEarliestRefusedRow) {
  const int n = 3 * static_cast<int>(jiv::slices::kLightSplitFrom);
  Rows prior;
  for (int i = 0; i < n; ++i) prior.push_back(Json{{"id", "n-" + std::to_string(i)}, {"details", "short"}});
  auto grown = [](Json row) {  // over the budget and longer than before
    row["details"] = std::string(6000, 'x');
    return row;
  };
  auto migrated_grown = [](Json row) {  // a migrated row whose notes grew
    row["details"] = "other";
    row["progress_notes"] = Json::array({1});
    return row;
  };
  struct Case {
    std::vector<std::pair<int, bool>> bad;  // (row, grown notes instead of prose)
    const char* want;
  } cases[] = {
      {{{n - 1, false}, {1500, false}}, "prose budget exceeded on n-1500:"},
      {{{n - 1, false}, {4000, true}}, "refusing to grow progress_notes on migrated node n-4000:"},
      {{{4000, false}, {2, true}, {n - 5, false}}, "refusing to grow progress_notes on migrated node n-2:"},
  };
  for (const auto& c : cases) {
    Rows stored = prior, rows = prior;
    for (auto [at, notes] : c.bad) {
      if (notes) stored[static_cast<size_t>(at)]["note_history"] = Json::array();
      rows[static_cast<size_t>(at)] = notes ? migrated_grown(rows[static_cast<size_t>(at)]) : grown(rows[static_cast<size_t>(at)]);
    }
    auto got = gs::enforce_node_state_policy(stored, rows);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
  }
  EXPECT_TRUE(gs::enforce_node_state_policy(prior, prior));
}

TEST(Policies, PlanPathsAndCurationKey) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plans/./a//b.md", "plans/a/b.md"}, {"a/../../b", "../b"}, {"/a/../../b", "/b"}, {"a/..", "."}, {"/", "/"}};
  for (const auto& c : cases)
    EXPECT_EQ(gs::normalize_plan_path(std::string_view(c.in)), std::optional<std::string>(c.out)) << c.in;
  Rows rows = {J(R"({"id":"a","plan_path":"plans/x.md"})"), J(R"({"id":"b","plan_path":"./plans/x.md"})")};
  EXPECT_EQ(gs::plan_path_owner_conflict(rows, std::string_view("b"), std::string_view("./plans/x.md")),
            std::optional<std::string>("a"));
  EXPECT_FALSE(gs::plan_path_owner_conflict({rows[0]}, std::string_view("a"), std::string_view("plans/x.md")));
  EXPECT_EQ(gs::curation_key(J(R"({"title":"x"})")), gs::curation_key(J(R"({"title":"y","size":null})")));
  EXPECT_NE(gs::curation_key(J(R"({"blocked_by":["a","b"]})")), gs::curation_key(J(R"({"blocked_by":["b","a"]})")));
}

TEST(Canonical, ChildrenAndKeyOrder) {
  Rows rows = {J(R"({"z_extra":1,"title":"P","claimed_at":"x","id":"p"})"),
               J(R"({"id":"n-9","parent":"p","status":"done"})"),
               J(R"({"id":"n-10","parent":"p","status":"ready","blocked_by":["gone"]})"),
               J(R"({"id":"n-2","parent":"p"})"),
               J(R"({"id":"self","parent":"self"})"),
               J(R"({"id":"num","parent":5})")};
  gs::canonicalize_entries(rows);
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys[1], "title");
  EXPECT_EQ(keys[2], "children");
  EXPECT_EQ(keys.back(), "z_extra");
  EXPECT_FALSE(rows[0].contains("claimed_at"));
  const Json& kids = rows[0]["children"];
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0]["id"], "n-10");
  EXPECT_EQ(kids[0]["status"], "blocked");  // derived, not stored
  EXPECT_EQ(kids[1]["id"], "n-2");
  EXPECT_EQ(kids[2]["status"], "done");
  EXPECT_EQ(rows[4]["children"], Json::array());
}

TEST(Canonical, KeysOfOneRankKeepTheirOrder) {
  // Known keys go in canonical order; keys it does not know keep the order they
  // came in, after every known one, whatever their names.
  struct Case {
    const char* row;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"zz":1,"title":"t","aa":2,"claimed_at":"x","id":"a","mm":3})", {"id", "title", "zz", "aa", "mm"}},
      {R"({"mm":3,"aa":2,"zz":1,"id":"b","status":"ready"})", {"id", "status", "mm", "aa", "zz"}},
      {R"({"id":"c","status":"ready","title":"t","zz":1})", {"id", "status", "title", "zz"}},
  };
  for (const auto& c : cases) {
    Rows rows = {J(c.row)};
    gs::canonicalize_entries(rows);
    std::vector<std::string> got;
    for (auto it = rows[0].begin(); it != rows[0].end(); ++it)
      if (std::find(c.want.begin(), c.want.end(), it.key()) != c.want.end() || it.key() == "claimed_at")
        got.push_back(it.key());
    EXPECT_EQ(got, c.want) << c.row;
  }
}

TEST(Canonical, ChildListsSurviveRowsGrowingUnderThem) {
  // Children listed before their parents, none with a `children` member yet:
  // each row grows as its list is added, before the later parents are reached.
  Rows rows;
  for (int p = 0; p < 12; ++p)
    for (int k = 0; k < 3; ++k)
      rows.push_back(
          Json{{"id", "c" + std::to_string(p) + "-" + std::to_string(k)}, {"parent", "p" + std::to_string(p)}});
  for (int p = 0; p < 12; ++p) rows.push_back(Json{{"id", "p" + std::to_string(p)}});
  rows.push_back(Json{{"id", "p0"}});  // a later duplicate id lists nothing
  gs::compute_children(rows);
  for (int p = 0; p < 12; ++p) {
    const Json& kids = rows[36 + static_cast<size_t>(p)]["children"];
    ASSERT_EQ(kids.size(), 3u) << p;
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(kids[static_cast<size_t>(k)]["id"], "c" + std::to_string(p) + "-" + std::to_string(k));
  }
  EXPECT_EQ(rows.back()["children"], Json::array());
  EXPECT_EQ(rows[0]["children"], Json::array());
}

// A graph split over threads in which one row alone names a parent: wherever
// that row falls, the parent lists it, and every other row gets an empty list.
// A row naming itself, a row that is not there or no text names no parent.
TEST(Canonical, OneRowNamingAParentIsListedWhereverItFalls) {
  constexpr size_t kRows = 3 * jiv::slices::kLightSplitFrom;
  auto id_of = [](size_t i) { return "n-" + std::to_string(i); };
  struct Case {
    const char* name;
    size_t child;
    Json parent;  // null: the child's own id
    bool listed;
  };
  const Case cases[] = {
      {"the first row", 0, "n-5", true},
      {"a middle row", kRows / 2, "n-5", true},
      {"the last row", kRows - 1, "n-5", true},
      {"a parent after its child", 7, id_of(kRows - 2), true},
      {"its own id", kRows - 1, nullptr, false},
      {"a row not there", kRows - 1, "gone", false},
      {"a number", kRows - 1, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows;
    for (size_t i = 0; i < kRows; ++i) rows.push_back(Json{{"id", id_of(i)}, {"title", "T"}});
    rows[c.child]["parent"] = c.parent.is_null() ? Json(id_of(c.child)) : c.parent;
    gs::compute_children(rows);
    const size_t parent_at = c.parent == "n-5" ? 5 : kRows - 2;
    for (size_t i = 0; i < kRows; ++i) {
      const Json& kids = rows[i]["children"];
      if (c.listed && i == parent_at) {
        ASSERT_EQ(kids.size(), 1u) << i;
        EXPECT_EQ(kids[0]["id"], id_of(c.child));
      } else {
        ASSERT_EQ(kids, Json::array()) << i;
      }
    }
  }
}

// A child list already on a row is left in place only when it is exactly the
// list a rebuild gives; each case's rows must end as rows without any list do.
TEST(Canonical, ChildListsInPlaceAreKeptOnlyWhenExact) {
  struct Case {
    const char* name;
    const char* children;  // the parent's list before the pass
  };
  const Case cases[] = {
      {"exact", R"([{"id":"k-1","title":"Kid","project":null,"status":"ready"}])"},
      {"a stale title", R"([{"id":"k-1","title":"Old","project":null,"status":"ready"}])"},
      {"a stale status", R"([{"id":"k-1","title":"Kid","project":null,"status":"done"}])"},
      {"members in another order", R"([{"title":"Kid","id":"k-1","project":null,"status":"ready"}])"},
      {"a member too many", R"([{"id":"k-1","title":"Kid","project":null,"status":"ready","x":1}])"},
      {"a number written otherwise", R"([{"id":"k-1","title":"Kid","project":1.0,"status":"ready"}])"},
      {"a child that left", R"([{"id":"k-1","title":"Kid","project":null,"status":"ready"},{"id":"k-0"}])"},
      {"not a list", R"({"id":"k-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* project : {"null", "1"}) {
      SCOPED_TRACE(project);
      Rows rows = {
          J(std::string(R"({"id":"p","title":"Parent","children":)") + c.children + "}"),
          J(std::string(R"({"id":"k-1","title":"Kid","parent":"p","status":"ready","project":)") + project + "}"),
          J(std::string(R"({"id":"lone","children":)") + c.children + "}")};
      // Each list sits last on its row, where a fresh one is appended.
      Rows fresh = rows;
      for (auto& r : fresh) r.erase("children");
      gs::compute_children(rows);
      gs::compute_children(fresh);
      std::vector<std::string> got, want;
      for (const auto& r : rows) got.push_back(gs::to_python_json(r));
      for (const auto& r : fresh) want.push_back(gs::to_python_json(r));
      EXPECT_EQ(got, want);
    }
  }
}

TEST(Policies, UnderiveBlockedRestoresStoredStatus) {
  Rows stored = {J(R"({"id":"a","status":"ready","blocked_by":["b"]})"), J(R"({"id":"b","status":"in_progress"})")};
  Rows rows = stored;
  gs::apply_defaults(rows, false);
  ASSERT_EQ(rows[0]["status"], "blocked");
  gs::underive_blocked(rows, stored);
  EXPECT_EQ(rows[0]["status"], "ready");
  EXPECT_EQ(rows[1]["status"], "in_progress");
}

TEST(Recompute, DerivedMembersKeepTheirPlaces) {
  // `blocked_reason` is cleared where it stands or appended, a defect is
  // dropped from its place, and a derived status is appended after both.
  struct Case {
    const char* row;
    const char* want;
  } cases[] = {
      {R"({"id":"a","status":"ready"})",
       R"({"id":"a","status":"ready","locked_by":null,"session_id":null,"locked_by_harness":null,"locked_by_harness_session":null,"blocked_reason":null})"},
      {R"({"id":"b","blocked_reason":"x","ownership_defect":{"kind":"k"},"title":"t"})",
       R"({"id":"b","blocked_reason":null,"title":"t","locked_by":null,"session_id":null,"locked_by_harness":null,"locked_by_harness_session":null})"},
      {R"({"id":"c","ownership_defect":null,"completed_at":"2025-01-01T00:00:00Z"})",
       R"({"id":"c","completed_at":"2025-01-01T00:00:00Z","locked_by":null,"locked_by_harness":null,"locked_by_harness_session":null,"blocked_reason":null,"status":"done"})"},
  };
  for (const auto& c : cases) {
    Rows rows = {J(c.row)};
    gs::recompute_statuses_with_plan_rungs(rows, nullptr);
    EXPECT_EQ(rows.front().dump(), c.want) << c.row;
  }
}

// A graph large enough that the per-row passes split it over threads gives each
// row what the same passes give its group alone. Groups share no ids, so a row
// that comes out otherwise took something from a row in another slice: children
// listed before their parents, a parent's duplicate far after it, rows out of
// key order, lock fields to fill, blockers inside and outside the group.
TEST(Canonical, LargeGraphGivesEachRowWhatItsGroupAloneGives) {
  const std::string lock_time = ago(std::chrono::seconds(60));
  auto group_rows = [&](int g, int part) {
    std::string p = "g" + std::to_string(g) + "-";
    Rows out;
    if (part == 0) {
      out.push_back(J(R"({"id":")" + p + R"(k2","parent":")" + p + R"(top","title":"Second"})"));
      out.push_back(J(R"({"id":")" + p + R"(k1","parent":")" + p +
                      R"(top","status":"done","completed_at":"2024-01-01T00:00:00Z"})"));
      out.push_back(
          J(R"({"id":")" + p + R"(k3","parent":")" + p + R"(top","blocked_by":[")" + p + R"(k2"],"project":"x"})"));
      out.push_back(
          J(R"({"id":")" + p + R"(k4","parent":")" + p + R"(top","blocked_by":["nowhere"],"session_id":"s-1"})"));
      out.push_back(J(R"({"id":")" + p + R"(k5","parent":")" + p + R"(mid","locked_by":"s-2","locked_at":")" +
                      lock_time + R"("})"));
    } else if (part == 1) {
      out.push_back(J(R"({"z_extra":1,"title":"Top","claimed_at":"x","id":")" + p + R"(top"})"));
      out.push_back(J(R"({"id":")" + p + R"(mid","parent":")" + p + R"(top","status":"ready"})"));
      out.push_back(J(R"({"id":")" + p + R"(self","parent":")" + p + R"(self"})"));
    } else {
      out.push_back(J(R"({"id":")" + p + R"(top","title":"Again"})"));  // a later duplicate lists nothing
    }
    return out;
  };
  constexpr int kGroups = 250;
  Rows whole;
  for (int part = 0; part < 3; ++part)
    for (int g = 0; g < kGroups; ++g)
      for (auto& r : group_rows(g, part)) whole.push_back(std::move(r));
  ASSERT_GE(whole.size(), jiv::slices::kLightSplitFrom);
  auto pipeline = [](Rows& rows) {
    gs::apply_defaults(rows, false);
    gs::recompute_statuses_with_plan_rungs(rows, nullptr);
    gs::canonicalize_entries(rows);
  };
  pipeline(whole);
  for (int g = 0; g < kGroups; ++g) {
    SCOPED_TRACE(g);
    Rows alone;
    for (int part = 0; part < 3; ++part)
      for (auto& r : group_rows(g, part)) alone.push_back(std::move(r));
    pipeline(alone);
    std::string p = "g" + std::to_string(g) + "-";
    std::vector<std::string> got, want;
    for (const auto& r : whole)
      if (r["id"].get<std::string>().rfind(p, 0) == 0) got.push_back(gs::to_python_json(r));
    for (const auto& r : alone) want.push_back(gs::to_python_json(r));
    EXPECT_EQ(got, want);
  }
  // The duplicate of a parent keeps no list, wherever the slices fall.
  EXPECT_EQ(whole.back()["children"], Json::array());
  EXPECT_EQ((*gs::find_row(whole, "g0-top"))["children"].size(), 5u);
}

// The status recompute over a graph it splits over threads gives each row what
// it gives the row's group alone: the legacy spellings, a legacy deferral, plan
// rungs, ownership defects and roll-ups through two levels, with parents in
// one slice and their children in others.
TEST(Recompute, LargeGraphGivesEachRowWhatItsGroupAloneGives) {
  const std::string stale = ago(std::chrono::hours(30 * 24));
  auto group_rows = [&](int g, int part) {
    std::string p = "r" + std::to_string(g) + "-";
    auto row = [&](const std::string& tail) { return J(R"({"id":")" + p + tail); };
    Rows out;
    if (part == 0) {
      out.push_back(row(R"(leaf","parent":")" + p + R"(mid","completed_at":"2024-01-01T00:00:00Z"})"));
      out.push_back(row(R"(old","parent":")" + p + R"(top","completed_at":"deferred:2024-02-02T00:00:00Z"})"));
      out.push_back(row(R"(held","priority":"high","locked_by":"s-9","locked_at":")" + stale + R"("})"));
      out.push_back(row(R"(pr","parent":")" + p + R"(busy","pr_number":7,"status":"claimed","priority":"low"})"));
    } else if (part == 1) {
      out.push_back(row(R"(top","status":"ready","blocked_reason":"x"})"));
      out.push_back(row(R"(mid","parent":")" + p + R"(top","ownership_defect":{"kind":"k"}})"));
      out.push_back(row(R"(busy","status":"ready"})"));
    } else {
      out.push_back(row(R"(planned"})"));
      out.push_back(row(R"(designed","status":"claimed"})"));
    }
    return out;
  };
  gs::PlanRungs rungs;
  constexpr int kGroups = 400;
  for (int g = 0; g < kGroups; ++g) {
    rungs["r" + std::to_string(g) + "-planned"] = "stub";
    rungs["r" + std::to_string(g) + "-designed"] = "Design";
  }
  Rows whole;
  for (int part = 0; part < 3; ++part)
    for (int g = 0; g < kGroups; ++g)
      for (auto& r : group_rows(g, part)) whole.push_back(std::move(r));
  ASSERT_GE(whole.size(), jiv::slices::kLightSplitFrom);
  gs::recompute_statuses_with_plan_rungs(whole, &rungs);
  for (int g = 0; g < kGroups; ++g) {
    SCOPED_TRACE(g);
    Rows alone;
    for (int part = 0; part < 3; ++part)
      for (auto& r : group_rows(g, part)) alone.push_back(std::move(r));
    gs::recompute_statuses_with_plan_rungs(alone, &rungs);
    std::string p = "r" + std::to_string(g) + "-";
    std::vector<std::string> got, want;
    for (const auto& r : whole)
      if (r["id"].get<std::string>().rfind(p, 0) == 0) got.push_back(r.dump());
    for (const auto& r : alone) want.push_back(r.dump());
    EXPECT_EQ(got, want);
  }
  // What each group gets, so that a rule lost in both paths alike still shows.
  auto status = [&](const std::string& id) { return (*gs::find_row(whole, "r7-" + id))["status"]; };
  EXPECT_EQ(status("leaf"), "done");
  EXPECT_EQ(status("mid"), "done");
  EXPECT_EQ(status("old"), "deferred");
  EXPECT_EQ(status("top"), "idea");  // no plan: idea; one child deferred, so not rolled up to done
  EXPECT_EQ(status("pr"), "in_review");
  EXPECT_EQ(status("busy"), "in_progress");
  EXPECT_EQ(status("held"), "in_progress");
  EXPECT_EQ(status("planned"), "idea");
  EXPECT_EQ(status("designed"), "design");
  const Json& held = *gs::find_row(whole, "r7-held");
  EXPECT_EQ(held["priority"], "p1");
  EXPECT_EQ(held["ownership_defect"]["kind"], "stale-active-owner-unverified");
  EXPECT_FALSE(gs::find_row(whole, "r7-mid")->contains("ownership_defect"));
  EXPECT_EQ((*gs::find_row(whole, "r7-old"))["deferred_at"], "2024-02-02T00:00:00Z");
}

// Canonical rows where only a few were put back in place, raw, come out of the
// patch as the whole set's canonical form: every list a changed row can reach
// (through its parent, its id, or a readiness that reads it) is redone.
TEST(Canonical, ChangedRowsGiveWhatTheWholeSetGives) {
  const Rows base = {
      J(R"({"title":"Epic","id":"e-1"})"),
      J(R"({"id":"e-2","title":"Other epic","project":"p"})"),
      J(R"({"id":"c-1","title":"First","parent":"e-1"})"),
      J(R"({"id":"c-2","title":"Second","parent":"e-1","status":"in_progress"})"),
      J(R"({"id":"b-1","title":"Blocker"})"),
      J(R"({"id":"d-1","title":"Dependant","parent":"e-2","blocked_by":["b-1"]})"),
      J(R"({"id":"s-1","title":"Old","superseded_by":"s-2"})"),
      J(R"({"id":"s-2","title":"Newer"})"),
      J(R"({"id":"s-3","title":"Newest"})"),
      J(R"({"id":"d-2","title":"Behind the chain","parent":"e-1","blocked_by":["s-1"]})"),
      J(R"({"id":"u-1","title":"First of two"})"),
      J(R"({"id":"k-1","title":"Under the twins","parent":"u-1"})"),
      J(R"({"id":"u-1","title":"Second of two"})"),
      J(R"({"id":"o-1","title":"Orphan","parent":"gone"})"),
      J(R"({"id":"x-1","title":"Bystander"})"),
  };
  struct Case {
    const char* name;
    std::function<void(Rows&)> change;
  } cases[] = {
      {"a child moves to another parent", [&](Rows& r) { row(r, "c-2")["parent"] = "e-2"; }},
      {"a row becomes a child", [&](Rows& r) { row(r, "x-1")["parent"] = "e-2"; }},
      {"a child leaves its parent", [&](Rows& r) { row(r, "c-1")["parent"] = nullptr; }},
      {"a row names a parent that is missing", [&](Rows& r) { row(r, "x-1")["parent"] = "nowhere"; }},
      {"a row takes the id an orphan names as parent", [&](Rows& r) { row(r, "x-1")["id"] = "gone"; }},
      {"a parent is renamed away from its children", [&](Rows& r) { row(r, "e-1")["id"] = "e-9"; }},
      {"a child's title changes", [&](Rows& r) { row(r, "c-1")["title"] = "First, renamed"; }},
      {"a blocker completes, so its dependant's summary changes",
       [&](Rows& r) { row(r, "b-1")["completed_at"] = "2029-01-01T00:00:00+00:00"; }},
      {"the end of a supersession chain completes, so the row behind it is ready",
       [&](Rows& r) { row(r, "s-2")["completed_at"] = "2029-01-01T00:00:00+00:00"; }},
      {"the chain grows by a link", [&](Rows& r) { row(r, "s-2")["superseded_by"] = "s-3"; }},
      {"the first of two rows sharing an id takes another id", [&](Rows& r) { row(r, "u-1")["id"] = "u-2"; }},
      {"two children swap parents",
       [&](Rows& r) {
         row(r, "c-1")["parent"] = "e-2";
         row(r, "d-1")["parent"] = "e-1";
       }},
      {"a changed row comes back with its keys out of order and a lock",
       [&](Rows& r) {
         Json& x = row(r, "x-1");
         x = J(R"({"title":"Bystander","claimed_at":"x","session_id":"ses_a","id":"x-1","parent":"e-1"})");
       }},
  };
  Rows canonical = base;
  gs::canonicalize_entries(canonical);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows after = base;
    c.change(after);
    Rows want = after;
    gs::canonicalize_entries(want);
    Rows got = canonical, was;
    std::vector<size_t> changed;
    for (size_t i = 0; i < base.size(); ++i)
      if (after[i] != base[i]) {
        changed.push_back(i);
        was.push_back(got[i]);
        got[i] = after[i];
      }
    ASSERT_FALSE(changed.empty());
    gs::canonicalize_changed(got, changed, was);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].dump(), want[i].dump()) << i;
  }
}

// Rows finished whole, then brought up to date where rows changed, against
// the same rows finished whole after the change: every case alone from the
// same start, then all of them one after another on the rows kept from the
// case before, so that the statuses kept from before the overlay are kept up
// to date too.
TEST(Defaults, FinishingChangedRowsGivesWhatFinishingTheWholeSetGives) {
  const char* const kDone = "2029-01-01T00:00:00+00:00";
  const Rows base = {
      J(R"({"title":"Epic","id":"e-1"})"),
      J(R"({"id":"e-2","title":"Other epic","project":"p"})"),
      J(R"({"id":"c-1","title":"First","parent":"e-1"})"),
      J(R"({"id":"c-2","title":"Second","parent":"e-1","status":"in_progress"})"),
      J(R"({"id":"b-1","title":"Blocker"})"),
      J(R"({"id":"d-1","title":"Dependant","parent":"e-2","blocked_by":["b-1"],"status":"in_progress"})"),
      J(R"({"id":"s-1","title":"Old","superseded_by":"s-2"})"),
      J(R"({"id":"s-2","title":"Newer"})"),
      J(R"({"id":"s-3","title":"Newest"})"),
      J(R"({"id":"d-2","title":"Behind the chain","parent":"e-1","blocked_by":["s-1"],"status":"claimed"})"),
      J(R"({"id":"u-1","title":"First of two"})"),
      J(R"({"id":"k-1","title":"Under the twins","parent":"u-1","blocked_by":["u-1"]})"),
      J(R"({"id":"u-1","title":"Second of two","status":"design"})"),
      Json(7),
      J(R"({"id":"o-1","title":"Orphan","parent":"gone"})"),
      J(R"({"id":"x-1","title":"Bystander","status":5})"),
      J(R"({"id":"l-1","title":"Held","session_id":"ses_a","claimed_at":"2029-01-01T00:00:00Z"})"),
  };
  struct Case {
    const char* name;
    std::function<void(Rows&)> change;
  } cases[] = {
      {"a child moves to another parent", [&](Rows& r) { row(r, "c-2")["parent"] = "e-2"; }},
      {"a row becomes a child", [&](Rows& r) { row(r, "x-1")["parent"] = "e-2"; }},
      {"a child leaves its parent", [&](Rows& r) { row(r, "c-1")["parent"] = nullptr; }},
      {"a parent is renamed away from its children", [&](Rows& r) { row(r, "e-1")["id"] = "e-9"; }},
      {"a blocked row takes another status of its own", [&](Rows& r) { row(r, "d-1")["status"] = "design"; }},
      {"a blocker completes, so its dependant is back at its own status",
       [&](Rows& r) { row(r, "b-1")["completed_at"] = kDone; }},
      {"a blocker is deferred", [&](Rows& r) { row(r, "b-1")["status"] = "deferred"; }},
      {"a ready row gains a blocker", [&](Rows& r) { row(r, "x-1")["blocked_by"] = Json::array({"c-1"}); }},
      {"a row names a blocker that is missing", [&](Rows& r) { row(r, "c-1")["blocked_by"] = Json::array({"no"}); }},
      {"the end of a supersession chain completes, so the row behind it is ready",
       [&](Rows& r) { row(r, "s-2")["completed_at"] = kDone; }},
      {"the chain grows by a link", [&](Rows& r) { row(r, "s-2")["superseded_by"] = "s-3"; }},
      {"the first of two rows sharing an id takes another id", [&](Rows& r) { row(r, "u-1")["id"] = "u-2"; }},
      {"the second of two rows sharing an id completes",
       [&](Rows& r) {
         for (auto& x : r)
           if (x.is_object() && x.value("title", "") == "Second of two") x["completed_at"] = kDone;
       }},
      {"a lock is taken and a claim time given",
       [&](Rows& r) {
         Json& x = row(r, "c-1");
         x["locked_by"] = "ses_b";
         x["claimed_at"] = "2029-02-01T00:00:00Z";
         x.erase("locked_at");
       }},
      {"a lock is let go", [&](Rows& r) { row(r, "l-1")["locked_by"] = nullptr; }},
      {"a completed row keeps its session", [&](Rows& r) { row(r, "l-1")["completed_at"] = kDone; }},
      {"a status spelled the old way", [&](Rows& r) { row(r, "s-3")["status"] = "claimed"; }},
      {"a row takes the id an orphan names as parent", [&](Rows& r) { row(r, "x-1")["id"] = "gone"; }},
  };
  // The export's rows, each with its own defaults, finished.
  auto filled = [](Rows rows) {
    for (auto& r : rows) gs::fill_row_defaults(r);
    return rows;
  };
  auto whole = [&](const Rows& rows) {
    Rows out = filled(rows);
    gs::finish_defaults(out, true);
    return out;
  };
  // Brings `kept` (finished from `from`) over to `to`.
  auto patch = [&](Rows& kept, gs::FinishState& st, const Rows& from, const Rows& to) {
    std::vector<size_t> changed;
    for (size_t i = 0; i < from.size(); ++i)
      if (to[i] != from[i]) {
        changed.push_back(i);
        kept[i] = to[i];
        gs::fill_row_defaults(kept[i]);
      }
    ASSERT_FALSE(changed.empty());
    ASSERT_TRUE(gs::finish_changed(kept, changed, st));
  };
  Rows start = filled(base);
  gs::FinishState start_state;
  gs::finish_defaults_keeping(start, start_state);
  expect_same_rows(start, whole(base));
  // The case that matters most for the kept statuses: the dependant shows as
  // blocked while its blocker is open.
  ASSERT_EQ(row(start, "d-1")["status"], "blocked");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows after = base;
    c.change(after);
    Rows kept = start;
    auto st = start_state;
    patch(kept, st, base, after);
    expect_same_rows(kept, whole(after));
  }
  Rows now = base, kept = start;
  auto st = start_state;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("in a run: ") + c.name);
    Rows next = now;
    c.change(next);
    patch(kept, st, now, next);
    expect_same_rows(kept, whole(next));
    now = std::move(next);
  }
}

// A run of rows of changing layouts through one key order, which carries each
// row's layout over to the next: each row's members come out in canonical key
// order (the known keys by rank, the others, `claimed_at` among them, after
// them in their own order), `claimed_at` is noticed wherever it sits (also
// where the row before had it too), and a row already in that order is left as
// it is. The rows share keys at the same places as the rows before them, known
// and unknown, and swap known keys for unknown ones of nearly the same text
// there; the keys run from one byte to more than sixteen.
TEST(KeyOrder, EachRowOfARunComesOutInCanonicalKeyOrder) {
  struct Case {
    const char* row;
    std::vector<std::string> order;
  };
  const std::vector<Case> run = {
      {R"({"id":"a","title":"T","status":"ready","zeta":1,"beta":2})", {"id", "status", "title", "zeta", "beta"}},
      {R"({"id":"a","title":"T","status":"ready","zeta":1,"beta":2})", {"id", "status", "title", "zeta", "beta"}},
      {R"({"zeta":1,"id":"a","beta":2,"title":"T"})", {"id", "title", "zeta", "beta"}},
      {R"({"title":"T","id":"a","beta":2,"zeta":1})", {"id", "title", "beta", "zeta"}},
      {R"({"title":"T","id":"a","status":"ready","zeta":1})", {"id", "status", "title", "zeta"}},
      {R"({"id":"a","claimed_at":"x","status":"ready","title":"T"})", {"id", "status", "title", "claimed_at"}},
      {R"({"id":"a","claimed_at":"x","title":"T","status":"ready"})", {"id", "status", "title", "claimed_at"}},
      {R"({"id":"a","claimed_at":"x","title":"T","status":"ready"})", {"id", "status", "title", "claimed_at"}},
      {R"({"id":"a","claimed_atx":"x","title":"T","status":"ready"})", {"id", "status", "title", "claimed_atx"}},
      {R"({"q":0,"locked_by_harness_session":null,"locked_by_harness":null,"id":"a","source_parent_session":null})",
       {"id", "locked_by_harness", "locked_by_harness_session", "source_parent_session", "q"}},
      {R"({"q":0,"locked_by_harness":null,"locked_by_harness_session":null,"id":"a","source_parent_sessioN":null})",
       {"id", "locked_by_harness", "locked_by_harness_session", "q", "source_parent_sessioN"}},
      {R"({"queued_reason":null,"queued_at":null,"touched_at":"t","id":"a","ownership_defect":null,"x":[]})",
       {"id", "ownership_defect", "touched_at", "queued_at", "queued_reason", "x"}},
      {R"({"id":"a","status":"ready","slug":"s","title":"T","priority":"p2","rank":null,"type":"feature"})",
       {"id", "status", "slug", "title", "priority", "rank", "type"}},
      {R"({"id":"a","status":"ready","slug":"s","title":"T","priority":"p2","rank":null,"typo":"feature"})",
       {"id", "status", "slug", "title", "priority", "rank", "typo"}},
      {R"({})", {}},
      {R"({"only":1})", {"only"}},
  };
  gs::KeyOrder carried;
  for (const auto& c : run) {
    SCOPED_TRACE(c.row);
    const Json row = Json::parse(c.row);
    const auto& members = row.get_ref<const Json::object_t&>();
    const std::vector<size_t>* order = carried.of(members);
    std::vector<std::string> got, as_is;
    for (size_t k = 0; k < members.size(); ++k) {
      as_is.push_back((members.begin() + static_cast<std::ptrdiff_t>(k))->first);
      size_t at = order ? (*order)[k] : k;
      got.push_back((members.begin() + static_cast<std::ptrdiff_t>(at))->first);
    }
    EXPECT_EQ(got, c.order);
    EXPECT_EQ(order == nullptr, c.order == as_is);
    EXPECT_EQ(carried.had_claimed_at(), row.contains("claimed_at"));
  }
}

// The prior statuses kept for finished rows, brought up to date after a write,
// and the recompute that redoes only the moved rows and the parents above
// them: each must give what the whole-set passes give, row for row and byte
// for byte, on steps where a narrower pass could go wrong.
TEST(Recompute, KeptPriorStatusesAndMovedRowsGiveWhatTheWholeSetGives) {
  const char* const kDone = "2029-01-01T00:00:00+00:00";
  Rows base = {
      J(R"({"id":"e-1","title":"Epic"})"),
      J(R"({"id":"c-1","title":"First","parent":"e-1","completed_at":"2029-01-01T00:00:00+00:00"})"),
      J(R"({"id":"c-2","title":"Second","parent":"e-1"})"),
      J(R"({"id":"g-1","title":"Grand epic"})"),
      J(R"({"id":"p-1","title":"Middle","parent":"g-1"})"),
      J(R"({"id":"k-1","title":"Grand-child","parent":"p-1"})"),
      // Stored as ready although every child is done: the whole recompute rolls it up.
      J(R"({"id":"e-3","title":"Stale epic","status":"ready"})"),
      J(R"({"id":"d-3","title":"Done under stale","parent":"e-3","completed_at":"2029-01-01T00:00:00+00:00"})"),
      J(R"({"id":"f-1","title":"Deferred epic","deferred_at":"2029-01-01T00:00:00+00:00"})"),
      J(R"({"id":"f-2","title":"Under deferred","parent":"f-1"})"),
      J(R"({"id":"q-1","title":"Superseded epic","superseded_by":"q-9"})"),
      J(R"({"id":"q-2","title":"Under superseded","parent":"q-1"})"),
      J(R"({"id":"m-1","title":"Completed epic","completed_at":"2029-01-01T00:00:00+00:00"})"),
      J(R"({"id":"m-2","title":"Under completed","parent":"m-1","status":"in_progress"})"),
      J(R"({"id":"b-1","title":"Blocker"})"),
      J(R"({"id":"w-1","title":"Waiting","blocked_by":["b-1"],"status":"design"})"),
      // Stored as blocked: while its blocker is open the overlay's reason turns
      // it back to ready, and once the blocker completes it stays blocked.
      J(R"({"id":"w-3","title":"Blocked by hand","blocked_by":["b-1"],"status":"blocked"})"),
      J(R"({"id":"s-1","title":"Old","superseded_by":"s-2"})"),
      J(R"({"id":"s-2","title":"Newer"})"),
      J(R"({"id":"w-2","title":"Behind the chain","blocked_by":["s-1"]})"),
      J(R"({"id":"l-1","title":"Held long ago","locked_by":"ses_a","locked_at":"2020-01-01T00:00:00Z"})"),
      J(R"({"id":"r-1","title":"Legacy deferral","completed_at":"deferred:2029-01-01T00:00:00Z"})"),
      J(R"({"id":"x-1","title":"Bystander","status":5})"),
      J(R"({"id":"l-2","title":"Held now","locked_by":"ses_b","locked_at":"NOW","status":"in_progress"})"),
      J(R"({"id":"o-1","title":"Executing","sessions":[{"phase":"execute","harness":"claude","session_id":"ses_c","started_at":"NOW"}],"status":"in_progress"})"),
  };
  // Locks and open sessions taken just now, fresh when the statuses are kept
  // and old some hours later, with the clock moved on.
  row(base, "l-2")["locked_at"] = ago(std::chrono::seconds(60));
  row(base, "o-1")["sessions"][0]["started_at"] = ago(std::chrono::seconds(60));
  struct Case {
    const char* name;
    std::function<void(Rows&)> change;
    bool id_moves;  // an id moves: the narrowed passes refuse
  };
  const std::vector<Case> cases = {
      {"a child completes, so its parent rolls up to done", [&](Rows& r) { row(r, "c-2")["completed_at"] = kDone; },
       false},
      {"a grand-child goes in progress, so two ancestors roll up",
       [&](Rows& r) { row(r, "k-1")["status"] = "in_progress"; }, false},
      {"a grand-child opens a pull request", [&](Rows& r) { row(r, "k-1")["pr_number"] = 7; }, false},
      {"a bystander is renamed while a stored parent disagrees with its children",
       [&](Rows& r) { row(r, "x-1")["title"] = "Renamed"; }, false},
      {"the done child of the stale parent reopens", [&](Rows& r) { row(r, "d-3")["completed_at"] = nullptr; }, false},
      {"a child of a deferred parent goes in progress", [&](Rows& r) { row(r, "f-2")["status"] = "in_progress"; },
       false},
      {"a child of a superseded parent completes", [&](Rows& r) { row(r, "q-2")["completed_at"] = kDone; }, false},
      {"a child of a completed parent is let go", [&](Rows& r) { row(r, "m-2")["status"] = "ready"; }, false},
      {"a blocker completes, so its dependant is back at its own status",
       [&](Rows& r) { row(r, "b-1")["completed_at"] = kDone; }, false},
      {"the end of a supersession chain completes", [&](Rows& r) { row(r, "s-2")["completed_at"] = kDone; }, false},
      {"a lock held too long is let go", [&](Rows& r) { row(r, "l-1")["locked_by"] = nullptr; }, false},
      {"a parent is moved under another parent", [&](Rows& r) { row(r, "p-1")["parent"] = "e-1"; }, false},
      {"a row takes another id", [&](Rows& r) { row(r, "x-1")["id"] = "x-2"; }, true},
  };
  // The prior rows as the locked mutation works them out from the whole set.
  auto whole_prior = [](const Rows& finished, const Rows& stored) {
    Rows prior;
    for (const auto& r : finished) prior.push_back(gs::status_inputs(r));
    gs::underive_blocked(prior, stored);
    gs::recompute_statuses_with_plan_rungs(prior, nullptr);
    return prior;
  };
  gs::FinishState start_state;
  const Rows start = finished_of(base, &start_state);
  auto kept = gs::prior_statuses(start, base);
  ASSERT_TRUE(kept.has_value());
  expect_same_rows(kept->rows, whole_prior(start, base));
  // What makes the cases below tell the paths apart: the stale parent rolls
  // up only in the recompute, the dependant shows as blocked, and the legacy
  // deferral and the old lock are rewritten by their rows' own rules.
  ASSERT_EQ(row(kept->rows, "e-3")["status"], "done");
  ASSERT_EQ((*by_id(start, "w-1"))["status"], "blocked");
  ASSERT_EQ(row(kept->rows, "w-1")["status"], "design");
  ASSERT_EQ(row(kept->rows, "w-3")["status"], "ready");
  ASSERT_EQ(row(kept->rows, "r-1")["status"], "deferred");
  ASSERT_TRUE(row(kept->rows, "l-1").contains("ownership_defect"));
  // A row whose own rules read an age may come out otherwise on every write,
  // so it is never taken as settled; a plain row is.
  auto at = [&](const char* id) { return static_cast<size_t>(by_id(start, id) - start.data()); };
  EXPECT_FALSE(kept->settled[at("l-2")]);
  EXPECT_FALSE(kept->settled[at("o-1")]);
  EXPECT_TRUE(kept->settled[at("b-1")]);
  EXPECT_TRUE(kept->settled[at("e-1")]);
  // A status that is not a text reads as touched on every write.
  EXPECT_TRUE(kept->touched_alone[at("x-1")]);

  const std::vector<size_t> identity = own_places(base.size());
  // The rows the step edits hold the finished rows' members, in their order
  // or in another one.
  auto reversed = [](Rows rows) {
    for (auto& r : rows) {
      Json out = Json::object();
      const auto& members = r.get_ref<const Json::object_t&>();
      for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = it->second;
      r = std::move(out);
    }
    return rows;
  };
  for (const auto& c : cases)
    for (bool reorder : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(reorder ? "members in another order" : "members in the finished rows' order");
      // The step edits the finished rows; the whole path and the narrowed one
      // then underive and recompute them.
      Rows after = reorder ? reversed(start) : start;
      c.change(after);
      const std::vector<size_t> moved = places_differing(after, reorder ? reversed(start) : start);
      ASSERT_FALSE(moved.empty());
      Rows whole = after;
      gs::underive_blocked_at(whole, base, identity);
      gs::recompute_statuses_with_plan_rungs(whole, nullptr);
      Rows narrow = after;
      gs::underive_blocked_moved(narrow, base, *kept, moved);
      Rows underived = after;
      gs::underive_blocked_at(underived, base, identity);
      expect_same_rows(narrow, underived);
      auto redone = gs::recompute_statuses_moved(narrow, *kept, moved);
      EXPECT_EQ(redone.has_value(), !c.id_moves);
      if (redone) {
        expect_same_rows(narrow, whole);
        std::vector<char> was_redone(after.size(), 0);
        for (size_t i : *redone) was_redone.at(i) = 1;
        for (size_t i = 0; i < after.size(); ++i) {
          if (!was_redone[i]) {
            EXPECT_EQ(gs::curation_key(narrow[i]), gs::curation_key(kept->rows[i])) << i;
            // Such a row is stamped as touched as its prior row alone says.
            std::string prior_status = kept->rows[i].value("status", Json("")).is_string()
                                           ? kept->rows[i]["status"].get<std::string>()
                                           : std::string();
            EXPECT_EQ(gs::touched_against(narrow[i], kept->rows[i], prior_status), kept->touched_alone[i] != 0) << i;
          }
        }
      } else {
        expect_same_rows(narrow, underived);
      }

      // The same change stored: the kept prior statuses brought up to it.
      Rows stored = base;
      gs::FinishState st = start_state;
      Rows finished = start;
      std::vector<size_t> changed;
      ASSERT_NO_FATAL_FAILURE(store_change(stored, finished, st, c.change, changed));
      auto fresh = gs::prior_statuses(finished, stored);
      ASSERT_TRUE(fresh.has_value());
      // The rows whose overlay finishing redid are found among those reading
      // a changed row, or among all rows when what finishing kept is not given.
      for (const gs::FinishState* finishing :
           {static_cast<const gs::FinishState*>(&st), static_cast<const gs::FinishState*>(nullptr)}) {
        SCOPED_TRACE(finishing ? "with what finishing kept" : "without what finishing kept");
        gs::PriorStatuses brought = *kept;
        bool fits = gs::prior_statuses_changed(brought, finished, stored, changed, finishing);
        EXPECT_EQ(fits, !c.id_moves);
        if (fits) {
          expect_same_rows(brought.rows, fresh->rows);
          expect_same_rows(brought.rows, whole_prior(finished, stored));
          EXPECT_EQ(brought.rolled, fresh->rolled);
          EXPECT_EQ(brought.settled, fresh->settled);
          EXPECT_EQ(brought.underived, fresh->underived);
        }
      }
    }

  // A run of the cases, each stored in turn, with the kept statuses brought
  // up to each one (or worked out again where an id moved), and every next
  // step recomputed narrowly against them.
  Rows stored = base;
  gs::FinishState st = start_state;
  Rows finished = start;
  gs::PriorStatuses now = *kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("in a run: ") + c.name);
    Rows after = finished;
    c.change(after);
    const std::vector<size_t> moved = places_differing(after, finished);
    Rows whole = after, narrow = after;
    gs::underive_blocked_at(whole, stored, identity);
    gs::recompute_statuses_with_plan_rungs(whole, nullptr);
    gs::underive_blocked_moved(narrow, stored, now, moved);
    if (!gs::recompute_statuses_moved(narrow, now, moved)) gs::recompute_statuses_with_plan_rungs(narrow, nullptr);
    expect_same_rows(narrow, whole);

    std::vector<size_t> changed;
    ASSERT_NO_FATAL_FAILURE(store_change(stored, finished, st, c.change, changed));
    if (!gs::prior_statuses_changed(now, finished, stored, changed, &st)) {
      auto again = gs::prior_statuses(finished, stored);
      ASSERT_TRUE(again.has_value());
      now = std::move(*again);
    }
    expect_same_rows(now.rows, whole_prior(finished, stored));
  }
}

TEST(Recompute, RowsMovedToAnotherParentGiveWhatTheWholeSetGives) {
  const char* const kDone = "2029-01-01T00:00:00+00:00";
  const Rows base = {
      J(R"({"id":"a-1","title":"All done"})"),
      J(R"({"id":"a-2","title":"Done","parent":"a-1","completed_at":"2029-01-01T00:00:00+00:00"})"),
      J(R"({"id":"a-3","title":"Done too","parent":"a-1","completed_at":"2029-01-01T00:00:00+00:00"})"),
      // Stored as its last roll-up left it, with one active child.
      J(R"({"id":"b-1","title":"Busy","status":"in_progress"})"),
      J(R"({"id":"b-2","title":"Active","parent":"b-1","status":"in_progress"})"),
      J(R"({"id":"g-1","title":"Grand"})"),
      J(R"({"id":"p-1","title":"Middle","parent":"g-1"})"),
      J(R"({"id":"k-1","title":"Deep","parent":"p-1","status":"in_review"})"),
      J(R"({"id":"l-9","title":"Leaf"})"),
      // Two parents of each other, one with a done child: the roll-up reads
      // the mate reached later with the status it holds before its own turn.
      J(R"({"id":"y-1","title":"Ring one","parent":"y-2"})"),
      J(R"({"id":"y-2","title":"Ring two","parent":"y-1","status":"in_progress"})"),
      J(R"({"id":"y-3","title":"Under the ring","parent":"y-1","completed_at":"2029-01-01T00:00:00+00:00"})"),
      J(R"({"id":"z-1","title":"Loose","status":"in_progress"})"),
  };
  struct Case {
    const char* name;
    std::function<void(Rows&)> change;
  };
  const std::vector<Case> cases = {
      {"a done child leaves for a leaf, which rolls up to done", [](Rows& r) { row(r, "a-3")["parent"] = "l-9"; }},
      {"the only child leaves its parent", [](Rows& r) { row(r, "b-2")["parent"] = "a-1"; }},
      {"a parent with a child below moves under another parent", [](Rows& r) { row(r, "p-1")["parent"] = "a-1"; }},
      {"a row moves from the top to under a chain", [](Rows& r) { row(r, "z-1")["parent"] = "k-1"; }},
      {"a move closes a cycle", [](Rows& r) { row(r, "g-1")["parent"] = "k-1"; }},
      {"a move opens a cycle", [](Rows& r) { row(r, "y-2").erase("parent"); }},
      {"a row moves into a cycle", [](Rows& r) { row(r, "z-1")["parent"] = "y-2"; }},
      {"a row leaves a cycle's mate", [](Rows& r) { row(r, "y-3")["parent"] = "b-1"; }},
      {"a row names an unknown parent", [](Rows& r) { row(r, "b-2")["parent"] = "nope-1"; }},
      {"a row names itself", [](Rows& r) { row(r, "k-1")["parent"] = "k-1"; }},
      {"a parent is cleared", [](Rows& r) { row(r, "k-1")["parent"] = nullptr; }},
      {"two rows trade parents, one of them completing", [&](Rows& r) {
         row(r, "a-2")["parent"] = "b-1";
         row(r, "b-2")["parent"] = "a-1";
         row(r, "b-2")["completed_at"] = kDone;
       }},
  };
  const std::vector<size_t> identity = own_places(base.size());
  // Each case from the same start, then all of them one after another, the
  // kept statuses brought up to each stored change in turn.
  gs::FinishState start_state;
  const Rows start = finished_of(base, &start_state);
  auto kept = gs::prior_statuses(start, base);
  ASSERT_TRUE(kept.has_value());
  for (bool in_a_run : {false, true}) {
    Rows stored = base, finished = start;
    gs::FinishState st = start_state;
    gs::PriorStatuses now = *kept;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(in_a_run ? "in a run" : "alone");
      if (!in_a_run) {
        stored = base, finished = start, st = start_state;
        now = *kept;
      }
      Rows after = finished;
      c.change(after);
      const std::vector<size_t> moved = places_differing(after, finished);
      Rows whole = after, narrow = after;
      gs::underive_blocked_at(whole, stored, identity);
      gs::recompute_statuses_with_plan_rungs(whole, nullptr);
      gs::underive_blocked_moved(narrow, stored, now, moved);
      auto redone = gs::recompute_statuses_moved(narrow, now, moved);
      ASSERT_TRUE(redone.has_value());
      expect_same_rows(narrow, whole);
      std::vector<char> was_redone(after.size(), 0);
      for (size_t i : *redone) was_redone.at(i) = 1;
      for (size_t i = 0; i < after.size(); ++i)
        if (!was_redone[i]) {
          EXPECT_EQ(gs::curation_key(narrow[i]), gs::curation_key(now.rows[i])) << "row " << i;
        }

      std::vector<size_t> changed;
      ASSERT_NO_FATAL_FAILURE(store_change(stored, finished, st, c.change, changed));
      auto fresh = gs::prior_statuses(finished, stored);
      ASSERT_TRUE(fresh.has_value());
      ASSERT_TRUE(gs::prior_statuses_changed(now, finished, stored, changed, &st));
      expect_same_rows(now.rows, fresh->rows);
      EXPECT_EQ(now.rolled, fresh->rolled);
      EXPECT_EQ(now.touched_alone, fresh->touched_alone);
      EXPECT_EQ(now.plan.order, fresh->plan.order);
      EXPECT_EQ(now.plan.kids, fresh->plan.kids);
      EXPECT_EQ(now.plan.up, fresh->plan.up);
    }
  }
}

// A step on rows copied from the finished rows in canonical form, then the
// passes the locked mutation runs before the canonical form: the child lists
// written only around the rows that changed (those the step moved and those
// whose status the passes rewrote) against the lists of the whole set.
TEST(Canonical, CopiedRowsGiveWhatTheWholeSetGives) {
  const char* const kDone = "2029-01-01T00:00:00+00:00";
  const Rows base = {
      J(R"({"id":"top","title":"Top","status":"ready"})"),
      J(R"({"id":"mid","title":"Middle","parent":"top","status":"ready"})"),
      J(R"({"id":"leaf","title":"Leaf","parent":"mid","status":"ready"})"),
      J(R"({"id":"e-1","title":"Epic","project":"p"})"),
      J(R"({"id":"e-2","title":"Other epic"})"),
      J(R"({"id":"c-1","title":"First","parent":"e-1"})"),
      J(R"({"id":"c-2","title":"Second","parent":"e-1","status":"in_progress"})"),
      J(R"({"id":"b-1","title":"Blocker"})"),
      J(R"({"id":"d-1","title":"Dependant","parent":"e-2","blocked_by":["b-1"]})"),
      J(R"({"id":"s-1","title":"Old","superseded_by":"s-2"})"),
      J(R"({"id":"s-2","title":"Newer"})"),
      J(R"({"id":"d-2","title":"Behind the chain","parent":"e-1","blocked_by":["s-1"]})"),
      J(R"({"id":"d-3","title":"Blocked by a stranger","parent":"e-2","blocked_by":["nobody"]})"),
      J(R"({"id":"x-1","title":"Bystander"})"),
      J(R"({"id":"h-1","title":"Held","status":"in_progress"})"),
      J(R"({"id":"c-3","title":"Third","parent":"h-1","status":"in_progress"})"),
      // Blocked in the finished rows, in review by its own rules in every step.
      J(R"({"id":"pr-1","title":"In review","parent":"h-1","status":"ready","pr_number":7,"blocked_by":["b-1"]})"),
  };
  struct Case {
    const char* name;
    std::function<void(Rows&)> change;
  } cases[] = {
      {"a child's title changes", [&](Rows& r) { row(r, "c-1")["title"] = "First, renamed"; }},
      {"a child leaves a parent whose status stays", [&](Rows& r) { row(r, "c-3")["parent"] = "e-2"; }},
      {"a child's status changes", [&](Rows& r) { row(r, "c-1")["status"] = "design"; }},
      {"a child is deferred", [&](Rows& r) { row(r, "c-2")["deferred_at"] = kDone; }},
      {"a child is deferred the legacy way", [&](Rows& r) { row(r, "c-1")["completed_at"] = "deferred:x"; }},
      {"a row becomes a child", [&](Rows& r) { row(r, "x-1")["parent"] = "e-2"; }},
      {"a child leaves its parent", [&](Rows& r) { row(r, "c-1")["parent"] = nullptr; }},
      {"a child moves to another parent", [&](Rows& r) { row(r, "c-2")["parent"] = "e-2"; }},
      {"a leaf completes and the roll-up completes the parents above it",
       [&](Rows& r) { row(r, "leaf")["completed_at"] = kDone; }},
      {"a blocker completes, so its dependant's summary changes",
       [&](Rows& r) { row(r, "b-1")["completed_at"] = kDone; }},
      {"a blocker is deferred", [&](Rows& r) { row(r, "b-1")["status"] = "deferred"; }},
      {"the end of a supersession chain completes", [&](Rows& r) { row(r, "s-2")["completed_at"] = kDone; }},
      {"a child's blocker becomes known", [&](Rows& r) { row(r, "x-1")["id"] = "nobody"; }},
      {"a child gains a member no summary reads", [&](Rows& r) { row(r, "c-1")["zz_unknown"] = "kept"; }},
      {"a parent's title changes, which its children do not read",
       [&](Rows& r) { row(r, "e-1")["title"] = "Epic, renamed"; }},
      {"two children swap parents and one completes",
       [&](Rows& r) {
         row(r, "c-1")["parent"] = "e-2";
         row(r, "d-1")["parent"] = "e-1";
         row(r, "d-1")["completed_at"] = kDone;
       }},
  };
  Rows finished = base;
  gs::finish_defaults(finished, true);
  gs::canonicalize_entries(finished);
  const std::vector<size_t> identity = own_places(base.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = finished;
    const gs::StatusMembers before = gs::status_members(rows);
    c.change(rows);
    std::vector<size_t> moved;
    Rows moved_was;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i] != finished[i]) {
        moved.push_back(i);
        Json links = Json::object();
        links["id"] = finished[i]["id"];
        if (finished[i].contains("parent")) links["parent"] = finished[i]["parent"];
        moved_was.push_back(std::move(links));
      }
    ASSERT_FALSE(moved.empty());
    gs::underive_blocked_at(rows, base, identity);
    gs::recompute_statuses_with_plan_rungs(rows, nullptr);
    Rows want = rows, got = rows;
    gs::canonicalize_entries(want);
    gs::canonicalize_copied(got, moved, moved_was, before);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].dump(), want[i].dump()) << i;
  }
}
