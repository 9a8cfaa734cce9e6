/*
 * Pins down how links are found in a line of terminal text and how link URIs are checked, built
 * and taken apart. The literals are decoded to code points first, so the expected spans count
 * characters and not bytes. The path cases write files under the test tree and set HOME, because a
 * path becomes a link only when the file system knows it. The other cases need nothing but their
 * strings.
 */
#include "mux/links/links.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::link {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;

std::u32string C(std::string_view s) { return chars_of(s); }

TEST(Links, TrimTailDropsPunctuationAndUnbalancedClosers) {
  // The number is how many characters stay: "a.md)." loses the dot and then the unopened ")",
  // leaving 4, while "f(x)" keeps its closer because the opener is in the token.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"a.md).", 4}, {"f(x)", 4}, {"f(x))", 4}, {"x]]", 1}, {"{a}", 3}, {"...", 0}, {"a:'\"", 1}, {"", 0}};
  for (const auto& [tok, want] : cases) EXPECT_EQ(trim_tail(C(tok)), want) << tok;
}

TEST(Links, PathsResolveAgainstTheBaseAndKeepTheirLineSuffix) {
  const fs::path base = jiv::testing::tree() / "repo";
  jiv::testing::write_file(base / "docs/a.md", "x");
  jiv::testing::write_file(base / "a.md", "x");
  jiv::testing::write_file(jiv::testing::tree() / "h/notes/n.txt", "x");
  EnvScope home("HOME", (jiv::testing::tree() / "h").string());
  // The links carry canonical paths, so the expected text must too, in case the test tree is
  // reached through a symbolic link.
  const std::string canon = fs::canonical(base).string();

  auto links = find_paths(C("see (docs/a.md)."), base);
  ASSERT_EQ(links.size(), 1u);
  // "see (" takes 5 characters and "docs/a.md" 9, hence 5 to 14 with the bracket and dot left
  // outside.
  EXPECT_EQ(links[0], (PathLink{"jiv-file:" + canon + "/docs/a.md", 5, 14}));
  EXPECT_TRUE(find_paths(C("a.md"), base).empty()) << "a relative path needs a slash";

  links = find_paths(C("at /etc/hosts:12 now"), base);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0], (PathLink{"jiv-file:/etc/hosts:12", 3, 16}));
  EXPECT_TRUE(find_paths(C("src/main.rs:12:5"), base).empty());
  EXPECT_TRUE(find_paths(C(":12"), base).empty());

  // The second path has a slash but names no file, so only the one under HOME counts.
  links = find_paths(C("~/notes/n.txt and docs/missing.md"), base);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].uri, "jiv-file:" + fs::canonical(jiv::testing::tree() / "h/notes/n.txt").string());
  EXPECT_EQ(links[0].start, 0u);
}

TEST(Links, UrlsEndAtTheFirstForeignCharacterAndBalanceTheirBrackets) {
  EXPECT_EQ(find_urls(C("go https://x.org/a_(b)c)). now")), (std::vector<Span>{{3, 23}}));
  EXPECT_EQ(find_urls(C("go https://x.org/p(q)).")), (std::vector<Span>{{3, 21}}));
  EXPECT_TRUE(find_urls(C("only http:// here")).empty());
  // "é" ends the URL: 8 characters of scheme, 6 of host and the slash make 15.
  EXPECT_EQ(find_urls(C("HTTPS://EX.COM/é")), (std::vector<Span>{{0, 15}}));
  EXPECT_EQ(find_urls(C("a http://a.b, http://c.d")), (std::vector<Span>{{2, 12}, {14, 24}}));
}

TEST(Links, MailIdsSendersAndHandles) {
  EXPECT_FALSE(find_jvmail_token(C("xjvmail-0123456789ab"), 0));
  EXPECT_FALSE(find_jvmail_token(C("jvmail-0123456789abc"), 0));
  EXPECT_FALSE(find_jvmail_token(C("see jvmail-01234"), 0));
  EXPECT_EQ(find_jvmail_token(C("(jvmail-0123456789AB)"), 0), (Token{1, 20, "jvmail-0123456789AB"}));
  // Searching from 1 starts inside the first id, whose remainder is no id, so the second is found.
  EXPECT_EQ(find_jvmail_token(C("jvmail-000000000000 jvmail-111111111111"), 1),
            (Token{20, 39, "jvmail-111111111111"}));

  const auto line = C("from:@lead-7 · jvmail-0123456789ab · build is green; jvmail-0123456789ab");
  auto sender = find_mail_sender(line);
  ASSERT_TRUE(sender);
  // "from:" puts the "@" at 5. Each "·" counts as one position though it is two bytes in UTF-8,
  // which is why the id starts at 15.
  EXPECT_EQ(*sender, (MailSender{"lead-7", 5, 12, "jvmail-0123456789ab"}));
  EXPECT_EQ(find_mail_message(line), (Token{15, 34, "jvmail-0123456789ab"}));
  EXPECT_FALSE(find_mail_sender(C("@a · jvmail-0123456789ab · ")));
  EXPECT_FALSE(find_mail_sender(C("@ · jvmail-0123456789ab · x")));

  EXPECT_FALSE(find_handle_token(C("me@host"), 0));
  // One character is too short for a handle found in running text, though `is_handle_name` below
  // accepts "a".
  EXPECT_FALSE(find_handle_token(C("@a"), 0));
  EXPECT_EQ(find_handle_token(C("hi @ab-"), 0), (Token{3, 6, "ab"}));
  EXPECT_EQ(find_handle_token(C("@_x @ok"), 0), (Token{4, 7, "ok"}));
  EXPECT_TRUE(is_handle_name("a"));
  EXPECT_FALSE(is_handle_name("-a"));
  EXPECT_FALSE(is_handle_name(std::string(65, 'a')));
}

TEST(Links, OpenabilityAndUris) {
  EXPECT_TRUE(is_openable("https://x"));
  EXPECT_TRUE(is_openable("HTTP://x"));
  EXPECT_FALSE(is_openable("https://"));
  EXPECT_FALSE(is_openable("ftp://x"));
  EXPECT_FALSE(is_openable("https://a b"));
  EXPECT_FALSE(is_openable("https://a\tb"));
  EXPECT_FALSE(is_openable("https://a\u0085b"));
  // The scheme's 8 characters and 4088 more make 4096, the longest link accepted.
  EXPECT_TRUE(is_openable("https://" + std::string(4088, 'a')));
  EXPECT_FALSE(is_openable("https://" + std::string(4089, 'a')));

  using Parts = std::pair<std::string, std::optional<uint32_t>>;
  EXPECT_EQ(file_uri("/a/b", 7), "jiv-file:/a/b:7");
  EXPECT_EQ(file_uri_parts("jiv-file:/a/b:7"), (Parts{"/a/b", 7}));
  // A suffix that is not a number stays part of the path.
  EXPECT_EQ(file_uri_parts("jiv-file:/a/b:x"), (Parts{"/a/b:x", std::nullopt}));
  EXPECT_FALSE(file_uri_parts("jiv-file:relative/x"));
  EXPECT_FALSE(file_uri_parts("jiv-file::3"));
  EXPECT_FALSE(file_uri_parts("jiv-file:/a b"));
  EXPECT_EQ(message_id_from_uri("jiv-message:jvmail-0123456789ab"), "jvmail-0123456789ab");
  EXPECT_FALSE(message_id_from_uri("jiv-message:jvmail-0123456789abc"));
  EXPECT_FALSE(message_id_from_uri("jiv-message:jvmail-0123456789ag"));
}

}  // namespace
}  // namespace jiv::link
