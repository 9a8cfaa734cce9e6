#include "mux/settings/theme_fetch.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/settings/theme_import.h"
#include "os/env/env.h"

namespace jiv::theme_import {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// The %20 stays encoded in the rewritten URL; it is decoded only when a theme name is taken from
// the last path segment.
const std::string kUrl = "https://github.com/o/r/blob/main/Night%20Owl.toml";
const std::string kRaw = "https://raw.githubusercontent.com/o/r/main/Night%20Owl.toml";

// The curl stand-in first on PATH, serving `body` (when given) from its fake directory.
using Knobs = std::map<std::string, std::optional<std::string>>;
struct FakeCurl {
  explicit FakeCurl(Knobs knobs = {})
      : env([&] {
          knobs["JIV_FAKE_DIR"] = (t::tree() / "fake").string();
          knobs["PATH"] = t::fake_bin("curl").parent_path().string() + ":" + env::var("PATH").value_or("/usr/bin:/bin");
          return knobs;
        }()) {}
  void serve(const std::string& body) const { t::write_file(t::tree() / "fake" / "curl" / "body", body); }
  t::EnvScope env;
};

// Gives the size instead of the body, so a failed comparison does not print 64 KiB of text.
std::string outcome(const Result<std::string, std::string>& r) {
  return r ? "ok:" + std::to_string(r->size()) : r.error();
}

TEST(ThemeFetch, BodiesUpToTheLimit) {
  FakeCurl curl;
  curl.serve(std::string(kMaxThemeBytes, 'x'));
  // Exactly 65,536 bytes pass, because the reader refuses only sizes above the limit.
  EXPECT_EQ(outcome(fetch_with("curl", kUrl)), "ok:65536");
  // The server announces the size: curl's own limit refuses it.
  curl.serve(std::string(kMaxThemeBytes + 1, 'x'));
  EXPECT_EQ(outcome(fetch_with("curl", kUrl)), "The GitHub theme file is larger than 65,536 bytes.");
  // No size announced: the reader's limit catches it.
  FakeCurl unknown(Knobs{{"FAKE_CURL_UNKNOWN_SIZE", "1"}});
  EXPECT_EQ(outcome(fetch_with("curl", kUrl)), "The GitHub theme file is larger than 65,536 bytes.");
  // At 262,144 bytes the message must be the same whether the wait ends at the output cap or the
  // child exits first.
  unknown.serve(std::string(4 * kMaxThemeBytes, 'x'));
  EXPECT_EQ(outcome(fetch_with("curl", kUrl)), "The GitHub theme file is larger than 65,536 bytes.");
}

TEST(ThemeFetch, StartsCurlWithTheFixedOptionsAndTheRawUrl) {
  FakeCurl curl;
  curl.serve("background = 282828\n");
  auto got = fetch_with("curl", kUrl);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "background = 282828\n");
  const std::string log = t::read_file(t::tree() / "fake" / "calls.jsonl");
  // The pattern ends with the closing bracket, so the raw URL must be the last argument.
  EXPECT_NE(log.find(R"("argv":["-q","-sS","-f","-L","--proto","=https","--proto-redir","=https",)"
                     R"("--max-redirs","3","--max-time","10","--max-filesize","65536",")" +
                     kRaw + "\"]"),
            std::string::npos)
      << log;
}

TEST(ThemeFetch, ExitCodesBecomeMessages) {
  // Code 7 has no message of its own and covers the default branch.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"6", "GitHub host could not be resolved."}, {"22", "GitHub did not return a public theme file."},
      {"28", "The GitHub theme fetch timed out."}, {"63", "The GitHub theme file is larger than 65,536 bytes."},
      {"7", "The GitHub theme fetch failed."},
  };
  for (const auto& [code, want] : cases) {
    FakeCurl curl(Knobs{{"FAKE_CURL_EXIT", code}});
    curl.serve("dim = \"grey\"\n");
    EXPECT_EQ(outcome(fetch_with("curl", kUrl)), want) << code;
  }
  FakeCurl missing;  // no body: the stand-in answers as for a 404
  fs::remove(t::tree() / "fake" / "curl" / "body");
  EXPECT_EQ(outcome(fetch_with("curl", kUrl)), "GitHub did not return a public theme file.");
  FakeCurl crash(Knobs{{"FAKE_CURL_CRASH", "1"}});
  EXPECT_EQ(outcome(fetch_with("curl", kUrl)), "The GitHub theme fetch failed.");
}

TEST(ThemeFetch, RefusalsBeforeAnyStart) {
  FakeCurl curl;
  // Byte E9 opens a three-byte UTF-8 sequence, but 'y' cannot continue it, so the text is invalid
  // although curl itself succeeds.
  curl.serve(std::string("dim = \"gr\xe9y\"\n"));
  EXPECT_EQ(outcome(fetch_with("curl", kUrl)), "The GitHub theme file is not valid UTF-8.");
  EXPECT_EQ(outcome(fetch_with("curl", "http://github.com/o/r/blob/main/a.toml")),
            "GitHub theme URLs must use HTTPS. Paste an https://github.com/.../blob/... file URL.");
  EXPECT_EQ(outcome(fetch_with((t::tree() / "no-such-curl").string(), kUrl)),
            "Cannot start curl to fetch the public GitHub theme file.");
  // Only the one call above that passed the URL check reached the stand-in.
  const std::string log = t::read_file(t::tree() / "fake" / "calls.jsonl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(ThemeFetch, StandInInsistsOnTheContract) {
  FakeCurl curl;
  curl.serve("x");
  const std::string bin = t::fake_bin("curl").string();
  std::vector<std::string> argv = {bin};
  for (const auto& a : fetch_args()) argv.push_back(a);
  argv.push_back(kRaw);
  EXPECT_EQ(t::run(argv).exit_code, 0);
  std::vector<std::string> swapped = argv;
  // Index 0 is the program, so this swaps "-q" and "-sS"; the order alone must be refused.
  std::swap(swapped[1], swapped[2]);
  EXPECT_EQ(t::run(swapped).exit_code, 2);
  // Keeps the program and its first four options, dropping the protocol, redirect, time and size
  // limits.
  std::vector<std::string> short_args(argv.begin(), argv.begin() + 5);
  short_args.push_back(kRaw);
  EXPECT_EQ(t::run(short_args).exit_code, 2);
  std::vector<std::string> plain = argv;
  // The options are right and only the URL is plain HTTP, hence exit code 1 instead of the 2 for
  // wrong options.
  plain.back() = "http://raw.githubusercontent.com/o/r/main/a.toml";
  EXPECT_EQ(t::run(plain).exit_code, 1);
}

TEST(ThemeFetch, GitHubPreviewNamesTheThemeAfterTheFile) {
  FakeCurl curl;
  curl.serve("palette = 3=#aa0000\nbackground = 101010\n");
  auto source = parse_source(kUrl, t::tree());
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source_label(*source), kRaw);
  auto p = preview_with_theme_dir(*source, t::tree(), std::nullopt);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->candidates.size(), 1u);
  // "Night%20Owl.toml" decodes to the stem "Night Owl", which becomes the slug "night-owl".
  EXPECT_EQ(p->candidates[0].name, "night-owl");
  EXPECT_EQ(p->candidates[0].note, "Night Owl was normalized for a file name");
  // The file says 101010 without '#'; the Ghostty reader adds it before the theme is built.
  EXPECT_EQ(p->candidates[0].theme.background, *theme::parse_color("#101010"));

  {
    // The block ends this setting, so the next preview gets a body again instead of exit code 6.
    FakeCurl resolve(Knobs{{"FAKE_CURL_EXIT", "6"}});
    EXPECT_EQ(preview_with_theme_dir(*source, t::tree(), std::nullopt).error(), "GitHub host could not be resolved.");
  }
  curl.serve("nothing here\n");
  EXPECT_EQ(preview_with_theme_dir(*source, t::tree(), std::nullopt).error(), kNotAThemeFile);
}

}  // namespace
}  // namespace jiv::theme_import
