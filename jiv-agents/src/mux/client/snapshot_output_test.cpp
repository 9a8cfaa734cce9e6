/*
 * Checks the snapshot output from the font text up to a finished PNG. The font, window and search
 * tests call one function each; the others go through `write` and look at the files and error
 * texts it leaves. Shell scripts written into the test's tree play the browser, so exact arguments
 * and failures can be checked without Chrome. One last test runs a real browser and is skipped
 * where none is found.
 */
#include "mux/client/snapshot_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_client::snapshot {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::read_file;
using jiv::testing::write_file;

void script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Two rows of three cells, six in all, kept this small so the expected window can be worked out by
// hand.
proto::Frame small_frame() {
  proto::Frame f;
  f.rows = 2;
  f.cols = 3;
  f.cells.resize(6);
  f.cells[0].c = U'h';
  return f;
}

SnapshotArgs args_for(const fs::path& out, SnapshotFormat format, std::optional<std::string> font = std::nullopt) {
  SnapshotArgs a;
  a.out = out;
  a.server = "s";
  a.theme = *frame_html::theme_by_name("dark");
  a.format = format;
  a.font = std::move(font);
  return a;
}

// Two lists in one text show that each occurrence is changed, not just the first. The last check
// uses the real renderer: if its font list stopped matching the string `with_font` looks for, the
// font would be dropped without an error.
TEST(SnapshotOutput, FontGoesInFrontOfTheBuiltInList) {
  const std::string list = "'SF Mono',Menlo,'DejaVu Sans Mono',monospace";
  EXPECT_EQ(with_font("a " + list + " b " + list, "Fira Code"),
            "a 'Fira Code'," + list + " b 'Fira Code'," + list);
  EXPECT_EQ(with_font(list, std::nullopt), list);
  const auto svg = with_font(frame_html::frame_svg(small_frame(), *frame_html::theme_by_name("dark")), "Fira Code");
  EXPECT_NE(svg.find("font-family=\"'Fira Code','SF Mono',Menlo,'DejaVu Sans Mono',monospace\""), std::string::npos);
}

// 80 columns come to 672 without a fraction, while 81 come to 680.4 and must round up.
TEST(SnapshotOutput, WindowHoldsTheImage) {
  EXPECT_EQ(window_size(24, 80), (std::pair<uint64_t, uint64_t>{672, 408}));
  EXPECT_EQ(window_size(25, 81), (std::pair<uint64_t, uint64_t>{681, 425}));
}

TEST(SnapshotOutput, BrowserSearchOrder) {
  const fs::path a = tree() / "a", b = tree() / "b";
  write_file(a / "chromium", "");
  write_file(b / "google-chrome", "");
  fs::create_directories(tree() / "c" / "chromium-browser");  // a directory is no program
  const std::string path = (tree() / "c").string() + ":" + a.string() + ":" + b.string();
  const fs::path no_bundle = tree() / "none";
  // In turn: a set JIV_CHROME wins though no such file is made here; an empty one falls through to
  // PATH, where google-chrome in the later directory beats chromium in the earlier; chromium
  // serves when it is alone; and an existing bundle comes before PATH.
  struct Case {
    ChromeSearch where;
    std::string want;
  } cases[] = {
      {{"/x/chrome", path, no_bundle}, "/x/chrome"},
      {{"", path, no_bundle}, (b / "google-chrome").string()},
      {{std::nullopt, a.string(), no_bundle}, (a / "chromium").string()},
      {{std::nullopt, path, a / "chromium"}, (a / "chromium").string()},
  };
  for (const auto& c : cases) {
    auto got = find_chrome(c.where);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(got->string(), c.want);
  }
  // No PATH at all, then a PATH whose one match is a directory.
  for (auto p : {std::optional<std::string>{}, std::optional<std::string>{(tree() / "c").string()}}) {
    auto none = find_chrome({std::nullopt, p, no_bundle});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "png needs Chrome or Chromium: set JIV_CHROME to its binary, or use --format svg");
  }
}

TEST(SnapshotOutput, HtmlAndSvgReplaceTheFileButNeverALink) {
  const fs::path html = tree() / "out" / "shot.html", svg = tree() / "shot.svg";
  write_file(svg, "old");
  ASSERT_TRUE(write(small_frame(), args_for(html, SnapshotFormat::Html, "Iosevka")));
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(read_file(html).rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(read_file(html).find("14px/1.15 'Iosevka','SF Mono',"), std::string::npos);
  ASSERT_TRUE(write(small_frame(), args_for(svg, SnapshotFormat::Svg)));
  EXPECT_EQ(read_file(svg).rfind("<svg xmlns=", 0), 0u);

  const fs::path target = tree() / "target", link = tree() / "link.svg";
  write_file(target, "keep");
  fs::create_symlink(target, link);
  auto refused = write(small_frame(), args_for(link, SnapshotFormat::Svg));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot write " + link.string() + ": not a regular file");
  EXPECT_EQ(read_file(target), "keep");
}

// The two failing cases come first, so the browser's file is not yet at `out` when they look for
// it.
TEST(SnapshotOutput, BrowserOutcomes) {
  const fs::path out = tree() / "shot.png";
  ChromeSearch where{(tree() / "missing").string(), std::nullopt, tree() / "none"};
  auto missing = write(small_frame(), args_for(out, SnapshotFormat::Png), where);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("cannot run " + (tree() / "missing").string() + ": ", 0), 0u) << missing.error();

  const fs::path lazy = tree() / "lazy";
  script(lazy, "exit 0\n");
  where.jiv_chrome = lazy.string();
  auto nothing = write(small_frame(), args_for(out, SnapshotFormat::Png), where);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), lazy.string() + " exited exit status: 0 and wrote no png");

  // A stand-in that records its arguments and writes the screenshot where told.
  const fs::path fake = tree() / "fake-chrome", argv_log = tree() / "argv";
  // Logs one argument to a line, then strips the flag's name from the screenshot argument to get
  // the path to write.
  script(fake, "for a in \"$@\"; do echo \"$a\" >> '" + argv_log.string() +
                   "'; done\nfor a in \"$@\"; do case \"$a\" in --screenshot=*) printf png > \"${a#--screenshot=}\";; "
                   "esac; done\n");
  where.jiv_chrome = fake.string();
  ASSERT_TRUE(write(small_frame(), args_for(out, SnapshotFormat::Png), where));
  EXPECT_EQ(read_file(out), "png");
  const std::string seen = read_file(argv_log);
  const std::string dir = (fs::temp_directory_path() / ("jiv-snapshot-" + std::to_string(::getpid()))).string();
  // Three columns of 8.4 make 25.2, rounded up to 26, and two rows of 17 make 34. The capture runs
  // in this process, so its directory carries this pid.
  EXPECT_EQ(seen, "--headless=new\n--user-data-dir=" + dir + "/profile\n--disable-gpu\n--hide-scrollbars\n"
                  "--force-device-scale-factor=2\n--window-size=26,34\n--screenshot=" + out.string() +
                  "\nfile://" + dir + "/shot.html\n");
  // The scratch directory, page and profile included, must be gone after a success.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SnapshotOutput, RealHeadlessChromiumWritesAPng) {
  auto browser = find_chrome({std::nullopt, std::string("/usr/bin:/bin"), tree() / "no-bundle"});
  if (!browser) GTEST_SKIP() << "no Chrome or Chromium on this machine";
  // The real browser behind a wrapper that keeps its caches in the test's tree
  // (the capture hands it the user's real home); as root, Chromium refuses to
  // start with its sandbox on.
  const fs::path program = tree() / "chromium-in-tree";
  const std::string home = (tree() / "home").string();
  // The exports run after the capture has set HOME, so they win. With exec the browser takes over
  // the shell's pid, the one the capture waits on and would kill.
  script(program, "export HOME='" + home + "' XDG_CACHE_HOME='" + home + "/.cache' XDG_CONFIG_HOME='" + home +
                      "/.config'\nexec '" + browser->string() + "'" + (::geteuid() == 0 ? " --no-sandbox" : "") +
                      " \"$@\"\n");
  const fs::path out = tree() / "real.png";
  auto r = write(small_frame(), args_for(out, SnapshotFormat::Png), {program.string(), std::nullopt, tree() / "no-bundle"});
  ASSERT_TRUE(r) << r.error();
  // Compares just the eight-byte PNG signature: the file is of the right kind, whatever the
  // picture shows.
  EXPECT_EQ(read_file(out).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace jiv::mux_client::snapshot
