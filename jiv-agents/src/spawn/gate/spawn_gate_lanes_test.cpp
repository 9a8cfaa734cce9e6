// The lane axes of the gate: lead share and succession, the account and lane
// quota locks, the login check and the registry schema check.
#include "spawn/gate/spawn_gate_lanes.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/version/version.h"
#include "fleet/capacity/capacity.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"
#include "spawn/gate/lanes.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::spawn_gate_lanes {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using state::AgentStatus;

// Resolved from the environment on each call rather than once, so it follows whatever agents home
// is in force at that moment.
fs::path registry() { return paths::AgentsHome::from_env().registry_json(); }

// The neutral base for the other builders: without a role level it is no lead, and without
// `spawned_by_session` a live one would land in the unattributed list.
state::RegistryEntry row(const std::string& name, AgentStatus status = AgentStatus::Live) {
  state::RegistryEntry r;
  r.name = name;
  r.short_id = name;
  r.cwd = "/w";
  r.harness = "claude";
  r.status = status;
  return r;
}

// Sets the two things share_reading needs to count a lead, a role level and a non-empty session.
// The scope is derived from the name, so leads with different names never share one.
state::RegistryEntry lead(const std::string& name, const std::string& session) {
  auto r = row(name);
  r.role_level = 1;
  r.role_scope = "ep-" + name;
  r.harness_session_id = session;
  return r;
}

// The worker's own session, "hs-" plus its name, is kept apart from `by`, the session charged with
// it. Passing nullopt for `by` makes the row unattributed.
state::RegistryEntry worker(const std::string& name, std::optional<std::string> by,
                            AgentStatus status = AgentStatus::Live) {
  auto r = row(name, status);
  r.harness_session_id = "hs-" + name;
  r.spawned_by_session = std::move(by);
  return r;
}

// Replaces the whole agent list, so rows from an earlier call do not linger. A failed ASSERT here
// leaves just this helper; the calling test runs on.
void write_rows(const std::vector<state::RegistryEntry>& rows) {
  auto done = state::update_registry(registry(), [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// check_lead_share divides `max_live`, so `n` is the number the leads share.
capacity::Effective cap_of(std::uint32_t n) {
  capacity::Effective e;
  e.max_live = n;
  e.ceiling = n;
  return e;
}

// Checks the arithmetic through share_reading and the decision through check_lead_share on the
// same rows, so a wrong refusal can be told from a wrong count.
TEST(LeadShare, TheCapIsSharedEvenlyAmongTheLeads) {
  struct Case {
    const char* what;
    std::uint32_t cap, leads, held;
    std::uint32_t share;
    bool refused;
  };
  // The pairs sit on either side of the limit: with cap 10 and three leads the share is 3, so two
  // held pass and three are refused. Cap 2 over five leads would round down to 0 and shows the
  // floor of 1, and the last two show that a share of 1 also applies when no lead row exists.
  const Case cases[] = {
      {"cap 10, three leads, two held", 10, 3, 2, 3, false},
      {"cap 10, three leads, three held", 10, 3, 3, 3, true},
      {"cap 2, five leads", 2, 5, 0, 1, false},
      {"cap 2, five leads, one held", 2, 5, 1, 1, true},
      {"no lead rows, one held", 3, 0, 1, 1, true},
      {"no lead rows, none held", 3, 0, 0, 1, false},
  };
  for (const auto& c : cases) {
    std::vector<state::RegistryEntry> rows;
    // The sessions run from "sess-0" upward, so the asker "sess-asker" is on no lead row and does
    // not raise the lead count above `c.leads`.
    for (std::uint32_t i = 0; i < c.leads; ++i) rows.push_back(lead("lead" + std::to_string(i), "sess-" + std::to_string(i)));
    for (std::uint32_t i = 0; i < c.held; ++i) rows.push_back(worker("w" + std::to_string(i), "sess-asker"));
    // Neither an exited worker of the asker nor another lead's worker is held.
    rows.push_back(worker("gone", "sess-asker", AgentStatus::Exited));
    // With no leads, "sess-0" belongs to no row at all; the worker still names a spawner, so it is
    // neither held by the asker nor unattributed.
    rows.push_back(worker("theirs", "sess-0"));
    write_rows(rows);
    const auto r = share_reading(registry(), c.cap, std::string("sess-asker"));
    EXPECT_EQ(r.leads, c.leads) << c.what;
    EXPECT_EQ(r.share, c.share) << c.what;
    EXPECT_EQ(r.held, c.held) << c.what;
    ::testing::internal::CaptureStderr();
    // The refusal text is printed by the check itself and is not part of the returned object,
    // hence the capture around this one call.
    auto refusal = check_lead_share(registry(), cap_of(c.cap), std::string("sess-asker"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(refusal.has_value(), c.refused) << c.what;
    if (!refusal) continue;
    EXPECT_EQ(refusal->exit_code, 80);
    EXPECT_FALSE(refusal->receipt);
    EXPECT_EQ(refusal->event["reason"], "lead_share");
    EXPECT_EQ(refusal->event["lead"], "sess-asker");
    EXPECT_EQ(refusal->event["held"], c.held);
    EXPECT_EQ(refusal->event["max_live"], c.cap);
    // "sess-asker" is cut to its first eight characters here, although the event just checked
    // carries it whole.
    EXPECT_NE(err.find("spawn-gate: lead sess-ask holds " + std::to_string(c.held) + " of "), std::string::npos) << err;
    EXPECT_NE(err.find("; the rows charged to you are w0"), std::string::npos) << err;
  }
}

TEST(LeadShare, NoCallerOrAnUnreadableRegistryNeverRefuses) {
  // Two workers held against cap 1 and no leads is a share of 1, already exceeded. A caller "s"
  // would be refused on these rows, so each pass below comes from the missing caller or the
  // unreadable registry.
  write_rows({worker("w0", "s"), worker("w1", "s")});
  EXPECT_FALSE(check_lead_share(registry(), cap_of(1), std::nullopt));
  EXPECT_FALSE(check_lead_share(registry(), cap_of(1), std::string()));
  // A row that does not decode makes the registry unreadable.
  {
    // Goes through the raw document because a typed row cannot hold a number as its name.
    auto w = registry_store::begin(registry());
    ASSERT_TRUE(w);
    Json doc = w->document();
    doc["agents"].push_back(Json{{"name", 5}});
    ASSERT_TRUE(std::move(*w).commit(doc));
  }
  // Confirms that the registry really is unreadable; otherwise the checks below would be testing
  // an ordinary one.
  ASSERT_FALSE(registry_read::load(registry()));
  const auto r = share_reading(registry(), 1, std::string("s"));
  // Unset, not zero: a held count of 0 would claim that the registry had been read.
  EXPECT_FALSE(r.leads || r.share || r.held || r.held_rows || r.unattributed);
  EXPECT_FALSE(check_lead_share(registry(), cap_of(1), std::string("s")));
}

TEST(LeadShare, UnattributedRowsShowFiveNamesThenDots) {
  // One lead and cap 1 make the share 1, which "mine" alone fills. The seven rows added next have
  // no spawner and must not add to the held count.
  std::vector<state::RegistryEntry> rows{lead("l", "sess-l"), worker("mine", "sess-l")};
  for (int i = 1; i <= 7; ++i) rows.push_back(worker("u" + std::to_string(i), std::nullopt));
  write_rows(rows);
  ::testing::internal::CaptureStderr();
  auto refusal = check_lead_share(registry(), cap_of(1), std::string("sess-l"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refusal);
  // The trailing newline in the expected text pins this clause as the end of the message, after
  // the list of charged rows.
  EXPECT_NE(err.find("; 7 live row(s) name nobody and sit in the unattributed bucket (u1, u2, u3, u4, u5...)\n"),
            std::string::npos)
      << err;
  // The event lists the charged worker alone; the unattributed names appear on stderr but not
  // under `held_rows`.
  EXPECT_EQ(json_text::compact_dumps(refusal->event["held_rows"]), R"(["mine"])");
}

// Covers each way succession_replaces can turn a caller away before asking team_settle, and then
// both a rejected and an accepted answer from it.
TEST(Succession, OnlyTheSoleLiveHolderIsReplaced) {
  t::EnvScope env("JIV_AGENT_SELF", std::nullopt);
  // Holders share the scope "ep-1" that the test asks about, and differ by name and session.
  auto holder = [](const std::string& name, const std::string& session) {
    auto r = row(name);
    r.role_scope = "ep-1";
    r.harness_session_id = session;
    return r;
  };
  auto second = holder("bob", "s2");
  // Shares session "s1" with ada but sits in another scope. The caller is still ambiguous, because
  // rows are matched on session alone and before the scope is used.
  auto twice = holder("ada-again", "s1");
  twice.role_scope = "ep-7";
  struct Case {
    const char* what;
    std::vector<state::RegistryEntry> rows;
    std::optional<std::string> caller;
    std::string want;  // the replaced name, or the reason word
    bool replaced;
  };
  // The first four cases return before team_settle is asked. The last two reach it with the same
  // caller, and differ just in whether bob also holds "ep-1".
  const Case cases[] = {
      {"no caller", {holder("ada", "s1")}, std::nullopt, "no_caller", false},
      {"empty caller", {holder("ada", "s1")}, std::string(), "no_caller", false},
      {"caller on no row", {holder("ada", "s1")}, std::string("s9"), "caller_not_live", false},
      {"caller on two rows", {holder("ada", "s1"), twice}, std::string("s1"), "caller_ambiguous", false},
      {"another holder too", {holder("ada", "s1"), second}, std::string("s1"), "caller_not_sole_holder", false},
      {"sole holder", {holder("ada", "s1")}, std::string("s1"), "ada", true},
  };
  for (const auto& c : cases) {
    auto got = succession_replaces(c.rows, c.caller, "ep-1");
    // Reads the value or the error depending on which is present, so a mismatch prints the name or
    // reason word that came back.
    ASSERT_EQ(got.has_value(), c.replaced) << c.what << ": " << (got ? *got : got.error());
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.what;
  }
}

// ---- account and lane locks ----

// A stand-in `jiv` that binds every account to `dir`, and a stand-in `claude`
// that answers the login probe with `answer`.
struct StandIns {
  fs::path bin = t::tree() / "bin";
  fs::path calls = t::tree() / "calls";
  t::EnvScope env;
  StandIns(const fs::path& dir, const std::string& answer, bool ok)
      : env({{"PATH", (t::tree() / "bin").string() + ":/usr/bin:/bin"},
             {"JIV_BIN", (t::tree() / "bin" / "jiv").string()},
             {"JIV_RUNTIME_STATE_PATH", (t::tree() / "runtime.json").string()}}) {
    // Each script logs its call before it answers, which lets a test prove that a probe did or did
    // not run. The answer is placed between single quotes in the shell text, so it must not
    // contain one.
    script("jiv", "echo jiv \"$@\" >> " + calls.string() + "\necho CLAUDE_CONFIG_DIR=" + dir.string() + "\n");
    script("claude", "echo claude >> " + calls.string() + "\necho '" + answer + "'\nexit " + (ok ? "0" : "1") + "\n");
  }
  void script(const std::string& name, const std::string& body) {
    t::write_file(bin / name, "#!/bin/sh\n" + body);
    // The file has to be executable before it can be run by name; the permissions are replaced by
    // read, write and execute for the owner.
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // The log does not exist until a script has run, so a missing file reads as no calls.
  std::string seen() const { return fs::exists(calls) ? t::read_file(calls) : ""; }
};

TEST(AccountLogin, ALoggedOutAccountIsRefusedWithItsLoginCommand) {
  const fs::path dir = t::tree() / "acct-dir";
  const std::string out = R"({"is_error":true,"result":"OAuth token revoked · Please run /login"})";
  StandIns s(dir, out, false);
  std::vector<std::string> warnings;
  // "default" and a provider other than anthropic are never probed.
  EXPECT_FALSE(check_account_login(std::nullopt, "default", warnings));
  EXPECT_FALSE(check_account_login(std::string("openai"), "work", warnings));
  // Has to come before the "work" call below, which does run the scripts and fills the log.
  EXPECT_EQ(s.seen(), "");
  auto r = check_account_login(std::string("anthropic"), "work", warnings);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 78);
  EXPECT_EQ(json_text::compact_dumps(*r->receipt),
            R"({"status":"refused","reason":"account_not_logged_in","account":"work","config_dir":")" + dir.string() +
                R"(","detail":"OAuth token revoked \u00b7 Please run /login","remedy":"CLAUDE_CONFIG_DIR=)" +
                dir.string() + R"( claude /login"})");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "spawn-gate: account work cannot log in (OAuth token revoked · Please run /login); refusing; "
                         "no worker launched; run: CLAUDE_CONFIG_DIR=" + dir.string() + " claude /login");
  // The probe also leaves an entry for the account in login-probes.json under the agents home.
  EXPECT_NE(t::read_file(paths::AgentsHome::from_env().path() / "login-probes.json").find("\"work\""),
            std::string::npos);
}

TEST(AccountLogin, AnInconclusiveProbeOnlyAddsANote) {
  // Same error flag and exit status as the logged-out case; just the text differs. So a failed
  // probe alone does not refuse, and the message decides. The blanks around "overloaded" are gone
  // in the expected note.
  StandIns s(t::tree() / "d", R"({"is_error":true,"result":" overloaded "})", false);
  std::vector<std::string> warnings;
  EXPECT_FALSE(check_account_login(std::nullopt, "work", warnings));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "spawn-gate note: account work login probe inconclusive (error with no dead-login marker: overloaded); "
            "not refusing on it");
  // Shows that an unset provider still leads to a probe when the account is a named one, and that
  // the note comes from a real answer.
  EXPECT_NE(s.seen().find("claude"), std::string::npos);
}

// A refusal needs both a limit that is still ahead and an error that is not too old; a missing
// error time does not count as old.
TEST(AccountQuotaLock, AFreshRateLimitRefusesUntilItEnds) {
  // Serves here for JIV_RUNTIME_STATE_PATH, which points at the runtime.json that each case
  // writes.
  StandIns s(t::tree() / "d", "{}", true);
  const double now = 1'800'000'000;
  // Pins the time to 2027-01-15 08:00:00 UTC, so `now + 600` must show as 08:10:00 and as
  // 1800000600 in the receipt.
  time_text::testing::FixedClock clock(time_text::Clock::from_time_t(static_cast<std::time_t>(now)));
  struct Case {
    const char* what;
    std::string account;
    Json health;
    bool refused;
  };
  // The second and third cases differ from the first by the error time alone: absent still
  // refuses, two hours old does not. A limit that ended one second ago admits even with a recent
  // error.
  const Case cases[] = {
      {"limited, recent error", "work", Json{{"rate_limited_until", now + 600}, {"last_error_at", now - 10}}, true},
      {"limited, no error time", "work", Json{{"rate_limited_until", now + 600}}, true},
      {"limited, error two hours old", "work", Json{{"rate_limited_until", now + 600}, {"last_error_at", now - 7200}},
       false},
      {"limit passed", "work", Json{{"rate_limited_until", now - 1}, {"last_error_at", now - 10}}, false},
      {"default is never checked", "default", Json{{"rate_limited_until", now + 600}}, false},
      {"no entry", "other", Json{{"rate_limited_until", now + 600}}, false},
  };
  for (const auto& c : cases) {
    Json health = Json::object();
    // For "other" the limit is filed under "work", so its lookup finds nothing. "default" does get
    // an entry of its own, so that case passes because of its name and not for want of data.
    health[c.account == "other" ? "work" : c.account] = c.health;
    t::write_file(t::tree() / "runtime.json", json_text::compact_dumps(Json{{"provider_health", health}}));
    std::vector<std::string> warnings;
    auto r = check_account_quota_lock(t::tree(), c.account, warnings);
    ASSERT_EQ(r.has_value(), c.refused) << c.what;
    if (!r) continue;
    EXPECT_EQ(r->exit_code, 78);
    EXPECT_EQ(json_text::compact_dumps(*r->receipt),
              R"({"status":"refused","reason":"provider_quota_lock","account":"work","resets_at":1800000600})");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "spawn-gate: account work is rate-limited until 2027-01-15 08:10:00 UTC; refusing; no worker launched");
  }
}

// Starts without members or a reset; the cases add those through the helpers below, so what
// decides a case is visible in its row.
provider_cap::CapLane lane(const std::string& name, const std::string& provider, const std::string& state) {
  provider_cap::CapLane l;
  l.lane = name;
  l.provider = provider;
  l.account = "acct-" + name;
  l.state = state;
  return l;
}

// A capped member whose `newest_assistant` stamp gives the time from which the age of the cap is
// judged.
provider_cap::CapMember capped_at(const std::string& stamp) {
  provider_cap::CapMember m;
  m.name = "m";
  m.capped = true;
  m.newest_assistant = stamp;
  return m;
}

TEST(LaneQuotaLock, TheSnapshotDecidesWhichLanesRefuse) {
  const fs::path home = paths::AgentsHome::from_env().path();
  const std::int64_t now = 1'800'000'000;
  time_text::testing::FixedClock clock(time_text::Clock::from_time_t(static_cast<std::time_t>(now)));
  // One minute short of the five-hour limit, 17940 seconds before the fixed clock. With
  // `five_hours` at exactly 18000 seconds the two stamps bracket it: the first still refuses, the
  // second no longer does.
  const std::string capped_stamp = time_text::rfc3339_like_from_secs(now - (4 * 3600 + 59 * 60));
  const std::string five_hours = time_text::rfc3339_like_from_secs(now - 5 * 3600);
  // Takes the lane by value and returns it, so calls can be nested and a lane used in two cases,
  // such as `tz`, is not altered.
  auto with_reset = [](provider_cap::CapLane l, std::optional<std::int64_t> reset,
                       std::optional<std::int64_t> passed = std::nullopt) {
    l.reset_epoch = reset;
    l.reset_passed_epoch = passed;
    return l;
  };
  auto with_member = [](provider_cap::CapLane l, provider_cap::CapMember m) {
    l.members.push_back(std::move(m));
    return l;
  };
  // Names the record that lacks a time zone. It has to come back both in the receipt's list and in
  // the warning's advice on what to set.
  auto tz = lane("anthropic/b", "anthropic", "open");
  tz.missing_reset_timezone = {"rec-b"};
  struct Case {
    const char* what;
    std::vector<provider_cap::CapLane> lanes;
    std::string receipt;  // "" admits
    std::string warning;  // "" adds none
  };
  // A known reset outranks the members: one second past, it admits even with a member capped 4 h
  // 59 min ago. Without a reset, that same cap refuses as unknown. The state "open" does not
  // prevent a refusal, and the note on unmeasured lanes appears only if no lane of the provider
  // was measured.
  const Case cases[] = {
      {"a reset still ahead", {with_reset(lane("anthropic/a", "anthropic", "open"), now + 60)},
       R"({"status":"refused","reason":"provider_quota_lock","provider":"anthropic","lane":"anthropic/a","resets_at":1800000060,"reset_unknown":false,"missing_reset_timezone":[]})",
       "spawn-gate: provider lane anthropic/a is rate-limited until 2027-01-15 08:01:00 UTC; refusing; no worker "
       "launched"},
      {"a reset passed, members capped",
       {with_member(with_reset(lane("anthropic/a", "anthropic", "open"), now - 1), capped_at(capped_stamp))}, "", ""},
      {"capped 4 h 59 min ago, no reset", {with_member(tz, capped_at(capped_stamp))},
       R"({"status":"refused","reason":"provider_quota_lock","provider":"anthropic","lane":"anthropic/b","resets_at":null,"reset_unknown":true,"missing_reset_timezone":["rec-b"]})",
       "spawn-gate: provider lane anthropic/b has an unknown reset; refusing; set reset_timezone on the "
       "[[accounts.records]] entry for rec-b; no worker launched"},
      {"capped exactly 5 h ago", {with_member(tz, capped_at(five_hours))}, "", ""},
      {"reset_passed_epoch skips the lane",
       {with_member(with_reset(lane("anthropic/a", "anthropic", "open"), now + 60, now - 5), capped_at(capped_stamp))},
       "", ""},
      {"another provider's lane", {with_reset(lane("openai/a", "openai", "open"), now + 60)}, "",
       "spawn-gate note: provider lane anthropic quota unmeasured (no lane in snapshot); not refusing on it"},
      {"only unmeasured lanes", {lane("anthropic/a", "anthropic", "unmeasured")}, "",
       "spawn-gate note: provider lane anthropic quota unmeasured (no member measured); not refusing on it"},
      {"one of two unmeasured", {lane("anthropic/a", "anthropic", "unmeasured"), lane("anthropic/c", "anthropic", "open")},
       "", ""},
  };
  for (const auto& c : cases) {
    provider_cap::CapSnapshot snap;
    snap.lanes = c.lanes;
    snap.measured_at = "2027-01-15T08:00:00Z";
    // Matches the fixed clock and the text stamp above, so the snapshot is zero seconds old when
    // it is checked.
    snap.measured_at_epoch = now;
    provider_cap::persist_snapshot(home, snap);
    // Without this, a snapshot that failed to persist could pass for one that admits, since a
    // missing one also refuses nothing.
    ASSERT_TRUE(provider_cap::read_persisted_snapshot(home)) << c.what;
    std::vector<std::string> warnings;
    auto r = check_lane_quota_lock(home, "anthropic", warnings);
    // No refusal turns into the empty string, which is how the table marks an admitted case.
    EXPECT_EQ(r && r->receipt ? json_text::compact_dumps(*r->receipt) : "", c.receipt) << c.what;
    if (r) {
      EXPECT_EQ(r->exit_code, 78) << c.what;
    }
    EXPECT_EQ(warnings.empty() ? "" : warnings.front(), c.warning) << c.what;
  }
  std::vector<std::string> warnings;
  // With no snapshot at all the check stays silent, unlike the cases above where a snapshot exists
  // but lacks a measured lane and a note is added.
  fs::remove(home / "provider-cap" / "snapshot.json");
  EXPECT_FALSE(check_lane_quota_lock(home, "anthropic", warnings));
  EXPECT_FALSE(check_lane_quota_lock(home, "", warnings));
  EXPECT_TRUE(warnings.empty());
}

// Fractions are dropped, so 1800000000.9 stays on the full second. NaN comes out as the epoch,
// whereas a number too large for a date gives the "unknown" text.
TEST(ChronoLikeIso, ShowsUtcOrSaysTheResetIsUnreadable) {
  EXPECT_EQ(chrono_like_iso(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(chrono_like_iso(1800000000.9), "2027-01-15 08:00:00 UTC");
  EXPECT_EQ(chrono_like_iso(std::nan("")), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(chrono_like_iso(1e300), "unknown (no reset was readable)");
}

// ---- registry schema ----

// Commits the document's top members as another build would have written them.
void stamp_registry(const Json& members) {
  ASSERT_TRUE(registry_store::read(registry()));
  auto w = registry_store::begin(registry());
  ASSERT_TRUE(w);
  Json doc = w->document();
  // The stamps of an earlier call would otherwise survive in the document and let a case refuse
  // for the wrong reason. Other members, the agents among them, stay unless `members` replaces
  // them.
  doc.erase("min_writer_version");
  doc.erase("writer_rev");
  for (const auto& [k, v] : members.items()) doc[k] = v;
  ASSERT_TRUE(std::move(*w).commit(doc));
}

TEST(RegistrySchema, ANewerMinimumWriterRefusesAndJournalsTheSkewOnce) {
  const fs::path home = paths::AgentsHome::from_env().path();
  // Counts the quoted event name in the journal text, moving one character past each hit so that
  // the search goes on.
  auto skews = [&] {
    auto text = event_store::journal_text(home / "events.jsonl", {"version_skew"});
    std::size_t n = 0;
    for (auto at = text.find("\"version_skew\""); at != std::string::npos; at = text.find("\"version_skew\"", at + 1)) ++n;
    return n;
  };
  std::vector<std::string> warnings;
  // The understood schema version without a minimum writer is the passing baseline; it adds no
  // warning, so the single one counted later belongs to the refusal.
  stamp_registry(Json{{"schema_version", 40}});
  EXPECT_FALSE(check_registry_schema(registry(), warnings));
  EXPECT_TRUE(warnings.empty());

  // The schema version is 39, below the 40 this reader understands, yet the check refuses: the
  // minimum writer 41 is what decides.
  stamp_registry(Json{{"schema_version", 39}, {"min_writer_version", 41}, {"writer_rev", "abc"}});
  auto r = check_registry_schema(registry(), warnings);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 81);
  const std::string rev(version::git_rev());
  EXPECT_EQ(json_text::compact_dumps(*r->receipt),
            R"({"status":"refused","reason":"registry_schema","registry_path":")" + registry().string() +
                R"(","on_disk":39,"min_writer":41,"understood":40,"writer_rev":"abc","reader_rev":")" + rev +
                R"(","remedy":"jiv doctor update"})");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "spawn-gate: shared agent registry at " + registry().string() +
                             " was written by abc with schema_version=39 and min_writer_version=41; this reader is " +
                             rev + " and understands schema_version=40. Refusing to spawn; upgrade this jiv with jiv "
                                   "doctor update.");
  // The marker is writer revision, minimum writer and understood version joined by colons. A later
  // check compares against it to tell whether this skew was already journaled.
  EXPECT_EQ(t::read_file(home / "version-skew.last"), "abc:41:40");
  EXPECT_EQ(skews(), 1u);
  // The marker silences the journal, not the gate: the same skew is refused again while the count
  // stays at one.
  EXPECT_TRUE(check_registry_schema(registry(), warnings));
  EXPECT_EQ(skews(), 1u);
  // Another writer journals again and rewrites the marker.
  // (A member of its own makes the store write what differs only in the revision.)
  stamp_registry(Json{{"schema_version", 39}, {"min_writer_version", 41}, {"writer_rev", "def"}, {"other", 1}});
  // The revision is part of the marker, so "def" counts as a new skew although both version
  // numbers are unchanged.
  EXPECT_TRUE(check_registry_schema(registry(), warnings));
  EXPECT_EQ(skews(), 2u);
  EXPECT_EQ(t::read_file(home / "version-skew.last"), "def:41:40");
  const auto text = event_store::journal_text(home / "events.jsonl", {"version_skew"});
  EXPECT_NE(text.find(R"("source":"agents")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("on_disk":39,"min_writer":41,"understood":40,"writer_rev":"def","reader_rev":")" + rev),
            std::string::npos)
      << text;
}

// A newer writer's rows need not decode here; its stamps refuse all the same,
// where a count of the rows that decode would have found a free slot.
TEST(RegistrySchema, ANewerWritersRowThisBuildCannotDecodeStillRefuses) {
  // The numeric status is what keeps this row from decoding; the load check below confirms that it
  // does.
  Json newer = Json{{"name", "w"}, {"short_id", "w"}, {"cwd", "/w"}, {"harness", "claude"}, {"status", 7}};
  stamp_registry(Json{{"schema_version", 40}, {"min_writer_version", 41}, {"agents", Json::array({newer})}});
  ASSERT_FALSE(registry_read::load(registry()));
  std::vector<std::string> warnings;
  auto r = check_registry_schema(registry(), warnings);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 81);
  EXPECT_EQ((*r->receipt)["min_writer"], 41);
  // stamp_registry removed any earlier revision and this call gives none, so the receipt falls
  // back to a fixed word.
  EXPECT_EQ((*r->receipt)["writer_rev"], "unstamped");
  ASSERT_EQ(warnings.size(), 1u);
  // Without the stamp the same row passes here; the axes that count rows report it.
  stamp_registry(Json{{"schema_version", 40}, {"agents", Json::array({newer})}});
  EXPECT_FALSE(check_registry_schema(registry(), warnings));
}

// Three readings with the same limit of 5. The cap is reported each time; what changes is whether
// a count or an error stands beside it.
TEST(RegistrySchema, VendorReadingsCountNothingUnderARefusedSchema) {
  const fs::path cfg = t::tree() / "cfg.toml";
  t::write_file(cfg, "[agents.provider_limits]\nzai = 5\n");
  t::EnvScope env("JIV_CONFIG", cfg.string());
  // An empty but readable registry gives a real count of 0, the contrast for the two readings
  // below.
  write_rows({});
  EXPECT_EQ(json_text::compact_dumps(vendor_lane_readings(t::tree(), registry())),
            R"({"vendor_caps":{"zai":5},"vendor_counts":{"zai":0},"vendor_count_errors":{}})");
  // Without a registry path nothing can be counted, so zai moves from the counts to the errors
  // instead of showing 0.
  EXPECT_EQ(json_text::compact_dumps(vendor_lane_readings(t::tree(), std::nullopt)),
            R"({"vendor_caps":{"zai":5},"vendor_counts":{},"vendor_count_errors":{"zai":"jiv registry home unavailable"}})");
  // The agent list is still empty and would count as 0. The refused schema must win over that, or
  // a registry this build may not read would look like free capacity.
  stamp_registry(Json{{"schema_version", 40}, {"min_writer_version", 41}});
  EXPECT_EQ(json_text::compact_dumps(vendor_lane_readings(t::tree(), registry())),
            R"({"vendor_caps":{"zai":5},"vendor_counts":{},"vendor_count_errors":{"zai":"spawn-gate registry schema refused"}})");
}

}  // namespace
}  // namespace jiv::spawn_gate_lanes
