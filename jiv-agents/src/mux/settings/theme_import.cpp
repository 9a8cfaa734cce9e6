/*
 * Imports outside theme files as user themes. The user's text is resolved to a file, a folder or a
 * GitHub URL; the preview then reads or fetches each text, parses it as TOML or as Ghostty
 * settings, and turns each theme found into a candidate with a free name. Nothing is written until
 * save_all, which refuses candidates with warnings and saves either the whole set or none of it.
 * One TakenNames set is carried through a preview so that its candidates get different names.
 * Failures travel as finished messages for the user.
 */
#include "mux/settings/theme_import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "mux/settings/config_lookup.h"
#include "mux/settings/theme_fetch.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/fd/fd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::theme_import {

namespace fs = std::filesystem;

namespace {

// Whitespace here is Unicode's: a pasted URL or a theme line may carry a no-break space.
std::string_view trim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

}  // namespace

// Combined with the process id in staging file names, so that saves running at once, in this
// process or in another client, do not choose the same name.
std::atomic<std::uint64_t> g_temp_id{0};

namespace {

// The role keys a theme file sets, in the order a saved file writes them.
constexpr std::array<std::string_view, 10> kRoleKeys{"inherit", "base",      "stamp", "border", "title",
                                                     "brand",   "needs_you", "sel",   "dim",    "chip"};

std::string errno_text(int err) { return std::strerror(err); }

bool ascii_starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         mux_config::ascii_lower(s.substr(0, prefix.size())) == mux_config::ascii_lower(prefix);
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Gives -1 for anything but a hex digit; callers must test for it before combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL scheme: an ASCII letter, then letters, digits, '+', '-' or '.'.
bool is_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool looks_like_url(std::string_view t) {
  if (auto at = t.find("://"); at != std::string_view::npos && is_scheme(t.substr(0, at))) return true;
  const std::string web = std::string(kWebHost) + "/";
  return ascii_starts_with_ci(t, web) || ascii_starts_with_ci(t, "www." + web) ||
         ascii_starts_with_ci(t, std::string(kRawHost) + "/");
}

// The refusal of a path whose status (or listing) could not be read.
std::string status_failure(const fs::path& p, int err) {
  if (err == ENOENT) return "Theme path " + p.string() + " was not found.";
  return "Cannot read theme path " + p.string() + ": " + errno_text(err) + ".";
}

std::string too_large(const fs::path& p) { return p.string() + " is larger than 65,536 bytes."; }

// Follows symbolic links, so a link to a theme file or folder is judged by its target.
Result<struct stat, std::string> stat_followed(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Err(status_failure(p, errno));
  return st;
}

// "%XX" decoded; none when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' with fewer than two characters after it is copied as it stands: "50%" is kept, while
    // "%zz" makes the whole result none.
    if (s[i] != '%' || s.size() - i < 3) {
      out.push_back(s[i]);
      continue;
    }
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  // Checked on the whole result, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!text::valid_utf8(out)) return std::nullopt;
  return out;
}

// Takes off one pair at most. The length test keeps a lone quote from counting as both ends.
std::string_view unquoted(std::string_view v, char q) {
  if (v.size() >= 2 && v.front() == q && v.back() == q) return v.substr(1, v.size() - 2);
  return v;
}

// The sRGB transfer curve: a channel of 0-255 becomes linear light of 0-1. Channel 128 gives about
// 0.22, not 0.5.
double linear(int channel) {
  double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// A light background asks for the light house theme underneath.
bool light_background(std::string_view color) {
  // Only "#rrggbb" is judged; a colour name such as "white" counts as not light. The length test
  // also keeps the digit indexes below in range.
  if (color.size() != 7 || color[0] != '#') return false;
  int v[3];
  for (int i = 0; i < 3; ++i) {
    int hi = hex_value(color[1 + 2 * i]), lo = hex_value(color[2 + 2 * i]);
    if (hi < 0 || lo < 0) return false;
    v[i] = hi * 16 + lo;
  }
  // Relative luminance; the weights add up to 1, so white gives 1. Among greys, #bbbbbb (about
  // 0.497) is still dark and #bcbcbc (about 0.503) is light. This differs from theme::is_light,
  // which accepts #808080.
  return 0.2126 * linear(v[0]) + 0.7152 * linear(v[1]) + 0.0722 * linear(v[2]) > 0.5;
}

bool is_role_key(std::string_view k) { return std::find(kRoleKeys.begin(), kRoleKeys.end(), k) != kRoleKeys.end(); }

// The value as a TOML basic string: every control character escaped, so any
// value writes a file that reads back to it.
std::string toml_basic_string(std::string_view v) {
  std::string out = "\"";
  for (char ch : v) {
    // Unsigned, because a UTF-8 byte of 0x80 or more would be negative in a signed char and pass
    // for a control character below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

// A comment line holds no control character but the tab (TOML refuses the
// others), so each one becomes a space.
std::string comment_text(std::string_view s) {
  std::string out(s);
  // A newline in a path would otherwise end the comment and leave the rest of the path to be read
  // as TOML.
  for (char& ch : out) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) ch = ' ';
  }
  return out;
}

std::string file_name_of(const fs::path& p) { return p.filename().string(); }

}  // namespace

std::string file_url_hint() {
  return "Paste one theme file URL: https://" + std::string(kWebHost) + "/<owner>/<repo>/blob/<branch>/<path>";
}

// URLs are recognised before paths, so a relative path that begins with the GitHub host has to be
// written with "./" in front.
Result<ThemeSource, std::string> parse_source(std::string_view raw, const fs::path& cwd) {
  std::string_view t = trim(raw);
  if (t.empty()) return Err(std::string("Enter a theme file path, folder path, or public GitHub file URL."));
  if (looks_like_url(t)) {
    auto url = canonical_github_url(t);
    if (!url) return Err(std::move(url).error());
    return ThemeSource{ThemeSource::Kind::GitHub, {}, std::move(*url)};
  }
  fs::path p;
  // Only the user's own home is expanded; "~name/x" stays a relative path.
  if (t == "~" || t.starts_with("~/")) {
    auto home = env::var("HOME");
    if (!home) return Err(std::string("HOME is not set; use an absolute path."));
    p = t == "~" ? fs::path(*home) : fs::path(*home) / std::string(t.substr(2));
  } else {
    p = fs::path(std::string(t));
  }
  // Resolved against the caller's folder, which need not be the working directory of this process.
  if (p.is_relative()) p = cwd / p;
  auto st = stat_followed(p);
  if (!st) return Err(std::move(st).error());
  if (S_ISREG(st->st_mode)) {
    // An early refusal at the time of entry; read_theme_file applies the limit again, because the
    // file may grow before it is read.
    if (static_cast<uint64_t>(st->st_size) > kMaxThemeBytes) return Err(too_large(p));
    return ThemeSource{ThemeSource::Kind::File, p, {}};
  }
  if (S_ISDIR(st->st_mode)) return ThemeSource{ThemeSource::Kind::Folder, p, {}};
  return Err(p.string() + " is not a regular file or folder.");
}

// Rewrites "GitHub.com/o/r/blob/main/a.toml" to the raw host's "/o/r/main/a.toml". Scheme and host
// match in any case, while the path keeps its case. A result passes through again unchanged, which
// is needed because parse_source stores it and fetch_with canonicalises it once more.
Result<std::string, std::string> canonical_github_url(std::string_view raw) {
  std::string_view t0 = trim(raw);
  std::string t;
  // Puts the scheme in lower case, so the exact prefix tests below are enough.
  if (ascii_starts_with_ci(t0, "https://"))
    t = "https://" + std::string(t0.substr(8));
  else if (ascii_starts_with_ci(t0, "http://"))
    t = "http://" + std::string(t0.substr(7));
  else if (ascii_starts_with_ci(t0, std::string(kWebHost) + "/"))
    t = "https://" + std::string(t0);
  else
    t = std::string(t0);
  // The fragment goes first, so a '?' inside it is not refused as a query string.
  if (auto hash = t.find('#'); hash != std::string::npos) t.resize(hash);

  const std::string web(kWebHost), rawh(kRawHost);
  if (t.starts_with("http://"))
    return Err("GitHub theme URLs must use HTTPS. Paste an https://" + web + "/.../blob/... file URL.");
  if (t.find('?') != std::string::npos)
    return Err(std::string(
        "GitHub theme URLs cannot include a query string. Paste the public file URL without query parameters."));
  if (!t.starts_with("https://")) return Err("Use an https://" + web + "/... or https://" + rawh + "/... file URL.");
  std::string_view rest = std::string_view(t).substr(8);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Err(file_url_hint());
  std::string_view authority = rest.substr(0, slash);
  // Looks only at the part before the first slash; an '@' in a file name is allowed.
  if (authority.find('@') != std::string_view::npos)
    return Err(std::string("GitHub theme URLs cannot include credentials. Paste a public GitHub file URL."));
  if (authority.find(':') != std::string_view::npos)
    return Err(std::string("GitHub theme URLs cannot use an explicit port. Paste the standard HTTPS file URL."));
  std::string host = mux_config::ascii_lower(authority);
  // These are views into t, which must not change from here on.
  std::vector<std::string_view> seg;
  std::string_view path = rest.substr(slash + 1);
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Empty segments are dropped, so doubled or trailing slashes do not shift the indexes used
    // below.
    if (j > i) seg.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  auto joined_from = [&](size_t from) {
    std::string s;
    for (size_t i = from; i < seg.size(); ++i) {
      if (i > from) s += '/';
      s += seg[i];
    }
    return s;
  };
  const std::string base = "https://" + rawh + "/";
  // Needs at least owner, repository, branch and one path segment.
  if (host == kRawHost && seg.size() >= 4)
    return base + std::string(seg[0]) + "/" + std::string(seg[1]) + "/" + std::string(seg[2]) + "/" + joined_from(3);
  if (host == kWebHost) {
    // Drops segment 2, "blob" or "raw". A branch name with a slash also comes out right, since the
    // remaining segments are joined again in their order.
    if (seg.size() >= 5 && (seg[2] == "blob" || seg[2] == "raw"))
      return base + std::string(seg[0]) + "/" + std::string(seg[1]) + "/" + std::string(seg[3]) + "/" + joined_from(4);
    return Err(file_url_hint());
  }
  return Err("Only public files on " + web + " and " + rawh + " are supported.");
}

Result<std::string, std::string> read_theme_file(const fs::path& path) {
  auto read = safe_read::read_regular(path, kMaxThemeBytes);
  if (!read) {
    switch (read.error().kind) {
      case safe_read::ReadError::Kind::not_regular: return Err(path.string() + " is not a regular file.");
      case safe_read::ReadError::Kind::too_large: return Err(too_large(path));
      // Shares the wording of parse_source, so a file that vanished after it was chosen is
      // reported as not found.
      default: return Err(status_failure(path, read.error().err));
    }
  }
  if (!text::valid_utf8(*read)) return Err(path.string() + " is not valid UTF-8.");
  return std::move(*read);
}

// Lists the regular files directly in the folder and does not descend. One entry whose status
// cannot be read, such as a dangling link, fails the whole listing.
Result<std::vector<fs::path>, std::string> folder_files(const fs::path& folder) {
  auto st = stat_followed(folder);
  if (!st) return Err(std::move(st).error());
  if (!S_ISDIR(st->st_mode)) return Err(folder.string() + " is not a folder.");
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return Err(status_failure(folder, errno));
  std::vector<fs::path> out;
  std::optional<std::string> failure;
  while (true) {
    // readdir returns null both at the end and on an error; only errno tells them apart, and the
    // stat below may have left a value in it.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) failure = "Cannot read a file in " + folder.string() + ": " + errno_text(errno) + ".";
      break;
    }
    std::string_view name = e->d_name;
    // Covers "." and ".." as well as the ".theme-" staging files of a save in progress.
    if (name.starts_with('.')) continue;
    fs::path p = folder / std::string(name);
    struct stat est {};
    if (::stat(p.c_str(), &est) != 0) {
      failure = status_failure(p, errno);
      break;
    }
    if (S_ISREG(est.st_mode)) out.push_back(std::move(p));
  }
  ::closedir(dir);
  // The message was composed before closedir, which may change errno.
  if (failure) return Err(std::move(*failure));
  // readdir gives no fixed order; sorting makes the preview order, and so which of two equal names
  // gets a suffix, repeatable.
  std::sort(out.begin(), out.end());
  // Counts only the files kept above, not subfolders or hidden entries.
  if (out.size() > kMaxFolderFiles)
    return Err("This folder has " + std::to_string(out.size()) +
               " files; name one file or use a folder with no more than 32 files.");
  return out;
}

// The name for a theme whose text carries none: ".../Night%20Owl.toml" gives "Night Owl". A
// segment that cannot be decoded is used as it stands, and "theme" replaces an empty or non-UTF-8
// stem.
std::string source_stem(std::string_view label) {
  std::string name(label);
  if (label.starts_with("https://")) {
    std::string_view last = label.substr(label.rfind('/') + 1);
    if (last.empty()) return "theme";
    name = percent_decoded(last).value_or(std::string(last));
  }
  std::string stem = fs::path(name).stem().string();
  if (stem.empty() || !text::valid_utf8(stem)) return "theme";
  return stem;
}

// Six hex digits, with or without '#', become "#rrggbb". Anything else, such as a colour name, is
// passed on trimmed and not refused here.
std::string ghostty_color(std::string_view raw) {
  std::string_view t = trim(raw);
  std::string_view h = t.starts_with('#') ? t.substr(1) : t;
  if (h.size() == 6 && std::all_of(h.begin(), h.end(), [](char c) { return hex_value(c) >= 0; }))
    return "#" + std::string(h);
  return std::string(t);
}

// Reads "key = value" lines and ignores those it does not know. A repeated key or palette slot
// takes its last value. The roles are derived after the loop, so the order of lines does not
// matter otherwise.
Result<FoundThemes, std::string> parse_ghostty(std::string_view text, std::string_view stem) {
  std::map<unsigned, std::string> palette;
  std::optional<std::string> background, foreground, selection;
  for (size_t i = 0; i <= text.size();) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    // One pair of double quotes comes off first, then one pair of single quotes inside it.
    std::string_view value = unquoted(unquoted(trim(line.substr(eq + 1)), '"'), '\'');
    if (key == "palette") {
      // A palette value holds a second '=': "3=#aa0000" is slot 3 with colour "#aa0000".
      size_t peq = value.find('=');
      if (peq == std::string_view::npos) continue;
      auto slot = text::parse_decimal<uint32_t>(trim(value.substr(0, peq)), text::DecimalForm{.plus = true});
      // Any slot from 0 to 15 makes the text count as a theme, though only 0, 1, 3, 4 and 8 supply
      // roles below.
      if (!slot || *slot >= 16) continue;
      palette[*slot] = ghostty_color(value.substr(peq + 1));
    } else if (key == "background") {
      background = ghostty_color(value);
    } else if (key == "foreground") {
      foreground = ghostty_color(value);
    } else if (key == "selection-background") {
      selection = ghostty_color(value);
    }
  }
  // preview_with_theme_dir compares against this exact text to recognise a file that is no theme,
  // so the two must stay the same.
  if (palette.empty() && !background && !foreground && !selection) return Err(std::string(kNotAThemeFile));
  theme::ThemeEntries e;
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) e.emplace_back(key, *v);
  };
  auto slot = [&](unsigned n) -> std::optional<std::string> {
    auto it = palette.find(n);
    return it == palette.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  put("base", background);
  put("stamp", foreground);
  put("title", foreground);
  put("brand", slot(4));
  put("border", slot(4));
  put("needs_you", slot(3));
  put("chip", slot(1));
  // Slot 0 stands in only when the file names no selection colour.
  put("sel", selection ? selection : slot(0));
  put("dim", slot(8));
  // Without a background, or with one not written as six hex digits, the dark parent is chosen.
  e.emplace_back("inherit", background && light_background(*background) ? "jivane-paper" : "jivane-superscript");
  return FoundThemes{{std::string(stem), std::move(e)}};
}

// Tries three forms in turn: named theme tables, role keys at the top level, then Ghostty lines.
// Being valid TOML does not settle it: "background = 282828" parses as TOML too, but has no role
// key and so reaches the Ghostty reader.
Result<FoundThemes, std::string> parse_theme_text(std::string_view text, std::string_view stem) {
  if (auto doc = agents_config::parse_document(text); doc && doc->is_table()) {
    auto own = theme::themes_from_str(text);
    if (!own.empty()) return own;
    const auto& top = *doc->as_table();
    bool bare = std::any_of(top.begin(), top.end(), [](const auto& kv) { return is_role_key(kv.first); });
    if (bare) {
      theme::ThemeEntries e;
      // One role key is enough to get here, and then every top-level key is passed on. A value
      // without scalar text becomes empty.
      for (const auto& [k, v] : top) e.emplace_back(k, mux_config::scalar(v).value_or(""));
      return FoundThemes{{std::string(stem), std::move(e)}};
    }
  }
  return parse_ghostty(text, stem);
}

// Names are held in lower case, so "Nord" and "nord" count as the same name.
void TakenNames::add(std::string_view name) { lower_.insert(mux_config::ascii_lower(name)); }

bool TakenNames::has(std::string_view name) const { return lower_.count(mux_config::ascii_lower(name)) > 0; }

TakenNames taken_names(const fs::path& cwd, const std::optional<fs::path>& theme_dir) {
  TakenNames out;
  for (auto n : theme::builtin_names()) out.add(n);
  for (const auto& [name, t] : theme::user_themes(cwd, theme_dir.value_or(fs::path())).themes) out.add(name);
  // File stems count as well, because a file may define a theme of another name and a save writes
  // to "<name>.toml". A folder that cannot be read adds nothing; the link step in save_all still
  // catches a clash.
  if (theme_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(*theme_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string stem = it->path().stem().string();
      if (!stem.empty() && text::valid_utf8(stem)) out.add(stem);
    }
  }
  return out;
}

// Makes a name of lower-case ASCII letters, digits and single dashes: "Night  Owl!" becomes
// "night-owl". If that is taken, "-2" up to "-99" are tried.
Result<std::string, std::string> final_name(std::string_view wanted, const TakenNames& taken) {
  // U+0130 lower-cases to two characters, an 'i' and a combining dot; the
  // one-to-one table keeps only the 'i'.
  std::string w(wanted);
  // The replacement does not contain the searched bytes, so the loop ends. The combining dot then
  // turns into a dash: "İx" gives "i-x".
  for (size_t at; (at = w.find("\xC4\xB0")) != std::string::npos;) w.replace(at, 2, "i\xCC\x87");
  std::string lowered = text::unicode_lower(w);
  std::string slug;
  // Each round adds at most one byte, so the slug cannot exceed kMaxNameBytes.
  for (size_t i = 0; i < lowered.size() && slug.size() < kMaxNameBytes;) {
    auto cp = text::decode_lenient(lowered, i);
    i += cp.len;
    // The range test must come before the cast: U+0161 cut to one byte would be 0x61, the letter
    // 'a'.
    if (cp.cp < 0x80 && ascii_alnum(static_cast<char>(cp.cp)) && cp.valid)
      slug.push_back(static_cast<char>(cp.cp));
    else if (!slug.empty() && slug.back() != '-')
      slug.push_back('-');
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  while (!slug.empty() && slug.front() == '-') slug.erase(slug.begin());
  // Text without any ASCII letter or digit leaves nothing here.
  if (!std::any_of(slug.begin(), slug.end(), ascii_alnum))
    return Err(std::string("The theme name must contain an ASCII letter or number."));
  for (int n = 1; n <= 99; ++n) {
    std::string attempt = slug;
    if (n > 1) {
      std::string suffix = "-" + std::to_string(n);
      // Shortens the slug so that name and suffix together fit kMaxNameBytes; a dash left at the
      // cut is removed to avoid a double one.
      attempt = slug.substr(0, kMaxNameBytes - suffix.size());
      while (!attempt.empty() && attempt.back() == '-') attempt.pop_back();
      attempt += suffix;
    }
    if (!taken.has(attempt)) return attempt;
  }
  return Err("No free name remains for theme " + slug + " (suffix limit 99).");
}

Result<Candidate, std::string> candidate(std::string_view wanted, const theme::ThemeEntries& entries,
                                         const TakenNames& taken) {
  // Normalised against no taken names, this is the plain slug; the note below needs it to tell a
  // name changed by spelling from one changed by a clash.
  auto normalized = final_name(wanted, TakenNames{});
  if (!normalized) return Err(std::move(normalized).error());
  auto name = final_name(wanted, taken);
  if (!name) return Err(std::move(name).error());
  Candidate c;
  c.name = *name;
  c.entries = entries;
  if (c.name != wanted) {
    auto builtins = theme::builtin_names();
    bool shipped = std::any_of(builtins.begin(), builtins.end(), [&](std::string_view b) {
      return mux_config::ascii_lower(b) == mux_config::ascii_lower(*normalized);
    });
    const std::string w(wanted);
    // "Night Owl" becoming "night-owl" is reported as normalised. If "night-owl" was taken and the
    // result is "night-owl-2", the note says it is already a theme, unless it is a built-in.
    c.note = shipped                   ? w + " is a shipped theme"
             : !taken.has(*normalized) ? w + " was normalized for a file name"
                                       : w + " is already your theme";
  }
  // Fills c.warnings, and any entry there makes save_all refuse the whole set.
  c.theme = theme::materialize_user_theme(c.name, c.entries, c.warnings);
  return c;
}

// For a single file or URL the first failure ends the preview. In a folder, files that cannot be
// read or are no themes go to problems and the rest continue.
Result<Preview, std::string> preview_with_theme_dir(const ThemeSource& source, const fs::path& cwd,
                                                    const std::optional<fs::path>& theme_dir) {
  Preview out;
  std::vector<std::pair<std::string, std::string>> docs;  // (label, text)
  switch (source.kind) {
    case ThemeSource::Kind::GitHub: {
      auto body = fetch_with("curl", source.url);
      if (!body) return Err(std::move(body).error());
      docs.emplace_back(source.url, std::move(*body));
      break;
    }
    case ThemeSource::Kind::File: {
      auto body = read_theme_file(source.path);
      if (!body) return Err(std::move(body).error());
      docs.emplace_back(source.path.string(), std::move(*body));
      break;
    }
    case ThemeSource::Kind::Folder: {
      auto files = folder_files(source.path);
      if (!files) return Err(std::move(files).error());
      for (const auto& f : *files) {
        auto body = read_theme_file(f);
        if (!body)
          out.problems.push_back(file_name_of(f) + ": " + body.error());
        else
          docs.emplace_back(f.string(), std::move(*body));
      }
      break;
    }
  }
  // Gathered once for all texts and extended as candidates are named, so two files that both
  // define "nord" give "nord" and "nord-2".
  TakenNames taken = taken_names(cwd, theme_dir);
  for (const auto& [label, body] : docs) {
    auto found = parse_theme_text(body, source_stem(label));
    if (!found) {
      if (source.kind == ThemeSource::Kind::Folder && found.error() == kNotAThemeFile) {
        out.problems.push_back(file_name_of(label) + ": not a theme file");
        continue;
      }
      return Err(std::move(found).error());
    }
    for (const auto& [wanted, entries] : *found) {
      // A name without ASCII letters or digits ends the whole preview, for folders too.
      auto c = candidate(wanted, entries, taken);
      if (!c) return Err(std::move(c).error());
      // Two themes of one import never share a name.
      taken.add(c->name);
      out.candidates.push_back(std::move(*c));
    }
  }
  return out;
}

std::string source_label(const ThemeSource& source) {
  return source.kind == ThemeSource::Kind::GitHub ? source.url : source.path.string();
}

// The name goes into the table header unquoted, so it must be one made by final_name. Entries
// outside kRoleKeys are left out.
std::string theme_file_text(const Candidate& c, std::string_view name, std::string_view label, std::string_view date) {
  std::string out = "# Imported from " + comment_text(label) + " on " + comment_text(date) + ".\n";
  out += "[mux.themes." + std::string(name) + "]\n";
  for (std::string_view key : kRoleKeys) {
    auto it = std::find_if(c.entries.begin(), c.entries.end(), [&](const auto& e) { return e.first == key; });
    // An absent role gets no line, which leaves it to the inherited theme when the file is read.
    if (it == c.entries.end()) continue;
    out += std::string(key) + " = " + toml_basic_string(it->second) + "\n";
  }
  return out;
}

namespace {

// Creates `path` (which must not exist) holding `bytes`, synced. A failure after
// the create removes the file again; one at the create leaves alone what is there.
std::optional<std::string> stage_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL refuses any existing name, even a symbolic link. The umask narrows mode 0666.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno_text(errno);
  int err = atomic_file::write_all(fd, bytes);
  // Synced before the caller links the file, so the final name does not appear ahead of its
  // contents.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Runs even after a failed write, to release the descriptor; the first error is the one
  // reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return errno_text(err);
  }
  return std::nullopt;
}

// The new names live in the folder's own data, which syncing the files does not cover. Failures
// here are ignored, as the themes are already in place.
void sync_dir(const fs::path& dir) {
  os_fd::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

}  // namespace

// Checks all warnings before touching the disk. Each theme is staged in a hidden file and then
// hard-linked to its final name; a failure removes the targets already linked by this call.
// Returns the names actually used, which may differ from those previewed.
Result<std::vector<std::string>, std::string> save_all(const fs::path& dir, const std::vector<Candidate>& candidates,
                                                       std::string_view label, std::string_view date) {
  for (const auto& c : candidates)
    if (!c.warnings.empty()) return Err(std::string(kFixWarnings));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err("Cannot create the theme folder: " + ec.message() + ".");

  std::vector<fs::path> written;
  std::vector<std::string> saved;
  // Holds only targets this call linked itself, so files of others are not removed.
  auto roll_back = [&] {
    for (const auto& p : written) ::unlink(p.c_str());
  };
  for (const auto& c : candidates) {
    // Consulted only after a clash; it starts with the names saved by this call so that a new name
    // avoids them too.
    TakenNames avoid;
    for (const auto& s : saved) avoid.add(s);
    std::string name = c.name;
    while (true) {
      // Each attempt needs a new staging file, since the theme's name is part of its text.
      const std::string id = std::to_string(::getpid()) + "-" + std::to_string(g_temp_id.fetch_add(1));
      const fs::path staging = dir / (".theme-" + id + ".tmp");
      const fs::path target = dir / (name + ".toml");
      if (auto err = stage_file(staging, theme_file_text(c, name, label, date))) {
        roll_back();
        return Err("Cannot stage theme " + name + ": " + *err + ".");
      }
      // A hard link never replaces an existing file: a theme saved meanwhile by
      // another client (or copied in by hand) keeps its name.
      int rc = ::link(staging.c_str(), target.c_str());
      // Kept now, because the unlink may overwrite errno.
      int err = errno;
      ::unlink(staging.c_str());
      if (rc == 0) {
        written.push_back(target);
        saved.push_back(name);
        break;
      }
      // Only an occupied name is worth another attempt; any other error would recur.
      if (err != EEXIST) {
        roll_back();
        return Err("Cannot save theme " + name + ": " + errno_text(err) + ".");
      }
      avoid.add(name);
      // Starts again from the candidate's name, not the last attempt, so "nord" moves on to
      // "nord-2" and "nord-3" instead of "nord-2-2". The suffix limit ends the loop.
      auto next = final_name(c.name, avoid);
      if (!next) {
        roll_back();
        return Err(std::move(next).error());
      }
      name = std::move(*next);
    }
  }
  // One sync after the last link covers all the new names.
  sync_dir(dir);
  return saved;
}

}  // namespace jiv::theme_import
