/*
 * Checks that the path of a lock file leads back to its key, and the key to its row in that
 * directory's store. The tests seed a store under the test tree, then read through `read_at_path`
 * and mostly through `read_claim_file` as well, so that the plain message and the read-error form
 * are held against each other. They cover refused names, present and absent rows, a directory
 * without a store, and store faults.
 */
#include "claims/store/read_at_path.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/testing/claim_fixtures.h"

namespace jiv::claim_store {
namespace {

namespace fs = std::filesystem;
using claims::ReadError;
using jiv::testing::tree;

// A function rather than a constant, so `tree()` is asked while a test runs and not during static
// initialisation.
fs::path dir() { return tree() / ".jiv" / "claims"; }

TEST(ReadAtPath, NamesThatAreNotOneKeysLockFileAreRefused) {
  // The row for "name:a" exists, so spellings such as "name%3aa", which decode to that key, are
  // refused for the name itself and not for want of a row.
  ASSERT_OK(claims::testing::seed(dir(), {claims::testing::ttl_claim("name:a", "h")}));
  // "%3a" and "%6E" decode well, but encoding the key again gives "name%3Aa", which differs from
  // the stem. In "na%FFme" the decoded byte 0xFF stands at index 2, the index in the message.
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {"name%3Aa.lock", "claim locator has no parent"},
      {dir() / "name%3Aa", "claim locator has no encoded key"},
      {dir() / "name%3Aa.lck", "claim locator has no encoded key"},
      {dir() / std::string("\xff.lock"), "claim locator has no encoded key"},
      // The encoding writes escapes in upper case, and only bytes outside A-Z a-z 0-9 - . _ ~.
      {dir() / "name%3aa.lock", "claim locator key is not canonical"},
      {dir() / "%6Eame%3Aa.lock", "claim locator key is not canonical"},
      {dir() / "name%4.lock", "invalid encoded claim key"},
      {dir() / "name%.lock", "invalid encoded claim key"},
      {dir() / "name%3G.lock", "invalid digit found in string"},
      // Two characters, not two bytes, follow the "%".
      {dir() / "name%\xc3\xa9.lock", "invalid encoded claim key"},
      {dir() / "name%\xc3\xa9" "A.lock", "invalid digit found in string"},
      {dir() / "na%FFme.lock", "invalid utf-8 sequence from index 2"},
  };
  for (const auto& c : cases) {
    auto got = read_at_path(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error(), c.error) << c.path;
    auto file = claims::read_claim_file(c.path);
    ASSERT_FALSE(file.has_value()) << c.path;
    // A refused name is Corrupted and never GoneAway: it says nothing about whether a claim
    // exists. The message passes through unchanged.
    EXPECT_EQ(file.error().kind, ReadError::Kind::Corrupted) << c.path;
    EXPECT_EQ(file.error().text, c.error) << c.path;
  }
}

TEST(ReadAtPath, ReadsTheRowOfTheDecodedKey) {
  auto spaced = claims::testing::ttl_claim("name:a b", "holder-1");
  // "name:a" is a prefix of the wanted key and has another holder, so a loose match would show in
  // the comparison.
  ASSERT_OK(claims::testing::seed(dir(), {spaced, claims::testing::ttl_claim("name:a", "holder-2")}));
  ASSERT_OK_AND_ASSIGN(auto path, claims::claim_path("name:a b", tree()));
  // The colon becomes "%3A" and the space "%20".
  EXPECT_EQ(path.filename(), "name%3Aa%20b.lock");
  ASSERT_OK_AND_ASSIGN(auto got, read_at_path(path));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, spaced);
  ASSERT_OK_AND_ASSIGN(auto file, claims::read_claim_file(path));
  EXPECT_EQ(file, spaced);

  // A key without a row: none, and gone away in the read-error form.
  ASSERT_OK_AND_ASSIGN(auto none, read_at_path(dir() / "name%3Ab.lock"));
  // The read itself succeeded; only the optional inside is empty. `read_claim_file` turns that
  // same outcome into an error.
  EXPECT_FALSE(none.has_value());
  auto gone = claims::read_claim_file(dir() / "name%3Ab.lock");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, ReadError::Kind::GoneAway);
}

TEST(ReadAtPath, ReadingADirectoryWithoutAStoreCreatesNone) {
  fs::path fresh = tree() / "elsewhere" / ".jiv" / "claims";
  ASSERT_OK_AND_ASSIGN(auto got, read_at_path(fresh / "name%3Aa.lock"));
  EXPECT_FALSE(got.has_value());
  // Only computes where the store would be, so the checks below can show that the read left
  // neither database nor directory behind.
  ASSERT_OK_AND_ASSIGN(auto db, database_path_from_directory(fresh));
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(fresh));
}

TEST(ReadAtPath, AStoreFaultIsAMessageAndARowThatCannotBeReadIsCorrupted) {
  ASSERT_OK(claims::testing::seed(dir(), {claims::testing::ttl_claim("name:a", "h")}));
  // The row stays in place, but its metadata is now a JSON array where decoding needs an object.
  ASSERT_OK(claims::testing::store_sql(dir(), "UPDATE claims SET metadata = '[1]' WHERE key = 'name:a'"));
  auto bad = read_at_path(dir() / "name%3Aa.lock");
  ASSERT_FALSE(bad.has_value());
  // The decoding fault arrives already rendered as a read error, since `read_at_path` can only
  // return text.
  EXPECT_EQ(bad.error(), "Corrupted(\"claim metadata: invalid type: expected a map\")");
  auto file = claims::read_claim_file(dir() / "name%3Aa.lock");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, ReadError::Kind::Corrupted);

  // A store that cannot be opened at all is its opener's message, not a corrupted row.
  fs::path other = tree() / "broken" / ".jiv" / "claims";
  ASSERT_OK_AND_ASSIGN(auto other_db, database_path_from_directory(other));
  fs::create_directories(other_db);  // a directory where the database file belongs
  auto unopened = read_at_path(other / "name%3Aa.lock");
  ASSERT_FALSE(unopened.has_value());
  EXPECT_FALSE(unopened.error().empty());
  // `rfind` with position 0 tests for a prefix. The opener's error is handed on as it is, without
  // the "Corrupted(" wrapping of a bad row.
  EXPECT_NE(unopened.error().rfind("Corrupted(", 0), 0u) << unopened.error();
}

}  // namespace
}  // namespace jiv::claim_store
