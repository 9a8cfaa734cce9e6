/*
 * Checks the draft files through the forms that take a directory, so the user's own mux directory
 * is left alone. The fixture gives each test a fresh folder, and its raw helpers go round save and
 * load, so that either side can be tested without the other.
 */
#include "mux/input/composer_draft.h"

#include <gtest/gtest.h>

#include <fstream>

namespace jiv::client::composer_draft {
namespace {

namespace fs = std::filesystem;

struct Drafts : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // The process id and test name keep tests running at the same time in separate folders.
    dir = fs::temp_directory_path() / ("drafts-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write_raw(std::string_view name, const std::string& bytes) {
    // Save would normally make the folder, and this helper doesn't call it.
    fs::create_directories(dir / "composer-drafts");
    std::ofstream(draft_path(dir, name), std::ios::binary) << bytes;
  }
  std::string read_raw(std::string_view name) {
    std::ifstream in(draft_path(dir, name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST(DraftNames, EncodingTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alpha", "alpha"},       {"fox.2", "fox%2E2"},   {"\u00e9", "%C3%A9"}, {"a/b", "a%2Fb"},
      {"a b%", "a%20b%25"},     {"x-y_Z9", "x-y_Z9"},   {"..", "%2E%2E"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(encode_name(name), file) << name;
  EXPECT_NE(encode_name("a.b"), encode_name("a%2Eb"));
}

TEST_F(Drafts, SaveWritesExactlyTheTextAndRemoveDeletes) {
  save(dir, "alpha", "hi");
  EXPECT_EQ(read_raw("alpha"), "hi");
  EXPECT_EQ(load(dir, "alpha"), "hi");
  save(dir, "alpha", "");
  // Saving an empty text leaves an empty file; only remove deletes it.
  EXPECT_TRUE(fs::exists(draft_path(dir, "alpha")));
  EXPECT_EQ(load(dir, "alpha"), "");
  remove(dir, "alpha");
  EXPECT_FALSE(fs::exists(draft_path(dir, "alpha")));
  remove(dir, "alpha");  // a missing draft is no error
  EXPECT_EQ(load(dir, "alpha"), "");
}

TEST_F(Drafts, LoadCutsAndRefuses) {
  std::string long_text;
  // Mixes one-byte and two-byte characters, so a cut counted in bytes would give a different
  // result.
  for (int i = 0; i < 1000; ++i) long_text += i % 2 ? "\u00e9" : "a";
  write_raw("long", long_text);
  const auto got = load(dir, "long");
  EXPECT_EQ(got, long_text.substr(0, 200 * 3));  // 400 characters: 200 of one byte, 200 of two
  // The bytes 0xff and 0xfe never occur in UTF-8. The whole draft is refused; the readable "ok"
  // isn't kept.
  write_raw("bad", "ok\xff\xfe");
  EXPECT_EQ(load(dir, "bad"), "");
  save(dir, "bad", "x");
  EXPECT_EQ(load(dir, "bad"), "x");
}

}  // namespace
}  // namespace jiv::client::composer_draft
