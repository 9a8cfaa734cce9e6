/*
 * Tests the path a theme takes from a pasted path or URL to a saved file: the input becomes a
 * ThemeSource, file text becomes named entries, names are made free, a preview gathers candidates
 * and problems, and save_all writes the files. Many tests are tables that flatten a result to one
 * string, so an exact refusal text and an exact value are compared the same way. The disk tests
 * build their folders below t::tree() and pass the theme folder in as an argument. Preview and
 * save depend on the set of taken names, which grows as each candidate claims one.
 */
#include "mux/settings/theme_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::theme_import {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// "ok:<value>" or the refusal, so one table holds both outcomes.
template <class R, class F>
std::string outcome(const R& r, F&& show) {
  // A refusal gets no prefix, so a table row without "ok:" demands a failure with exactly that
  // text. The result is dereferenced only when it holds a value.
  return r ? "ok:" + show(*r) : r.error();
}

// Keeps the order and any repeats of the entries, so a comparison also pins the order in which the
// parser emits roles.
std::string entries_text(const theme::ThemeEntries& e) {
  std::string s;
  for (const auto& [k, v] : e) s += k + "=" + v + ";";
  return s;
}

TEST(ThemeImportUrl, CanonicalForms) {
  const std::string raw = "https://raw.githubusercontent.com/";
  const std::string hint = file_url_hint();
  struct Case {
    std::string in, want;
  };
  // The accepted rows show what is normalized: outer blanks go, including the no-break space C2
  // A0, the scheme and host ignore case, a fragment is dropped and doubled slashes collapse.
  // Owner, repo and path keep their case, and %20 stays encoded, because those parts name the file
  // on the server.
  std::vector<Case> cases = {
      {"https://github.com/o/r/blob/main/themes/a.toml", "ok:" + raw + "o/r/main/themes/a.toml"},
      {"  HTTPS://GitHub.com/O/R/raw/dev/x%20y.toml \xC2\xA0", "ok:" + raw + "O/R/dev/x%20y.toml"},
      {"github.com/o/r/blob/main/a.toml", "ok:" + raw + "o/r/main/a.toml"},
      {"https://raw.githubusercontent.com/o/r/main/a/b.toml#frag", "ok:" + raw + "o/r/main/a/b.toml"},
      {"https://raw.githubusercontent.com//o//r/main//a.toml", "ok:" + raw + "o/r/main/a.toml"},
      {"http://github.com/o/r/blob/main/a.toml",
       "GitHub theme URLs must use HTTPS. Paste an https://github.com/.../blob/... file URL."},
      {"HTTP://github.com/o/r/blob/main/a.toml",
       "GitHub theme URLs must use HTTPS. Paste an https://github.com/.../blob/... file URL."},
      {"https://raw.githubusercontent.com/o/r/main/a.toml?token=1",
       "GitHub theme URLs cannot include a query string. Paste the public file URL without query parameters."},
      {"https://evil.example/x?y",
       "GitHub theme URLs cannot include a query string. Paste the public file URL "
       "without query parameters."},
      {"ftp://github.com/o/r/blob/main/a.toml",
       "Use an https://github.com/... or https://raw.githubusercontent.com/... file URL."},
      {"www.github.com/o/r/blob/main/a.toml",
       "Use an https://github.com/... or https://raw.githubusercontent.com/... file URL."},
      {"raw.githubusercontent.com/o/r/main/a.toml",
       "Use an https://github.com/... or https://raw.githubusercontent.com/... file URL."},
      {"https://github.com", hint},
      {"https://user:pw@github.com/o/r/blob/main/a.toml",
       "GitHub theme URLs cannot include credentials. Paste a public GitHub file URL."},
      {"https://github.com:443/o/r/blob/main/a.toml",
       "GitHub theme URLs cannot use an explicit port. Paste the standard HTTPS file URL."},
      {"https://github.com/o/r/tree/main/a.toml", hint},
      {"https://github.com/o/r/blob/main", hint},
      {"https://www.github.com/o/r/blob/main/a.toml",
       "Only public files on github.com and raw.githubusercontent.com are supported."},
      {"https://raw.githubusercontent.com/o/r/main",
       "Only public files on github.com and raw.githubusercontent.com are supported."},
      {"https://gitlab.com/o/r/blob/main/a.toml",
       "Only public files on github.com and raw.githubusercontent.com are supported."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(canonical_github_url(c.in), [](const std::string& u) { return u; }), c.want) << c.in;
  // The table compares against whatever file_url_hint() returns, so the wording itself is pinned
  // here.
  EXPECT_EQ(hint, "Paste one theme file URL: https://github.com/<owner>/<repo>/blob/<branch>/<path>");
}

// Shows only the field that belongs to the kind: the path for files and folders, the URL for
// GitHub.
std::string source_text(const ThemeSource& s) {
  switch (s.kind) {
    case ThemeSource::Kind::File: return "file " + s.path.string();
    case ThemeSource::Kind::Folder: return "folder " + s.path.string();
    case ThemeSource::Kind::GitHub: return "github " + s.url;
  }
  // Reached only if kind holds none of the three values; without it that path would leave the
  // function with no return value.
  return "";
}

// Relative input is resolved against the folder passed to parse_source, a leading ~ against HOME,
// and text that looks like a web address is judged as a URL instead of being looked up on disk.
TEST(ThemeImportSource, PathsUrlsAndLimits) {
  const fs::path root = t::tree() / "src";
  // The limit is inclusive: a file of exactly kMaxThemeBytes passes and one byte more is refused.
  t::write_file(root / "exact.toml", std::string(kMaxThemeBytes, 'a'));
  t::write_file(root / "over.toml", std::string(kMaxThemeBytes + 1, 'a'));
  t::write_file(t::tree() / "home" / "mine.toml", "dim = \"grey\"\n");
  fs::create_directories(root / "dir");
  // A FIFO exists but is neither file nor folder, and opening one to read can block until a writer
  // appears. mkfifo creates no parent folders, so root has to exist by now.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  t::EnvScope home("HOME", (t::tree() / "home").string());
  struct Case {
    std::string in, want;
  };
  const std::string r = root.string();
  std::vector<Case> cases = {
      {"   ", "Enter a theme file path, folder path, or public GitHub file URL."},
      {"exact.toml", "ok:file " + r + "/exact.toml"},
      {" over.toml ", r + "/over.toml is larger than 65,536 bytes."},
      {"dir", "ok:folder " + r + "/dir"},
      {r + "/dir", "ok:folder " + r + "/dir"},
      {"~/mine.toml", "ok:file " + (t::tree() / "home" / "mine.toml").string()},
      {"~", "ok:folder " + (t::tree() / "home").string()},
      {"missing.toml", "Theme path " + r + "/missing.toml was not found."},
      {"pipe", r + "/pipe is not a regular file or folder."},
      {"exact.toml/x", "Cannot read theme path " + r + "/exact.toml/x: Not a directory."},
      {"github.com/o/r/blob/main/a.toml", "ok:github https://raw.githubusercontent.com/o/r/main/a.toml"},
      {"www.github.com/o/r/blob/main/a.toml",
       "Use an https://github.com/... or https://raw.githubusercontent.com/... file URL."},
      {"git+ssh://github.com/o/r", "Use an https://github.com/... or https://raw.githubusercontent.com/... file URL."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_source(c.in, root), source_text), c.want) << c.in;

  // From here on HOME is unset, so ~/ can no longer be expanded and must be refused rather than
  // resolved to some other folder.
  t::EnvScope no_home("HOME", std::nullopt);
  EXPECT_EQ(parse_source("~/mine.toml", root).error(), "HOME is not set; use an absolute path.");
  // Only ~ alone or followed by a slash means the home folder. ~x is an ordinary name below root
  // and needs no HOME.
  EXPECT_EQ(outcome(parse_source("~x", root), source_text), "Theme path " + r + "/~x was not found.");
}

// read_theme_file makes its own checks of size, kind and existence, since a file can change
// between parse_source and the read.
TEST(ThemeImportSource, ReadsThemeFilesUnderTheLimits) {
  const fs::path d = t::tree() / "read";
  t::write_file(d / "exact.toml", std::string(kMaxThemeBytes, 'b'));
  t::write_file(d / "over.toml", std::string(kMaxThemeBytes + 1, 'b'));
  // E9 opens a three-byte UTF-8 sequence, but the next byte is a plain y, so the text is invalid.
  // The y is no hex digit, so the C++ escape ends before it.
  t::write_file(d / "latin1.toml", "dim = \"gr\xe9y\"\n");
  fs::create_directories(d / "sub");
  // Compares lengths, so a mismatch does not print 64 KiB of text.
  auto size = [](const std::string& s) { return std::to_string(s.size()); };
  // Spelling out the number also pins kMaxThemeBytes to the 65,536 named in the refusals.
  EXPECT_EQ(outcome(read_theme_file(d / "exact.toml"), size), "ok:65536");
  EXPECT_EQ(read_theme_file(d / "over.toml").error(), (d / "over.toml").string() + " is larger than 65,536 bytes.");
  EXPECT_EQ(read_theme_file(d / "latin1.toml").error(), (d / "latin1.toml").string() + " is not valid UTF-8.");
  EXPECT_EQ(read_theme_file(d / "sub").error(), (d / "sub").string() + " is not a regular file.");
  EXPECT_EQ(read_theme_file(d / "gone").error(), "Theme path " + (d / "gone").string() + " was not found.");
}

// The limit of 32 applies to what folder_files would return, so a hidden file and a subfolder
// beside 32 themes do not push the folder over it.
TEST(ThemeImportSource, FolderFilesCountOnlyVisibleRegularFiles) {
  const fs::path d = t::tree() / "many";
  // Adding 100 gives names of equal width, t101 to t132, so text order and number order agree.
  // They are created last name first, so creation order cannot pass for sorted order.
  for (int i = 32; i >= 1; --i) t::write_file(d / ("t" + std::to_string(100 + i) + ".toml"), "dim = \"grey\"\n");
  t::write_file(d / ".hidden.toml", "dim = \"grey\"\n");
  fs::create_directories(d / "sub");
  auto listed = folder_files(d);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 32u);
  EXPECT_EQ(listed->front(), d / "t101.toml");
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));

  // This is the 33rd visible file, one over the limit, and the listing is refused as a whole
  // instead of being cut to 32.
  t::write_file(d / "t133.toml", "dim = \"grey\"\n");
  EXPECT_EQ(folder_files(d).error(),
            "This folder has 33 files; name one file or use a folder with no more than 32 files.");
  // parse_source does not count files, so the same folder is still a valid source; the count is
  // refused later, and the preview passes that text on unchanged.
  EXPECT_EQ(parse_source(d.string(), "/").map([](const ThemeSource& s) { return s.kind; }), ThemeSource::Kind::Folder);
  EXPECT_EQ(preview_with_theme_dir(ThemeSource{ThemeSource::Kind::Folder, d, {}}, t::tree(), std::nullopt).error(),
            "This folder has 33 files; name one file or use a folder with no more than 32 files.");

  EXPECT_EQ(folder_files(d / "t101.toml").error(), (d / "t101.toml").string() + " is not a folder.");
  // A dangling link is an entry whose status cannot be read.
  const fs::path e = t::tree() / "dangling";
  // One unreadable entry fails the whole listing instead of being skipped, and the message names
  // the link, not its missing target.
  fs::create_directories(e);
  fs::create_symlink(e / "nowhere", e / "link.toml");
  EXPECT_EQ(folder_files(e).error(), "Theme path " + (e / "link.toml").string() + " was not found.");
}

TEST(ThemeImportParse, StemsOfPathsAndUrls) {
  // Only the last extension is removed, so two.dots.conf gives two.dots. In URLs %20 is decoded,
  // while a broken escape such as %zz, or %FF, which would not be valid UTF-8, leaves the text as
  // written. An empty last segment falls back to "theme".
  std::vector<std::pair<std::string, std::string>> cases = {
      {"/x/y/Night Owl.toml", "Night Owl"},
      {"/x/y/plain", "plain"},
      {"/x/y/two.dots.conf", "two.dots"},
      {"https://raw.githubusercontent.com/o/r/main/My%20Theme.toml", "My Theme"},
      {"https://raw.githubusercontent.com/o/r/main/100%", "100%"},
      {"https://raw.githubusercontent.com/o/r/main/a%zzb.toml", "a%zzb"},
      {"https://raw.githubusercontent.com/o/r/main/bad%FF.toml", "bad%FF"},
      {"https://raw.githubusercontent.com/o/r/main/", "theme"},
      {"", "theme"},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(source_stem(label), want) << label;
}

// Six hex digits, with or without one leading #, come back with one # and their case kept. Text of
// another shape comes back as it was, which leaves the judgement to later colour parsing.
TEST(ThemeImportParse, GhosttyColours) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {" 282828 ", "#282828"}, {"#F7f7F7", "#F7f7F7"}, {"##282828", "##282828"},
      {"28282", "28282"},      {"red", "red"},         {"#12345g", "#12345g"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ghostty_color(in), want) << in;
}

TEST(ThemeImportParse, ThreeForms) {
  // Flattens the parsed themes to name{role=value;} in parser order, or gives the refusal text.
  // The stem names a theme only when the text carries no name of its own.
  auto themes = [](const std::string& text, const std::string& stem = "stem") {
    auto r = parse_theme_text(text, stem);
    if (!r) return r.error();
    std::string s;
    for (const auto& [name, e] : *r) s += name + "{" + entries_text(e) + "}";
    return s;
  };
  struct Case {
    std::string text, want;
  };
  // The rows go through the forms in turn: mux.themes tables, a bare role table, then Ghostty
  // lines. For Ghostty the background picks the parent: F7F7F7 is light and inherits jivane-paper,
  // while 7f7f7f, at 127 a channel, or no background gives jivane-superscript. In the full row the
  // later palette 4 replaces the earlier one and feeds both brand and border; roles come out in a
  // fixed order, not in file order. Indexes x and 256 and a line without = are skipped, which
  // leaves nothing to import.
  std::vector<Case> cases = {
      // This system's own file: names as written, several themes.
      {"[mux.themes.Dusk]\nbase = \"#101010\"\n[mux.themes.dawn]\ndim = \"grey\"\n",
       "Dusk{base=#101010;}dawn{dim=grey;}"},
      // A bare role table takes the stem and keeps its other keys for the warnings.
      {"dim = \"grey\"\nshade = \"x\"\n", "stem{dim=grey;shade=x;}"},
      // TOML without any role key is read as a Ghostty file.
      {"background = 282828\n", "stem{base=#282828;inherit=jivane-superscript;}"},
      {"background = F7F7F7\n", "stem{base=#F7F7F7;inherit=jivane-paper;}"},
      {"background = \"#7f7f7f\"\n", "stem{base=#7f7f7f;inherit=jivane-superscript;}"},
      {"palette = 16=#ffffff\nforeground = 'eeeeee'\n",
       "stem{stamp=#eeeeee;title=#eeeeee;inherit=jivane-superscript;}"},
      {"palette = +3=#aa0000\n", "stem{needs_you=#aa0000;inherit=jivane-superscript;}"},
      {"palette = x=#aa0000\npalette = 256=#aa0000\npalette 4\n", std::string(kNotAThemeFile)},
      {"# full\r\npalette = 0=#000000\r\npalette = 1=#111111\r\npalette = 3=#333333\r\npalette = 4=#444444\r\n"
       "palette = 8=#888888\r\nbackground = #fafafa\r\nforeground = #050505\r\ncursor-color = #123456\r\n"
       "palette = 4=#454545\r\n",
       "stem{base=#fafafa;stamp=#050505;title=#050505;brand=#454545;border=#454545;needs_you=#333333;"
       "chip=#111111;sel=#000000;dim=#888888;inherit=jivane-paper;}"},
      {"selection-background = \"#222222\"\npalette = 0=#000000\n", "stem{sel=#222222;inherit=jivane-superscript;}"},
      {"just some notes\nnothing = here\n", std::string(kNotAThemeFile)},
      {"", std::string(kNotAThemeFile)},
  };
  for (const auto& c : cases) EXPECT_EQ(themes(c.text), c.want) << c.text;
}

TEST(ThemeImportNaming, FinalNames) {
  // Lookups ignore case: with Dusk and dusk-2 taken, a wanted "dusk" ends as dusk-3.
  TakenNames taken;
  for (auto n : {"gruvbox", "Dusk", "dusk-2"}) taken.add(n);
  const std::string sixty(60, 'a');
  TakenNames nine;
  nine.add(std::string(40, 'a'));
  // For 2 to 9 this gives 38 letters, a dash and one digit, 40 characters in all. The next suffix,
  // -10, is one character longer, so the stem must shrink to 37 letters to stay within 40.
  for (int n = 2; n <= 9; ++n) nine.add(std::string(40 - 1 - (n >= 10 ? 2 : 1), 'a') + "-" + std::to_string(n));
  TakenNames all;
  all.add("x");
  // Takes x and each suffix from 2 to 99, so no number is left to try.
  for (int n = 2; n <= 99; ++n) all.add("x-" + std::to_string(n));
  struct Case {
    std::string wanted;
    const TakenNames* taken;
    std::string want;
  };
  const TakenNames none;
  // Letters are lowered, each run of other characters becomes one dash, and dashes at the ends go.
  // U+0130 lowers to an i plus a combining dot, and the dot becomes the dash in i-stanbul. The cut
  // to 40 can leave a dash at the end: 39 b's and "-c" are cut after the dash, which is then
  // trimmed as well.
  std::vector<Case> cases = {
      {"My Theme!", &none, "ok:my-theme"},
      {"  --Tokyo__Night--  ", &none, "ok:tokyo-night"},
      {"Gruvbox", &taken, "ok:gruvbox-2"},
      {"dusk", &taken, "ok:dusk-3"},
      {"Café Noir", &none, "ok:caf-noir"},
      {"\xC4\xB0stanbul", &none, "ok:i-stanbul"},
      {sixty, &none, "ok:" + std::string(40, 'a')},
      {sixty, &nine, "ok:" + std::string(37, 'a') + "-10"},
      {std::string(39, 'b') + "-c", &none, "ok:" + std::string(39, 'b')},
      {"!!! ???", &none, "The theme name must contain an ASCII letter or number."},
      {"\xC3\xA9t\xC3\xA9", &none, "ok:t"},
      {"\xD0\xBD\xD0\xBE\xD1\x87\xD1\x8C", &none, "The theme name must contain an ASCII letter or number."},
      {"x", &all, "No free name remains for theme x (suffix limit 99)."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(final_name(c.wanted, *c.taken), [](const std::string& s) { return s; }), c.want) << c.wanted;
}

TEST(ThemeImportNaming, CandidateNotes) {
  TakenNames taken;
  for (auto n : theme::builtin_names()) taken.add(n);
  taken.add("Night");
  struct Case {
    std::string wanted, name;
    std::optional<std::string> note;
  };
  // A clash outranks normalization: Gruvbox also changes case, but its note says that the name is
  // shipped. Notes quote the wanted spelling, and a name that needed no change gets none.
  std::vector<Case> cases = {
      {"My Theme!", "my-theme", "My Theme! was normalized for a file name"},
      {"Gruvbox", "gruvbox-2", "Gruvbox is a shipped theme"},
      {"night", "night-2", "night is already your theme"},
      {"dawn", "dawn", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = candidate(c.wanted, {{"dim", "grey"}}, taken);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->note, c.note) << c.wanted;
    // The candidate's theme already carries the final name, not the wanted one.
    EXPECT_EQ(got->theme.name, c.name);
    EXPECT_TRUE(got->warnings.empty());
  }
  // A bad colour and an unknown role each add one warning, yet the candidate is still made;
  // save_all is where warnings block.
  auto warned = candidate("w", {{"dim", "nope"}, {"shade", "#000000"}}, taken);
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->warnings.size(), 2u);
  EXPECT_EQ(candidate("???", {}, taken).error(), "The theme name must contain an ASCII letter or number.");
}

TEST(ThemeImportNaming, TakenNamesIncludeUserThemesAndFolderStems) {
  const fs::path dir = t::tree() / "themes";
  // Both names from this file are reserved: the theme Night inside it and the stem mine, because a
  // new file mine.toml would collide with it.
  t::write_file(dir / "mine.toml", "[mux.themes.Night]\ndim = \"grey\"\n");
  // Stems count whatever the entry is: a text file that holds no theme, a dotfile whose stem is
  // its whole name, and the folder Sub.d, which reserves sub.
  t::write_file(dir / "DUSK.txt", "not a theme");
  t::write_file(dir / ".Hidden", "");
  fs::create_directories(dir / "Sub.d");
  TakenNames taken = taken_names(t::tree(), dir);
  for (auto n : {"gruvbox", "terminal", "night", "mine", "dusk", ".hidden", "sub"}) EXPECT_TRUE(taken.has(n)) << n;
  EXPECT_FALSE(taken.has("dawn"));
  // Without a theme folder the shipped names stay reserved, while night, which came from the
  // folder, is free again.
  TakenNames bare = taken_names(t::tree(), std::nullopt);
  EXPECT_TRUE(bare.has("jivane-paper"));
  EXPECT_FALSE(bare.has("night"));
}

// Lists candidates first and problems after them in brackets, each group in the order the preview
// gives.
std::string names_notes(const Preview& p) {
  std::string s;
  for (const auto& c : p.candidates) s += c.name + (c.note ? "(" + *c.note + ")" : "") + " ";
  for (const auto& pr : p.problems) s += "[" + pr + "] ";
  return s;
}

TEST(ThemeImportPreview, FolderNamesNeverClash) {
  const fs::path src = t::tree() / "in";
  t::write_file(src / "a.toml", "[mux.themes.dusk]\ndim = \"grey\"\n");
  t::write_file(src / "b.toml", "[mux.themes.dusk]\nbase = \"#000000\"\n");
  t::write_file(src / "c.txt", "hello\n");
  t::write_file(src / "d.toml", "dim = \"gr\xe9y\"\n");
  const fs::path dir = t::tree() / "themes";
  fs::create_directories(dir);
  // Each accepted candidate reserves its name for the next, so the dusk in b.toml becomes dusk-2
  // although the theme folder is still empty. Its note has the same words as for a theme already
  // saved.
  auto p = preview_with_theme_dir(ThemeSource{ThemeSource::Kind::Folder, src, {}}, t::tree(), dir);
  ASSERT_TRUE(p) << p.error();
  // Bad files in a folder become problems and do not stop the others. The failed read of d.toml
  // comes before c.txt, which could be read but holds no theme, so problems are not in name order.
  EXPECT_EQ(names_notes(*p), "dusk dusk-2(dusk is already your theme) [d.toml: " + (src / "d.toml").string() +
                                 " is not valid UTF-8.] [c.txt: not a theme file] ");

  // With dusk and dusk-2 taken, a third import of dusk takes dusk-3.
  t::write_file(dir / "dusk.toml", "[mux.themes.dusk]\ndim = \"grey\"\n");
  t::write_file(dir / "dusk-2.toml", "[mux.themes.dusk-2]\ndim = \"grey\"\n");
  // A single file goes through the same naming against the theme folder as a whole folder does.
  auto third = preview_with_theme_dir(ThemeSource{ThemeSource::Kind::File, src / "a.toml", {}}, t::tree(), dir);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(names_notes(*third), "dusk-3(dusk is already your theme) ");

  // The same non-theme file chosen directly ends the preview.
  EXPECT_EQ(preview_with_theme_dir(ThemeSource{ThemeSource::Kind::File, src / "c.txt", {}}, t::tree(), dir).error(),
            kNotAThemeFile);
  // A folder without themes is an empty preview, not an error.
  fs::create_directories(t::tree() / "empty");
  auto empty = preview_with_theme_dir(ThemeSource{ThemeSource::Kind::Folder, t::tree() / "empty", {}}, t::tree(), dir);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->candidates.empty());
}

// Leaves theme, note and warnings empty. The files save_all writes still hold the right roles, so
// they are built from the name and entries, not from the theme field.
Candidate plain(const std::string& name, theme::ThemeEntries entries = {{"dim", "grey"}}) {
  return Candidate{name, std::move(entries), {}, std::nullopt, {}};
}

// Hidden names are listed too, so a leftover .theme-*.tmp would show up. The names are sorted
// because the iterator's order is unspecified, and a folder that cannot be opened gives an empty
// list.
std::vector<std::string> dir_names(const fs::path& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ThemeImportSave, WritesNewFilesInOrder) {
  // save_all has to create the missing parent folders itself.
  const fs::path dir = t::tree() / "state" / "mux" / "themes";
  auto saved = save_all(dir, {plain("dawn"), plain("dusk", {{"base", "#101010"}, {"inherit", "jivane-paper"}})},
                        "/src/two.toml", "2026-12-30");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (std::vector<std::string>{"dawn", "dusk"}));
  EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"dawn.toml", "dusk.toml"}));
  // inherit is written first although the entries give base before it; the origin and date go into
  // a TOML comment.
  EXPECT_EQ(t::read_file(dir / "dusk.toml"),
            "# Imported from /src/two.toml on 2026-12-30.\n[mux.themes.dusk]\ninherit = \"jivane-paper\"\n"
            "base = \"#101010\"\n");
  auto users = theme::user_themes(t::tree(), dir);
  ASSERT_EQ(users.themes.size(), 2u);
  // user_themes sorts by name, so index 1 is dusk, and its inherit value has become the parent in
  // base.
  EXPECT_EQ(users.themes[1].second.base, "jivane-paper");
}

TEST(ThemeImportSave, AWarningBlocksTheWholeSave) {
  const fs::path dir = t::tree() / "never";
  Candidate bad = plain("bad");
  bad.warnings.push_back("mux.themes.bad.shade: not a theme role; ignored");
  // The good candidate comes first and is still not saved. Together with the missing folder below,
  // this shows that warnings are checked before anything touches the disk.
  EXPECT_EQ(save_all(dir, {plain("good"), bad}, "x", "2026-12-30").error(), kFixWarnings);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(ThemeImportSave, AClashTakesTheNextFreeSuffix) {
  const fs::path dir = t::tree() / "themes";
  // These files hold no themes; their names alone must keep them from being overwritten.
  t::write_file(dir / "dusk.toml", "keep me\n");
  t::write_file(dir / "dusk-2.toml", "keep me too\n");
  // Both candidates want dusk. The first moves past the two existing files to dusk-3, and the
  // second must then also avoid dusk-3.
  auto saved = save_all(dir, {plain("dusk"), plain("dusk")}, "x", "2026-12-30");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (std::vector<std::string>{"dusk-3", "dusk-4"}));
  EXPECT_EQ(t::read_file(dir / "dusk.toml"), "keep me\n");
  EXPECT_EQ(t::read_file(dir / "dusk-2.toml"), "keep me too\n");
  // The table header must carry the new suffix too, or the file would read back as another dusk.
  EXPECT_NE(t::read_file(dir / "dusk-3.toml").find("[mux.themes.dusk-3]\n"), std::string::npos);
  EXPECT_NE(t::read_file(dir / "dusk-4.toml").find("[mux.themes.dusk-4]\n"), std::string::npos);
  EXPECT_EQ(dir_names(dir).size(), 4u);  // no staging file left behind
}

TEST(ThemeImportSave, EveryValueReadsBackUnchanged) {
  const fs::path dir = t::tree() / "themes";
  const std::vector<std::string> values = {
      "back\\slash",           "say \"hi\"",  "two\nlines", "tab\there", "cr\rlf", "bell\x07", "nul\x01", "del\x7f",
      "\\u0041 not an escape", "caf\xC3\xA9",
  };
  theme::ThemeEntries entries;
  const std::vector<std::string> keys = {"base",      "stamp", "border", "title", "brand",
                                         "needs_you", "sel",   "dim",    "chip",  "inherit"};
  // Pairs ten values with ten keys, inherit included. They are not valid colours, which is fine
  // because plain() carries no warnings and save_all writes the text as given.
  for (size_t i = 0; i < values.size(); ++i) entries.emplace_back(keys[i], values[i]);
  // The first base wins. Writing both would repeat a key in one table, which TOML forbids, and the
  // file would not parse.
  entries.emplace_back("base", "second base is not written");
  entries.emplace_back("shade", "not a role");
  auto saved = save_all(dir, {plain("odd", entries)}, "line one\nline two\r\x0b", "2026-12-30");
  ASSERT_TRUE(saved) << saved.error();
  const std::string text = t::read_file(dir / "odd.toml");
  // Each control character in the origin becomes one space, since a newline would end the comment
  // and spill the rest into the TOML. The \r and \x0b give two spaces, and the one before "on"
  // makes three.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "# Imported from line one line two   on 2026-12-30.\n");
  EXPECT_EQ(text.find("shade"), std::string::npos);
  auto back = theme::themes_from_str(text);
  ASSERT_EQ(back.size(), 1u) << text;
  EXPECT_EQ(back[0].first, "odd");
  std::map<std::string, std::string> got(back[0].second.begin(), back[0].second.end());
  ASSERT_EQ(got.size(), keys.size()) << text;
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(got[keys[i]], values[i]) << keys[i];
}

TEST(ThemeImportSave, AFailingThirdCandidateRemovesTheFirstTwo) {
  const fs::path dir = t::tree() / "themes";
  fs::create_directories(dir);
  // The third attempt's staging name is taken, so its exclusive create fails.
  const fs::path blocker =
      dir / (".theme-" + std::to_string(::getpid()) + "-" + std::to_string(g_temp_id.load() + 2) + ".tmp");
  // An exclusive create fails on any existing entry, so a folder blocks as well as a file. If the
  // counter stands at 7, the three attempts use 7, 8 and 9, and the blocker holds 9.
  fs::create_directories(blocker);
  auto saved = save_all(dir, {plain("one"), plain("two"), plain("three")}, "x", "2026-12-30");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Cannot stage theme three: File exists.");
  // Nothing of one or two remains, staged or final, while the blocker stays because save_all did
  // not create it.
  EXPECT_EQ(dir_names(dir), (std::vector<std::string>{blocker.filename().string()}));
}

TEST(ThemeImportSave, APreviewedFolderSavesAndReadsBack) {
  const fs::path src = t::tree() / "ghostty";
  t::write_file(src / "Dark One", "background = 101010\npalette = 4=#0000aa\n");
  t::write_file(src / "light", "background = fafafa\nforeground = \"#202020\"\n");
  t::write_file(src / "gruvbox.conf", "palette = 1=#cc241d\n");
  const fs::path dir = t::tree() / "themes";
  auto p = preview_with_theme_dir(ThemeSource{ThemeSource::Kind::Folder, src, {}}, t::tree(), dir);
  ASSERT_TRUE(p) << p.error();
  // Files are taken in byte order, where the capital D sorts before g and l.
  EXPECT_EQ(names_notes(*p), "dark-one(Dark One was normalized for a file name) gruvbox-2(gruvbox is a shipped theme) "
                             "light ");
  auto saved = save_all(dir, p->candidates, src.string(), "2026-12-30");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (std::vector<std::string>{"dark-one", "gruvbox-2", "light"}));
  auto users = theme::user_themes(t::tree(), dir);
  ASSERT_EQ(users.themes.size(), 3u);
  EXPECT_TRUE(users.warnings.empty());
  // The index pairs match because user_themes sorts by name and the candidates are already in that
  // order. Equality of the whole theme shows that the file yields just what the preview promised.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(users.themes[i].first, p->candidates[i].name);
    EXPECT_EQ(users.themes[i].second, p->candidates[i].theme) << p->candidates[i].name;
  }
  EXPECT_EQ(users.themes[2].second.base, "jivane-paper");
}

TEST(ThemeImportSave, UnwritableFolderIsRefused) {
  t::write_file(t::tree() / "file", "x");
  // The parent is a regular file, so the folder cannot be created whatever the permissions are.
  EXPECT_EQ(save_all(t::tree() / "file" / "themes", {plain("one")}, "x", "2026-12-30").error(),
            "Cannot create the theme folder: Not a directory.");
}

}  // namespace
}  // namespace jiv::theme_import
