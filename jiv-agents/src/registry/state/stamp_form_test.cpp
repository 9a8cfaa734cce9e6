/*
 * Holds stamp_form, which writes a row's stored text directly, to the longer path that encodes the
 * row as a JSON value, stamps the identity into it and prints it. The first test sends each row
 * down both paths in memory and compares every result, refusals included. The second commits the
 * same rows to two stores, once as rows and once as their value, and compares the table contents.
 * Minted ids depend on the entropy drawn, so the in-memory paths each get a fresh source of the
 * same seed, while the store test has to even out the one id that differs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "registry/state/internal/store_parts.h"
#include "registry/state/registry_store.h"
#include "store/store_conn/store_conn.h"

namespace jiv::registry_store {
namespace {

namespace fs = std::filesystem;

// Entropy counting up from `seed`: two sources of one seed mint the same ids,
// so the direct form and the stamped value can be compared byte for byte.
identity::EntropySource counting(uint8_t seed) {
  // The counter is shared because a std::function may be copied: copies then go on with one
  // sequence instead of each starting over. From seed 7 a draw of four bytes gives 7, 8, 9, 10 and
  // the next draw starts at 11; after 255 it wraps to 0.
  auto next = std::make_shared<uint8_t>(seed);
  return [next](uint8_t* buf, size_t len) -> Result<void, identity::MintError> {
    for (size_t i = 0; i < len; ++i) buf[i] = (*next)++;
    return {};
  };
}

// Entropy that gives the same bytes every draw.
identity::EntropySource constant(uint8_t byte) {
  // Drawing again cannot help with this source, so once the head it mints is taken, minting has to
  // end in a refusal.
  return [byte](uint8_t* buf, size_t len) -> Result<void, identity::MintError> {
    for (size_t i = 0; i < len; ++i) buf[i] = byte;
    return {};
  };
}

// Every draw fails, so a row gets through with this source only if it mints nothing.
identity::EntropySource failing() {
  return [](uint8_t*, size_t) -> Result<void, identity::MintError> {
    return Err(identity::MintError{"entropy unavailable"});
  };
}

// The head a jiv id minted from `source` would reserve.
std::string head_minted_by(const identity::EntropySource& source) {
  // This uses up a draw of the source, so callers pass one made for the purpose. A failed mint
  // gives an empty string.
  auto id = identity::mint_jiv_id(source);
  if (!id) return {};
  return id->substr(0, 8);
}

// What a save stored for a row before the rows were written straight to text:
// the row's value, its identity stamped into it, then printed.
struct Stored {
  // When false, error holds the message and identity and payload stay empty.
  bool ok = false;
  std::string error;
  std::string identity;
  std::string payload;
  std::string jiv_taken;
  bool minted = false;
  // The taken set as the call left it, filled on refusal too, so that both paths must reserve the
  // same heads and identities.
  identity::TakenSet used;
};

// The set is taken by value, so stamping changes this call's copy and not the caller's. The result
// serves as the expected value in the first test.
Stored through_the_value(const state::RegistryEntry& row, identity::TakenSet used,
                         const identity::EntropySource& entropy) {
  Stored out;
  Json encoded = state::encode_entry(row);
  // Stamping comes before printing because it may put a jiv id into the value, and the payload has
  // to contain it. The path is the same as in through_the_form, since error texts are compared.
  auto ident = stamp_identity(fs::path("/r/registry.json"), encoded, used, out.jiv_taken, out.minted, entropy);
  out.used = used;
  if (!ident) {
    out.error = ident.error().message();
    return out;
  }
  auto payload = compact_checked(encoded);
  if (!payload) {
    out.error = payload.error().message();
    return out;
  }
  out.ok = true;
  out.identity = *ident;
  out.payload = *payload;
  return out;
}

// Encoding, stamping and printing happen in the one call to stamp_form. Whether an id was minted
// is its return value and the rest comes back in the form, which is not read after a refusal.
Stored through_the_form(const state::RegistryEntry& row, identity::TakenSet used,
                        const identity::EntropySource& entropy) {
  Stored out;
  WrittenForm form;
  auto minted = stamp_form(fs::path("/r/registry.json"), row, used, form, entropy);
  out.used = used;
  if (!minted) {
    out.error = minted.error().message();
    return out;
  }
  out.ok = true;
  out.minted = *minted;
  out.identity = form.identity;
  out.payload = form.payload;
  out.jiv_taken = form.jiv_taken;
  return out;
}

// Every sub-record and carried value a row can hold, on a session identity.
constexpr const char* kEveryRecord =
    R"({"name":"ab-t-7-fix","aliases":["w7","w7b"],"short_id":"k7","provider":"anthropic","model":"opus",)"
    R"("model_basis":"asked","effort":"high","liveness":"alive","liveness_measured_at":"2026-01-01T00:00:00Z",)"
    R"("context_used_pct":42,"context_used_tokens":81234,"context_window_tokens":200000,"tool_calls":9,)"
    R"("tool_errors":1,"mail_unread":3,"cwd":"/work/repo","project_root":"/work","harness":"claude",)"
    R"("harness_session_id":"0b5f2c1e-aaaa-4bbb-8ccc-100000000007","predecessor_session_ids":["p1","p2"],)"
    R"("pending_session_row":{"b":[1,2.0,-0.5e-3,null],"a":true},"harness_args":["--x","y z"],)"
    R"("mcp_channel_id":null,"status":"busy","last_message_at":null,"created_at":"2026-01-01T00:00:00Z",)"
    R"("pid":77,"pid_start_time":1767225600000000,"keeper_child_pid":78,"log_path":null,)"
    R"("inside_leg":{"state":"blocked","seq":12,"reason":"asks","received_at":"2026-01-01T00:00:00Z",)"
    R"("ttl_ms":120000,"posture":{"kind":"observed","sandbox":"ro","approval":"never"}},)"
    R"("exited_at":"2026-01-02T00:00:00Z","stop":{"by":"stop-verb","at":"2026-01-02T00:00:00Z","reason":"done"},)"
    R"("mux":{"session":"jiv","pane_id":4},"screen_state":{"state":"asking","rule":"prompt","seq":3,)"
    R"("at":"2026-01-01T00:00:00Z","ttl_ms":9000,"answerable":{"options":["y","n"],"default":1.5}},)"
    R"("role_level":2,"jiv_id":"11111111-2222-4333-8444-555555555555","granted_writable_roots":["/a","/b"],)"
    R"("future_member":{"nested":[1,2.5,null]},"zz_last":-3})";

// A row goes through decode, then edit, then both paths.
struct Case {
  const char* what;
  const char* text;                                  // the row as read
  // Null when the decoded text needs no change.
  std::function<void(state::RegistryEntry&)> edit;   // changes no text can carry
  // A factory and not a source, because a counting source moves on with each draw.
  std::function<identity::EntropySource()> entropy;  // made afresh for each path
  std::function<identity::TakenSet()> taken;         // the identities taken before the row
};

// No case spells out the expected text: the stamped value's print is the expectation, so a change
// to the stored form has to be made in both paths. The cases cover which id names the row, where a
// minted jiv id is placed among the members, text and numbers that are awkward to print, and the
// ways stamping can be refused.
TEST(StampForm, TheDirectFormIsTheStampedValuesPrintByteForByte) {
  auto seed = [] { return counting(7); };
  auto none = [] { return identity::TakenSet{}; };
  const Case cases[] = {
      {"every sub-record, session identity", kEveryRecord,
       [](state::RegistryEntry& r) {
         // The number is the largest unsigned 64-bit value, so it comes out right only if printed
         // as unsigned, not as a signed integer or a double.
         r.spawn_provenance = state::JsonBox(Json::parse(R"({"origin":{"kind":"session"},"n":18446744073709551615})"));
       },
       seed, none},
      {"a kept jiv id names the row and reserves its lowercased head",
       R"({"name":"j","cwd":"/w","harness":"codex","jiv_id":"ABCDEF12-2222-4333-8444-555555555555","x":1})", nullptr,
       seed, none},
      {"a missing jiv id is minted and goes after the unknown members",
       R"({"name":"m","cwd":"/w","harness":"codex","origin":"cli","later":{"k":[1]},"last":"v"})", nullptr, seed, none},
      {"a missing jiv id on a row without unknown members", R"({"name":"m","cwd":"/w"})", nullptr, seed, none},
      {"an empty jiv id is minted in its own place",
       R"({"name":"e","cwd":"/w","jiv_id":"","delivery_policy":"queue","origin":"cli","after":true})", nullptr, seed,
       none},
      {"an empty session id falls to the jiv id",
       R"({"name":"s","cwd":"/w","harness":"gemini","harness_session_id":"","jiv_id":"22222222-2222-4333-8444-555555555555"})",
       nullptr, seed, none},
      {"an empty session id with no jiv id mints one",
       R"({"name":"s","cwd":"/w","harness":"gemini","harness_session_id":""})", nullptr, seed, none},
      {"the provider names the session identity when the harness is missing",
       R"({"name":"p","cwd":"/w","provider":"openai","harness_session_id":"019a-sess"})", nullptr, seed, none},
      {"the harness outranks the provider",
       R"({"name":"p","cwd":"/w","provider":"openai","harness":"codex","harness_session_id":"019a-sess"})", nullptr,
       seed, none},
      {"neither harness nor provider", R"({"name":"n","cwd":"/w","harness_session_id":"s-1"})", nullptr, seed, none},
      {"an empty harness", R"({"name":"n","cwd":"/w","harness":"","provider":"openai","harness_session_id":"s-1"})",
       nullptr, seed, none},
      {"legacy per-harness session ids are not written, so they name no identity",
       R"({"name":"l","cwd":"/w","harness":"codex","jiv_id":"33333333-2222-4333-8444-555555555555"})",
       [](state::RegistryEntry& r) {
         // These are set on the decoded row because the stored form has no place for them. The row
         // must then be named by its jiv id, as if they were empty.
         r.codex_session_id = "legacy-codex";
         r.claude_session_uuid = "legacy-claude";
         r.gemini_session_id = "legacy-gemini";
       },
       seed, none},
      {"a legacy claude session id and no jiv id still mints", R"({"name":"l","cwd":"/w","harness":"claude"})",
       [](state::RegistryEntry& r) { r.claude_session_uuid = "legacy-claude"; }, seed, none},
      {"escapes and non-ASCII in names, values and unknown keys",
       R"({"name":"q\"uo\\te\n\t\u0001\u001f\u007f\u2028 é 🦀","aliases":["al\/ias","ünï"],"cwd":"/wörk",)"
       R"("harness":"claude","harness_session_id":"sé-\"1","clé":"välue \" \\","emoji 🦀":["\u0000"]})",
       nullptr, seed, none},
      {"text that is not UTF-8, and floats that do not print back, as they print", R"({"name":"b","cwd":"/w"})",
       [](state::RegistryEntry& r) {
         // The bytes ff and fe occur nowhere in UTF-8.
         r.name = "bad\xff\xfe name";
         // The length of three covers the slash, the w and a lead byte whose continuation byte is
         // missing.
         r.cwd = std::string("/w\xc3", 3);
         Json extra = Json::object();
         // Both sides are broken: the key has a byte that is not UTF-8, and the value stops after
         // two bytes of a three-byte character.
         extra["k\xff"] = "v\xe2\x82";
         // JSON has no number for NaN, so a value like this can be set in memory but not read from
         // text.
         extra["nan"] = std::nan("");
         extra["big"] = 1e300;
         r.extra = state::JsonBox(std::move(extra));
       },
       seed, none},
      {"a minted head already taken is drawn again", R"({"name":"t","cwd":"/w","zz":1})", nullptr, seed,
       [] {
         // The head is the one the first draw from seed 7 gives, so that draw collides and the
         // mint has to go on to the next bytes of the same sequence.
         return identity::TakenSet{head_minted_by(counting(7)), "jiv:other"};
       }},
      {"refused: every draw's head is taken", R"({"name":"r","cwd":"/w"})", nullptr, [] { return constant(9); },
       [] { return identity::TakenSet{head_minted_by(constant(9))}; }},
      {"refused: no entropy", R"({"name":"r","cwd":"/w","jiv_id":""})", nullptr, failing, none},
      {"a session identity mints nothing even when entropy fails",
       R"({"name":"r","cwd":"/w","harness":"codex","harness_session_id":"s-2"})", nullptr, failing, none},
  };
  for (const auto& c : cases) {
    auto decoded = state::decode_entry_text(c.text);
    // Stops the whole test, since a row that does not decode leaves nothing to compare.
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().message();
    state::RegistryEntry row = std::move(*decoded);
    if (c.edit) c.edit(row);
    // The set and the source are made again for each path. With one shared source the second path
    // would start where the first stopped and mint another id.
    const Stored want = through_the_value(row, c.taken(), c.entropy());
    const Stored got = through_the_form(row, c.taken(), c.entropy());
    EXPECT_EQ(got.ok, want.ok) << c.what;
    // Compared for refusals as well, so the direct path has to fail with the same message, not
    // merely fail.
    EXPECT_EQ(got.error, want.error) << c.what;
    EXPECT_EQ(got.identity, want.identity) << c.what;
    EXPECT_EQ(got.payload, want.payload) << c.what;
    EXPECT_EQ(got.jiv_taken, want.jiv_taken) << c.what;
    EXPECT_EQ(got.minted, want.minted) << c.what;
    EXPECT_EQ(got.used, want.used) << c.what;
  }
}

// The table rows of one store, one line each: identity, ordinal, payload.
std::string stored_rows(const fs::path& root) {
  // Failures come back as text instead of an error. Such text holds no jiv id, so the length check
  // on the minted id in the test stops on it, even when both stores fail alike.
  auto c = store_conn::open_read(root / "db/graph.db");
  if (!c) return "no store";
  // Ordering by ordinal keeps the rows in document order, which the search for the last row's id
  // relies on.
  auto q = c->prepare("SELECT identity, ordinal, payload FROM registry ORDER BY ordinal");
  if (!q) return "no rows table";
  std::string out;
  while (*q->step()) out += q->col_text(0) + " " + std::to_string(q->col_int(1)) + " " + q->col_text(2) + "\n";
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. An empty `from` does nothing; it would match at every position.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); !from.empty() && at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The three rows take the three ways to an identity: the first has a session id, the second keeps
// its own jiv id, and the third has neither and gets one minted.
TEST(StampForm, AWriteOfRowsStoresWhatAWriteOfTheirValueStores) {
  state::Registry doc;
  for (const char* text : {
           R"({"name":"s","cwd":"/w","harness":"codex","harness_session_id":"s-1","created_at":"2026-01-01T00:00:00Z",)"
           R"("pid":7,"inside_leg":{"state":"done","seq":1,"received_at":"2026-01-01T00:00:00Z"},"zz":{"k":[1,2.0]}})",
           R"({"name":"j é\"","cwd":"/w","harness":"claude","jiv_id":"44444444-2222-4333-8444-555555555555",)"
           R"("created_at":"2026-01-01T00:00:00Z","log_path":"/l/j.log","clé":"\u2028"})",
           R"({"name":"m","cwd":"/w","created_at":"2026-01-01T00:00:00Z","log_path":"/l/m.log","origin":"cli","zz":1})",
       }) {
    auto row = state::decode_entry_text(text);
    ASSERT_TRUE(row) << row.error().message();
    doc.agents.push_back(std::move(*row));
  }
  // The same rows stored by a write of the rows and by a write of their value.
  const fs::path rows_root = jiv::testing::tree() / "rows/.jiv";
  const fs::path values_root = jiv::testing::tree() / "values/.jiv";
  for (const auto& root : {rows_root, values_root}) {
    // The environment has to point at this root before begin is called, so that each pass fills
    // its own store. stored_rows later opens db/graph.db under the same root.
    jiv::testing::EnvScope env({{"JIV_STATE_DIR", root.string()}, {"JIV_AGENTS_HOME", (root / "agents").string()}});
    // A commit is called on the moved write, so each begin serves one commit.
    auto w = begin(root / "agents/registry.json");
    ASSERT_TRUE(w) << w.error().message();
    auto stored =
        root == rows_root ? std::move(*w).commit_registry(doc) : std::move(*w).commit(state::encode_registry(doc));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(*stored);
  }
  std::string from_rows = stored_rows(rows_root);
  std::string from_values = stored_rows(values_root);
  // The third row's jiv id is minted by each write; it is the same id in both.
  auto minted = [](const std::string& rows) {
    // The second row is named by a jiv id too, so the search runs from the end to reach the third.
    // Four skips the "jiv:" prefix and 36 is the length of the id with its dashes.
    size_t at = rows.rfind("jiv:");
    return at == std::string::npos ? std::string() : rows.substr(at + 4, 36);
  };
  // Also keeps an empty id out of the replacement and the searches below.
  ASSERT_EQ(minted(from_rows).size(), 36u) << from_rows;
  // The id stands in both the identity column and the payload, so every occurrence is replaced.
  // After that the two texts can be compared byte for byte.
  replace_all(from_values, minted(from_values), minted(from_rows));
  EXPECT_EQ(from_rows, from_values);
  // The closing brace in the searched text shows that a minted id is the last member, behind the
  // unknown member zz.
  EXPECT_NE(from_rows.find(R"("zz":1,"jiv_id":")" + minted(from_rows) + "\"}"), std::string::npos) << from_rows;
}

}  // namespace
}  // namespace jiv::registry_store
