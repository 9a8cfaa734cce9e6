#pragma once
// Importing colour themes from a file, a folder or a public GitHub file. The
// road is: the operator's text becomes a source (`parse_source`); the source's
// documents are read (or fetched) and parsed into candidates, each with its
// final file name, a note on a changed name and the warnings that block saving
// (`preview_with_theme_dir`); the candidates are saved as new theme files, all
// or none, never over an existing file (`save_all`). Every refusal is a one-line
// message the panel shows as it stands.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "mux/settings/theme.h"

namespace jiv::theme_import {

/// GitHub's web host (where files are browsed) and its raw-file host (which serves them).
inline constexpr std::string_view kWebHost = "github.com";
inline constexpr std::string_view kRawHost = "raw.githubusercontent.com";

/// The most bytes a theme file (read or fetched) may hold.
inline constexpr std::size_t kMaxThemeBytes = 65536;
/// The most theme files a folder may hold.
inline constexpr std::size_t kMaxFolderFiles = 32;
/// The longest final theme name, in bytes.
inline constexpr std::size_t kMaxNameBytes = 40;

/// The message of a text that is no theme in any accepted form.
inline constexpr std::string_view kNotAThemeFile = "not an jiv or Ghostty theme file";
/// The message of a save refused because a candidate carries warnings.
inline constexpr std::string_view kFixWarnings = "Fix every theme warning before saving.";

/// Where an import reads its themes from.
struct ThemeSource {
  enum class Kind : uint8_t { File, Folder, GitHub };
  Kind kind = Kind::File;
  std::filesystem::path path;  ///< File and Folder
  std::string url;             ///< GitHub: always the canonical raw-file URL
  bool operator==(const ThemeSource&) const = default;
};

/// The themes one text holds: (name, entries) in the order found.
using FoundThemes = std::vector<std::pair<std::string, theme::ThemeEntries>>;

/// The operator's text (trimmed) as a source, paths taken relative to `cwd`; or the refusal.
Result<ThemeSource, std::string> parse_source(std::string_view text, const std::filesystem::path& cwd);

/// A GitHub file URL (web or raw form) as its raw-file URL; or the refusal.
Result<std::string, std::string> canonical_github_url(std::string_view url);

/// "Paste one theme file URL: https://github.com/<owner>/<repo>/blob/<branch>/<path>".
std::string file_url_hint();

/// A theme file's text: a regular file of at most 65,536 bytes of UTF-8; or the refusal.
Result<std::string, std::string> read_theme_file(const std::filesystem::path& path);

/// The visible regular files of a folder, in path order, at most 32; or the refusal.
Result<std::vector<std::filesystem::path>, std::string> folder_files(const std::filesystem::path& folder);

/// The name stem of a document label (a path or a raw-file URL, percent escapes decoded); "theme" when none.
std::string source_stem(std::string_view label);

/// The themes of a text in this system's own theme form, as a bare role table
/// (one theme named `stem`) or as a Ghostty theme file; or kNotAThemeFile. The
/// text is only parsed, never run.
Result<FoundThemes, std::string> parse_theme_text(std::string_view text, std::string_view stem);

/// A Ghostty theme file's settings as one theme named `stem`; kNotAThemeFile when it sets no colour.
Result<FoundThemes, std::string> parse_ghostty(std::string_view text, std::string_view stem);

/// A Ghostty colour: six hex digits (with or without '#') as "#" plus them; any other text trimmed.
std::string ghostty_color(std::string_view text);

/// Names already in use, compared ASCII case-insensitively.
class TakenNames {
 public:
  void add(std::string_view name);
  bool has(std::string_view name) const;

 private:
  std::set<std::string> lower_;
};

/// The built-in names, the user themes of `cwd`, and the lower-cased file stems of
/// every entry of the theme folder.
TakenNames taken_names(const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& theme_dir);

/// The safe, unique file name for `wanted`: lower-case ASCII letters, digits and
/// '-', at most 40 bytes, a "-n" suffix (2..99) against `taken`; or the refusal.
Result<std::string, std::string> final_name(std::string_view wanted, const TakenNames& taken);

/// One theme of an import as it would be saved.
struct Candidate {
  std::string name;                   ///< the final name, also the file stem
  theme::ThemeEntries entries;        ///< as parsed
  std::vector<std::string> warnings;  ///< raised materialising the theme; any blocks saving
  std::optional<std::string> note;    ///< why `name` differs from the name in the source
  theme::Theme theme;                 ///< materialised under `name`
};

/// The candidate of a theme named `wanted` against `taken`; or the naming refusal.
Result<Candidate, std::string> candidate(std::string_view wanted, const theme::ThemeEntries& entries,
                                         const TakenNames& taken);

/// What an import would save, and the folder files it skipped.
struct Preview {
  std::vector<Candidate> candidates;  ///< in document order, then in order found
  std::vector<std::string> problems;  ///< one line per skipped folder file
};

/// The preview of a source: reads (or fetches with `curl` from PATH) its
/// documents and names every theme found; or the first fatal message. Writes nothing.
Result<Preview, std::string> preview_with_theme_dir(const ThemeSource& source, const std::filesystem::path& cwd,
                                                    const std::optional<std::filesystem::path>& theme_dir);

/// How a source is labelled: the raw-file URL of a GitHub source, else the path.
std::string source_label(const ThemeSource& source);

/// Counts the save attempts of this process; each staging file takes the next value.
extern std::atomic<std::uint64_t> g_temp_id;

/// The text of one saved theme file: the import comment, the table header and
/// the role keys in their fixed order, values as TOML basic strings.
std::string theme_file_text(const Candidate& c, std::string_view name, std::string_view label, std::string_view date);

/// Saves every candidate as a new file "<name>.toml" in `dir` (created when
/// missing), staged and hard-linked so no file is overwritten and none is seen
/// half-written; a clash renames to the next free suffix. All or nothing: on a
/// failure the files of this call are removed again. The saved names in order.
Result<std::vector<std::string>, std::string> save_all(const std::filesystem::path& dir,
                                                       const std::vector<Candidate>& candidates, std::string_view label,
                                                       std::string_view date);

}  // namespace jiv::theme_import
