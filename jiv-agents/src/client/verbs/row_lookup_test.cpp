// Loading registry rows, resolving a token to one of them, and the heal of a
// token only the harness stores know.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/verbs/client_verbs.h"

namespace jiv::client_verbs {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// No file is opened at this path: the documents are passed in memory, and the path only shows in
// warnings and in what the healer is given.
const std::filesystem::path kRegistry = "/r/registry.json";

Json doc_of(int schema, Json rows) { return Json{{"schema_version", schema}, {"agents", std::move(rows)}}; }

// The base that the cases below break one key at a time. `log_path` is null on purpose: the key
// has to be present, but a null value is accepted.
Json valid_row(const char* name) {
  return Json{{"name", name}, {"cwd", "/w"}, {"log_path", nullptr}, {"harness", "codex"}};
}

// Takes the row by value and returns the changed copy, so calls can be nested to alter several
// keys. A discarded value erases the key instead of setting it.
Json with(Json row, const char* key, Json value) {
  if (value.is_discarded())
    row.erase(key);
  else
    row[key] = std::move(value);
  return row;
}

// The mark for "erase this key". Null could not serve, since a null status is itself one of the
// values under test.
const Json kDrop = Json(nlohmann::ordered_json::value_t::discarded);

// Each document breaks a rule and the whole error text is compared, so a change of wording fails
// here. A schema version that is absent, a string or negative prints as None, while an unsupported
// number such as 0 prints as Some(0). Row numbers count from zero: in the list of a valid row and
// a bare 1, the second is reported as row 1.
TEST(LoadRegistryEntries, RefusesMalformedDocumentsWithTheirTexts) {
  struct Case {
    Json doc;
    const char* error;
  } cases[] = {
      {Json::array({1}), "registry top-level is not a JSON object"},
      {Json::object(), "registry has schema_version=None; this jiv understands 40"},
      {Json{{"schema_version", 0}}, "registry has schema_version=Some(0); this jiv understands 40"},
      {Json{{"schema_version", "40"}}, "registry has schema_version=None; this jiv understands 40"},
      {Json{{"schema_version", -3}}, "registry has schema_version=None; this jiv understands 40"},
      {Json{{"schema_version", 40}, {"agents", Json::object()}}, "registry 'agents' field is not a list"},
      {Json{{"schema_version", 40}, {"entries", 5}}, "registry 'agents' field is not a list"},
      {doc_of(40, Json::array({valid_row("a"), 1})), "registry row 1 is not a JSON object"},
      {doc_of(40, Json::array({with(valid_row("a"), "harness", kDrop)})),
       "registry row 0 has no valid identity token (provider=None, harness=None)"},
      {doc_of(40, Json::array({with(valid_row("a"), "harness", "Codex")})),
       "registry row 0 has no valid identity token (provider=None, harness=Some(\"Codex\"))"},
      {doc_of(40, Json::array({with(with(valid_row("a"), "harness", kDrop), "provider", "codex")})),
       "registry row 0 has no valid identity token (provider=Some(\"codex\"), harness=None)"},
      {doc_of(40, Json::array({with(valid_row("a"), "harness", "co dex")})),
       "registry row 0 has no valid identity token (provider=None, harness=Some(\"co dex\"))"},
      {doc_of(40, Json::array({with(valid_row("a"), "provider", "Open\tAI")})),
       "registry row 0 has invalid provider=Some(\"Open\\tAI\")"},
      {doc_of(40, Json::array({with(valid_row("a"), "status", 5)})), "registry row 0 has non-string status=5"},
      {doc_of(40, Json::array({with(valid_row("a"), "status", "sleeping")})),
       "registry row 0 has status=\"sleeping\""},
      {doc_of(40, Json::array({with(valid_row("a"), "cwd", kDrop)})), "registry row 0 missing required field 'cwd'"},
      {doc_of(40, Json::array({with(valid_row("a"), "log_path", kDrop)})),
       "registry row 0 missing required field 'log_path'"},
      {doc_of(40, Json::array({with(valid_row("a"), "name", kDrop)})),
       "registry row 0 missing required field 'name'"},
  };
  for (const auto& c : cases) {
    auto rows = registry_json::entries_of_document(c.doc, kRegistry);
    // Must stop the test when a document is accepted, because the next line reads an error that
    // would not exist.
    ASSERT_FALSE(rows) << c.doc.dump();
    EXPECT_EQ(rows.error().message(), c.error) << c.doc.dump();
  }
}

// A status may be null or a known word, and a key the reader does not know is carried through with
// its value.
TEST(LoadRegistryEntries, AcceptsWhatTheRowRulesAllow) {
  const Json doc = doc_of(40, Json::array({with(valid_row("a"), "status", nullptr), with(valid_row("b"), "status", "idle"),
                                           with(valid_row("c"), "extra", Json{{"z", 1}})}));
  auto rows = registry_json::entries_of_document(doc, kRegistry);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2]["extra"], (Json{{"z", 1}}));
  EXPECT_EQ((*rows)[0]["name"], "a");
  // With no agents key at all the document is an empty registry, not a malformed one; only a value
  // of the wrong type is refused.
  EXPECT_TRUE(registry_json::entries_of_document(Json{{"schema_version", 40}}, kRegistry)->empty());
}

// Schema 14 is the last that may name its harness in `provider` alone. The same row under schema
// 15 is refused, so the two calls pin both sides of the boundary.
TEST(LoadRegistryEntries, LegacyDocumentsCarryTheirIdentityInProvider) {
  const Json only_provider = with(with(valid_row("a"), "harness", kDrop), "provider", "claude");
  auto legacy = registry_json::entries_of_document(doc_of(14, Json::array({only_provider})), kRegistry);
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_EQ((*legacy)[0]["harness"], "claude");
  EXPECT_FALSE(registry_json::entries_of_document(doc_of(15, Json::array({only_provider})), kRegistry));

  CaptureStderr();
  // The name holds a quote so that the warning also shows it being escaped. The two identities
  // differ, claude against codex, and that difference is what triggers the warning.
  auto diverged = registry_json::entries_of_document(
      doc_of(14, Json::array({with(valid_row("a\"b"), "provider", "claude")})), kRegistry);
  EXPECT_EQ(GetCapturedStderr(),
            "jiv agents: warning: registry row \"a\\\"b\" has provider=Some(\"claude\") and harness=Some(\"codex\") "
            "(diverged); harness wins for identity\n");
  ASSERT_TRUE(diverged);
  EXPECT_EQ((*diverged)[0]["harness"], "codex");
}

// Under a newer schema a row that cannot be read is skipped and listed, where schema 40 would
// refuse the whole document. Here b has an unknown status and d has no harness, so the skipped
// indexes are 1 and 3 and the rows a and c remain.
TEST(LoadRegistryEntries, ANewerSchemaSkipsRowsItCannotRepresent) {
  Json doc = doc_of(41, Json::array({valid_row("a"), with(valid_row("b"), "status", "sleeping"), valid_row("c"),
                                     with(valid_row("d"), "harness", kDrop)}));
  CaptureStderr();
  auto rows = registry_json::entries_of_document(doc, kRegistry);
  const std::string err = GetCapturedStderr();
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  // The survivors close up in their old order, so c moves from index 2 to index 1.
  EXPECT_EQ((*rows)[1]["name"], "c");
  EXPECT_EQ(err,
            "jiv agents: registry at /r/registry.json has schema_version=41, min_writer_version=41; incompatible; "
            "writes are refused until this jiv is upgraded; writer_rev=unstamped\n"
            "jiv agents: registry at /r/registry.json: skipped row(s) [1, 3] this jiv cannot represent at this "
            "schema_version. Those agents are invisible to this process until it is upgraded.\n");

  // Variations of the writer floor on a schema 41 document. A floor of 40 is one this program
  // meets, so writes stay allowed. The values -1 and 4294967296, one past the largest unsigned
  // 32-bit number, are treated as if no floor were given, and the floor becomes the schema
  // version, 41. A revision that is not a string, such as 7, prints as unstamped.
  struct Case {
    Json floor, rev;
    const char* tail;
  } floors[] = {
      {40, "abc123", "min_writer_version=40; additive; unknown fields preserved; writes allowed; writer_rev=abc123"},
      {-1, 7, "min_writer_version=41; incompatible; writes are refused until this jiv is upgraded; writer_rev=unstamped"},
      {4294967296ull, kDrop,
       "min_writer_version=41; incompatible; writes are refused until this jiv is upgraded; writer_rev=unstamped"},
  };
  for (const auto& c : floors) {
    Json d = doc_of(41, Json::array({valid_row("a")}));
    d["min_writer_version"] = c.floor;
    // Leaves the key out entirely for kDrop, since storing a discarded value would not be the same
    // as having no key.
    if (!c.rev.is_discarded()) d["writer_rev"] = c.rev;
    CaptureStderr();
    ASSERT_TRUE(registry_json::entries_of_document(d, kRegistry));
    EXPECT_EQ(GetCapturedStderr(),
              std::string("jiv agents: registry at /r/registry.json has schema_version=41, ") + c.tail + "\n");
  }
}

// Ids are filled in both ways between the common key and the harness's own key: the codex row
// gains `codex_session_id`, while the claude row, whose common id is the word "null", takes u-1
// from its own key. The old short id key is always removed, its value is used only when `short_id`
// is missing or empty, and a warning appears only when both hold different values.
TEST(BackfillRowAliases, SessionIdsAndTheLegacyShortId) {
  struct Case {
    Json row;
    Json want;
    const char* warning;
  } cases[] = {
      {Json{{"harness", "codex"}, {"harness_session_id", "s-1"}},
       Json{{"harness", "codex"}, {"harness_session_id", "s-1"}, {"codex_session_id", "s-1"}}, ""},
      {Json{{"harness", "claude"}, {"harness_session_id", "null"}, {"claude_session_uuid", "u-1"}},
       Json{{"harness", "claude"}, {"harness_session_id", "u-1"}, {"claude_session_uuid", "u-1"}}, ""},
      {Json{{"harness", "opencode"}, {"harness_session_id", "ses_1"}},
       Json{{"harness", "opencode"}, {"harness_session_id", "ses_1"}}, ""},
      // The row's last key moves into the removed key's place.
      {Json{{"harness", "pi"}, {"claude_short_id", "abcd"}, {"name", "n"}, {"cwd", "/w"}},
       Json{{"harness", "pi"}, {"cwd", "/w"}, {"name", "n"}, {"short_id", "abcd"}}, ""},
      {Json{{"harness", "pi"}, {"short_id", ""}, {"claude_short_id", "abcd"}},
       Json{{"harness", "pi"}, {"short_id", "abcd"}}, ""},
      {Json{{"name", "n"}, {"harness", "pi"}, {"short_id", "wxyz"}, {"claude_short_id", "abcd"}},
       Json{{"name", "n"}, {"harness", "pi"}, {"short_id", "wxyz"}},
       "jiv agents: warning: registry row \"n\" carries short_id=\"wxyz\" and legacy claude_short_id=\"abcd\"; "
       "keeping short_id\n"},
      {Json{{"harness", "pi"}, {"short_id", "abcd"}, {"claude_short_id", "abcd"}},
       Json{{"harness", "pi"}, {"short_id", "abcd"}}, ""},
  };
  for (auto& c : cases) {
    // Works on a copy so that the failure messages can still show the row as it was before the
    // call.
    Json row = c.row;
    CaptureStderr();
    backfill_row_aliases(row, false);
    EXPECT_EQ(GetCapturedStderr(), c.warning) << c.row.dump();
    // Comparing the dumped text makes the order of the keys count, which the case with the moved
    // last key depends on.
    EXPECT_EQ(row.dump(), c.want.dump()) << c.row.dump();
  }
  Json legacy = Json{{"harness", "codex"}};
  // With the second argument true the harness is also copied into `provider`; the cases above pass
  // false and gain no such key.
  backfill_row_aliases(legacy, true);
  EXPECT_EQ(legacy, (Json{{"harness", "codex"}, {"provider", "codex"}}));
}

// The rules reach beyond ASCII: a capital with an accent is refused like any capital, its small
// form is accepted, and a no-break space counts as white space. A value that is not a string and a
// null pointer are both answered with false, so a caller may pass the result of a failed key
// search.
TEST(IsIdentityToken, LowerCaseWithoutWhiteSpace) {
  struct Case {
    Json v;
    bool want;
  } cases[] = {{"codex", true},  {"cursor-agent", true}, {"", false},     {"Codex", false}, {"co dex", false},
               {"codex\u00a0", false}, {"\u00e9t\u00e9", true}, {"\u00c9t\u00e9", false}, {5, false}};
  for (const auto& c : cases) EXPECT_EQ(is_identity_token(&c.v), c.want) << c.v.dump();
  EXPECT_FALSE(is_identity_token(nullptr));
}

// An empty argument leaves its key out rather than storing an empty string, so the row looks like
// one that never had that id.
Json lookup_row(const char* name, const char* session, const char* short_id) {
  Json r = Json{{"name", name}, {"harness", "codex"}};
  if (*session) r["harness_session_id"] = session;
  if (*short_id) r["short_id"] = short_id;
  return r;
}

// Covers the printed and debug forms of each kind, then the texts find_agent_entry builds itself.
// An empty token gets its own opening words, and an ambiguous result prints its message unchanged.
TEST(ResolveError, TheTextsCallersPrint) {
  using K = ResolveError::Kind;
  EXPECT_EQ((ResolveError{K::NotFound, "w1"}.message()),
            "no agent matching 'w1'; accepted forms: name, canonical handle, transport short id, or full session id");
  EXPECT_EQ((ResolveError{K::NotFound, ""}.message()),
            "empty agent token; accepted forms: name, canonical handle, transport short id, or full session id");
  EXPECT_EQ((ResolveError{K::Ambiguous, "m"}.message()), "m");
  EXPECT_EQ((ResolveError{K::NotFound, "w1"}.debug()), "NotFound(w1)");
  EXPECT_EQ((ResolveError{K::Ambiguous, "m"}.debug()), "Ambiguous(m)");

  // Three rows share one name but differ in what they carry. The last has no harness, so its entry
  // in the message has to take "pi" from `provider`, and an absent id prints as a dash.
  const std::vector<Json> twins = {lookup_row("w1", "", ""), lookup_row("w1", "s-2", "ab"),
                                   with(with(lookup_row("w1", "", ""), "harness", kDrop), "provider", "pi")};
  // The blanks around the token must not stop the match, and the message quotes the token without
  // them.
  auto amb = find_agent_entry(twins, "  w1 ");
  ASSERT_TRUE(std::holds_alternative<Ambiguous>(amb));
  EXPECT_EQ(std::get<Ambiguous>(amb).message,
            "token 'w1' is ambiguous across 3 agents: w1 (session_id=-, short=-, codex), w1 (session_id=s-2, "
            "short=ab, codex), w1 (session_id=-, short=-, pi). Disambiguate with the name or full session id.");
  // The token is handed back trimmed as well, so a caller that builds its own text from it shows
  // no stray blanks.
  auto none = find_agent_entry(twins, " w9 ");
  ASSERT_TRUE(std::holds_alternative<NotFound>(none));
  EXPECT_EQ(std::get<NotFound>(none).token, "w9");
}

// Fixes when the harness stores are asked and whose answer wins. An exact name or a full session
// id settles the matter without them, and a token that does not look like a session id, such as
// "nobody", is refused without asking. Eight hex characters always lead to the healer, even when a
// row already matches by short id or by name.
TEST(ResolveEntryWithHeal, HealsWhatOnlyTheHarnessStoresKnow) {
  const std::string full = "abcd1234-0000-4000-8000-000000000001";
  // The short id of w1 is the first eight characters of its full id. The second row has a name
  // that looks like a short id, which makes a token equal to it open to two readings.
  const std::vector<Json> rows = {lookup_row("w1", full.c_str(), "abcd1234"), lookup_row("beef5678", "s-9", "")};
  // What the fake healer answers: a row, a clean "no such session", or an error text.
  enum class Heal { Row, Nothing, Refuse };
  struct Case {
    const char* token;
    // For cases that expect no call, the value is picked so that a wrong call would change the
    // result: "nobody" with Row would come back as "healed".
    Heal heal;
    bool heal_called;
    const char* want;  // a row's name, or the printed refusal
  } cases[] = {
      {"w1", Heal::Refuse, false, "w1"},
      {full.c_str(), Heal::Refuse, false, "w1"},  // a full id needs no heal
      {"nobody", Heal::Row, false,
       "no agent matching 'nobody'; accepted forms: name, canonical handle, transport short id, or full session id"},
      {"0badf00d", Heal::Row, true, "healed"},
      {"0badf00d", Heal::Nothing, true,
       "no agent matching '0badf00d'; accepted forms: name, canonical handle, transport short id, or full session id"},
      {"0badf00d", Heal::Refuse, true, "two sessions answer"},
      {"abcd1234", Heal::Row, true, "healed"},  // a handle is a weak match
      {"ABCD1234", Heal::Nothing, true,
       "cannot safely resolve token 'ABCD1234' because the harness stores could not be checked. Use the full session "
       "id."},
      {"beef5678", Heal::Refuse, true, "two sessions answer"},  // an eight-character name is session-shaped
      // ... and when no store holds a session by it, the name it is stands.
      {"beef5678", Heal::Nothing, true, "beef5678"},
      {"BEEF5678", Heal::Nothing, true,
       "no agent matching 'BEEF5678'; accepted forms: name, canonical handle, transport short id, or full session id"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    std::string asked;
    // Stands in for the search of the harness stores and records each call. The unscoped entry
    // point must pass the registry path through, with `cross` false and no directory, whatever the
    // token is.
    Healer heal = [&](std::string_view token, const std::filesystem::path& registry, bool cross,
                      const std::optional<std::filesystem::path>& cwd) -> Result<std::optional<Json>, std::string> {
      ++calls;
      asked = std::string(token);
      EXPECT_EQ(registry, kRegistry);
      EXPECT_FALSE(cross);
      EXPECT_FALSE(cwd);
      if (c.heal == Heal::Refuse) return Err(std::string("two sessions answer"));
      if (c.heal == Heal::Nothing) return std::optional<Json>();
      return std::optional<Json>(lookup_row("healed", "", ""));
    };
    // The added leading blank is to be gone by the time the healer is asked, as the check on
    // `asked` confirms.
    auto got = resolve_entry_with_heal(rows, std::string(" ") + c.token, kRegistry, heal);
    // Exactly one call is expected where one is due, so a search repeated for the same token would
    // fail too.
    EXPECT_EQ(calls, c.heal_called ? 1 : 0) << c.token;
    if (calls) {
      EXPECT_EQ(asked, c.token);
    }
    // One column serves both outcomes: the name of the row found, or the error text when there is
    // none.
    EXPECT_EQ(got ? (*got)["name"].get<std::string>() : got.error().message(), c.want) << c.token;
  }

  int calls = 0;
  // The scoped entry point has to hand the caller's `cross` flag and directory to the healer
  // unchanged, unlike the fixed values checked above.
  Healer counting = [&](std::string_view, const std::filesystem::path&, bool cross,
                        const std::optional<std::filesystem::path>& cwd) -> Result<std::optional<Json>, std::string> {
    ++calls;
    EXPECT_TRUE(cross);
    EXPECT_EQ(cwd, std::filesystem::path("/child"));
    return std::optional<Json>();
  };
  // The token matches no row and the healer returns no session, so the outcome is NotFound after a
  // single call.
  auto scoped = resolve_entry_with_heal_scoped(rows, "0badf00d", kRegistry, true, std::filesystem::path("/child"),
                                               counting);
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().kind, ResolveError::Kind::NotFound);
  EXPECT_EQ(calls, 1);
}

// The limit counts characters: an accented letter plus 127 plain ones is 129 bytes but 128
// characters, and passes. A single dot is allowed, two in a row are not, and a backslash is
// doubled when the message quotes the name.
TEST(ValidateLifecycleName, EmptySeparatorsAndLength) {
  struct Case {
    std::string name;
    const char* error;
  } cases[] = {
      {"", "agent name must not be empty"},
      {"a/b", "agent name must not contain path separators or '..': 'a/b'"},
      {"a\\b", "agent name must not contain path separators or '..': 'a\\\\b'"},
      {"a..b", "agent name must not contain path separators or '..': 'a..b'"},
      {std::string(129, 'x'), "name must be <=128 chars (got 129)"},
      {std::string(128, 'x'), nullptr},
      {"\u00e9" + std::string(127, 'x'), nullptr},  // characters, not bytes
      {"w.1", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_lifecycle_name(c.name);
    // A null error marks a name that must be accepted; there is no error to read, so the remaining
    // checks are skipped.
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Every refused name carries code 2, whichever rule it broke.
    EXPECT_EQ(r.error().code, 2);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// A row is a thread only when its mode is interactive and it has neither a short id nor a mux. An
// empty short id and a null mux count as absent, so the second case gives the same answer as the
// first.
TEST(RowLookup, InteractiveThreadRow) {
  struct Case {
    const char* row;
    bool thread;
  } cases[] = {
      {R"({"host_mode":"interactive"})", true},
      {R"({"host_mode":"interactive","short_id":"","mux":null})", true},
      {R"({"host_mode":"interactive","short_id":"k1"})", false},
      {R"({"host_mode":"interactive","mux":{"session":"s"}})", false},
      {R"({"host_mode":"headless"})", false},
      {R"({})", false},
  };
  // The parse result is dereferenced unchecked, so each row literal in the table must be valid
  // JSON.
  for (const auto& c : cases) EXPECT_EQ(is_interactive_thread_row(*json_text::parse(c.row)), c.thread) << c.row;
}

}  // namespace
}  // namespace jiv::client_verbs
