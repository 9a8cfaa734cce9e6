/*
 * Checks minting, handle derivation and session-id classification against fixed examples. Minting
 * runs with the real entropy source in one test and otherwise with lambdas that count their calls
 * and control the result, which makes draw counts and exact ids predictable. The handle and
 * harness tests pin case folding, trimming, character counting and the rejection of malformed ids.
 */
#include "registry/identity/identity.h"
#include "base/testkit/result_assert.h"

#include <gtest/gtest.h>

#include <cstring>

namespace jiv::identity {
namespace {

TEST(Identity, MintedIdShape) {
  // A single draw could show the right version and variant digits by chance, so the shape is
  // checked on 50.
  for (int i = 0; i < 50; ++i) {
    auto id = mint_jiv_id();
    ASSERT_OK(id);
    ASSERT_EQ(id->size(), 36u);
    EXPECT_TRUE(is_uuid_shaped(*id));
    EXPECT_EQ(ascii_lower(*id), *id);
    EXPECT_EQ((*id)[14], '4');
    // Index 19 opens the fourth group, whose top two bits are fixed at 10.
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    EXPECT_EQ(jiv_handle(*id, {}), id->substr(0, 8));
  }
}

TEST(Identity, MintingReportsEntropyFailure) {
  int calls = 0;
  EntropySource broken = [&](uint8_t*, size_t) -> Result<void, MintError> {
    ++calls;
    return Err(MintError{"Function not implemented"});
  };
  // The set is non-empty so that the call enters the drawing loop; an empty one would bypass it.
  auto id = mint_unique_jiv_id(TakenSet{"x"}, broken);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "could not mint an jiv_id: Function not implemented");
  EXPECT_EQ(calls, 1) << "no further draws after an entropy failure";
}

TEST(Identity, UniqueMintingDrawCounts) {
  int calls = 0;
  EntropySource zeros = [&](uint8_t* buf, size_t len) -> Result<void, MintError> {
    ++calls;
    std::memset(buf, 0, len);
    return {};
  };
  auto once = mint_unique_jiv_id(TakenSet{}, zeros);
  ASSERT_TRUE(once);
  EXPECT_EQ(calls, 1);
  // All-zero bytes show the stamped bits alone: byte 6 becomes 0x40 and byte 8 becomes 0x80.
  EXPECT_EQ(*once, "00000000-0000-4000-8000-000000000000");
  calls = 0;
  auto fail = mint_unique_jiv_id(TakenSet{"00000000"}, zeros);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message(), "could not mint a unique jiv_id head after 64 draws");
  EXPECT_EQ(calls, 64);
  // A head that collides only once is drawn again.
  calls = 0;
  // The first draw gives the taken head 00000000, the second fills every byte with 0x11.
  EntropySource second_differs = [&](uint8_t* buf, size_t len) -> Result<void, MintError> {
    std::memset(buf, calls++ == 0 ? 0 : 0x11, len);
    return {};
  };
  auto retry = mint_unique_jiv_id(TakenSet{"00000000"}, second_differs);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->substr(0, 8), "11111111");
}

TEST(Identity, JivHandle) {
  const std::vector<std::string> none;
  // The first id is valid in upper case; each case after it breaks one condition: version, group
  // length, group count, hex digits, trimming, presence or the excluded list.
  EXPECT_EQ(jiv_handle(std::string("ABCDEF01-2345-4678-9ABC-DEF012345678"), none), "abcdef01");
  EXPECT_EQ(jiv_handle(std::string("abcdef01-2345-7678-9abc-def012345678"), none), std::nullopt) << "version 7";
  EXPECT_EQ(jiv_handle(std::string("abcdef01-2345-4678-9ab-def012345678"), none), std::nullopt);
  EXPECT_EQ(jiv_handle(std::string("abcdef01-2345-4678-9abc-def012345678-00"), none), std::nullopt);
  EXPECT_EQ(jiv_handle(std::string("abcdef01-2345-4678-9abc-def01234567g"), none), std::nullopt);
  EXPECT_EQ(jiv_handle(std::string(" abcdef01-2345-4678-9abc-def012345678"), none), std::nullopt) << "untrimmed";
  EXPECT_EQ(jiv_handle(std::nullopt, none), std::nullopt);
  EXPECT_EQ(
      jiv_handle(std::string("abcdef01-2345-4678-9abc-def012345678"), {"x", "ABCDEF01-2345-4678-9ABC-DEF012345678"}),
      std::nullopt);
}

TEST(Identity, Handles) {
  EXPECT_EQ(canonical_handle("ABCDEF01-2345-4678-9ABC-DEF012345678"), "abcdef01");
  EXPECT_EQ(legacy_suffix_handle("ABCDEF01-2345-4678-9ABC-DEF012345678"), "12345678");
  EXPECT_EQ(canonical_handle("ses_AbCdEfGhIj"), "ses_AbCd");
  EXPECT_EQ(legacy_suffix_handle("ses_AbCdEfGhIj"), "CdEfGhIj");
  EXPECT_EQ(canonical_handle("Short"), "short");
  EXPECT_EQ(canonical_handle(""), "");
  // Characters, not bytes.
  EXPECT_EQ(canonical_handle("ÄÖÜäöüßéXYZ"), "ÄÖÜäöüßé");
  // The input is 11 characters but 19 bytes; counting bytes would keep only the last four letters.
  EXPECT_EQ(legacy_suffix_handle("abcÄÖÜäöüßé"), "ÄÖÜäöüßé");
}

TEST(Identity, SessionHandleTiers) {
  const std::string uuid = "ABCDEF01-2345-4678-9ABC-DEF012345678";
  struct Case {
    std::string query;
    std::string session;
    std::optional<unsigned> tier;
  };
  // U+00A0 and U+3000 are trimmed like spaces, "ses_abcd" fails because "ses_" ids compare by
  // exact case, and "short" names "Short" at tier 0 since the full id is tested before its
  // handles.
  const Case cases[] = {
      {"abcdef01", uuid, 1u},
      {"AbCdEf01", uuid, 1u},
      {"12345678", uuid, 2u},
      {"abcdef01-2345-4678-9abc-def012345678", uuid, 0u},
      {uuid, "abcdef01-2345-4678-9abc-def012345678", 0u},
      {"  abcdef01\n", uuid, 1u},
      {"\u00a0abcdef01\u3000", uuid, 1u},
      {"", uuid, std::nullopt},
      {"   ", uuid, std::nullopt},
      {"abcdef01", "", std::nullopt},
      {"abcdef0", uuid, std::nullopt},
      {"ses_AbCd", "ses_AbCdEfGhIj", 1u},
      {"ses_abcd", "ses_AbCdEfGhIj", std::nullopt},
      {"CdEfGhIj", "ses_AbCdEfGhIj", 2u},
      {"ses_AbCdEfGhIj", "ses_AbCdEfGhIj", 0u},
      {"short", "Short", 0u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_handle_tier(c.query, c.session), c.tier) << c.query << " / " << c.session;
}

TEST(Identity, HarnessOfSessionId) {
  struct Case {
    const char* id;
    std::optional<std::string> harness;
  };
  // For UUIDs the version digit decides: 7 is codex, 4 is claude, 1 is nothing. The dash in
  // "ses_abc-123" rules opencode out.
  const Case cases[] = {
      {"ses_", "opencode"},
      {"ses_abc123XYZ", "opencode"},
      {"ses_abc-123", std::nullopt},
      {"01890a5d-ac96-7b2c-8d3e-123456789abc", "codex"},
      {"01890a5d-ac96-4b2c-8d3e-123456789abc", "claude"},
      {"01890A5D-AC96-4B2C-8D3E-123456789ABC", "claude"},
      {"01890a5d-ac96-1b2c-8d3e-123456789abc", std::nullopt},
      {"  01890a5d-ac96-4b2c-8d3e-123456789abc ", "claude"},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(harness_of_session_id(c.id), c.harness) << c.id;
}

}  // namespace
}  // namespace jiv::identity
