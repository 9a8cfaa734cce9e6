/*
 * Reads the words after `serve` left to right in one pass and returns either a filled SnapshotArgs
 * or the text of the first error met. Each flag is checked as it is read, so a bad word ends the
 * parse before later words are looked at. Rules that involve more than one flag, and the choice of
 * a format from the output path, wait until the loop is done, so they hold whatever order the
 * flags came in. A repeated valued flag overwrites its earlier value.
 */
#include "mux/client/snapshot_args.h"

#include <array>
#include <cassert>

#include "base/text/text.h"

namespace jiv::mux_client::snapshot {
namespace {

constexpr std::string_view kPrefix = "jiv mux serve --snapshot: ";

// Indexed by SnapshotView in view_word and cast back from the index in parse, so the order must
// match the enum: "row-menu" at 2 is RowMenu. The usage text and the unknown view error spell the
// same words out separately.
constexpr std::array<std::string_view, 9> kViewWords = {"bell",      "feed",     "row-menu", "tab-menu", "sideline-menu",
                                                        "composer",  "split-menu", "settings", "keys"};

std::string with_usage(std::string text) {
  text += '\n';
  text += usage();
  return text;
}

std::string shown(std::string_view s) { return text::debug_quoted(s); }

// Parses into 32 bits first so that 65536 is seen and refused; cast straight to 16 bits it would
// become 0.
std::optional<uint16_t> u16(std::string_view t) {
  const auto n = text::parse_decimal<uint32_t>(t);
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

// Splits at the first 'x', so "120x40x2" leaves "40x2" as the rows, which is no number. The
// smallest size accepted is 40x10, and either side may go up to 65535.
std::optional<std::pair<uint16_t, uint16_t>> parse_size(std::string_view v) {
  const auto x = v.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto cols = u16(v.substr(0, x));
  const auto rows = u16(v.substr(x + 1));
  if (!cols || !rows || *cols < 40 || *rows < 10) return std::nullopt;
  return std::pair{*cols, *rows};
}

// The extension runs from the last dot of the file name, so "shot.html.txt" yields ".txt" and
// becomes SVG.
SnapshotFormat format_of(const std::filesystem::path& out) {
  // Only a lower-case extension names the kind; anything else is drawn as SVG,
  // the one output that needs no browser.
  const std::string ext = out.extension().string();
  if (ext == ".png") return SnapshotFormat::Png;
  if (ext == ".html") return SnapshotFormat::Html;
  return SnapshotFormat::Svg;
}

}  // namespace

std::string_view view_word(SnapshotView v) { return kViewWords[static_cast<std::size_t>(v)]; }

std::string_view usage() {
  return "usage: jiv mux serve --snapshot --server <name> --out <path> [--squad <name>] "
         "[--theme dark|light|macchiato] [--format html|svg|png] [--size <cols>x<rows> [--fit]] "
         "[--font <family>] [--message <jvmail-id>] "
         "[--view bell|feed|row-menu|tab-menu|sideline-menu|composer|split-menu|settings|keys]";
}

Result<SnapshotArgs, std::string> parse(std::span<const std::string> words,
                                        const std::function<void(std::string_view)>& warn) {
  SnapshotArgs a;
  auto dark = frame_html::theme_by_name("dark");
  assert(dark && "dark is a snapshot theme");
  a.theme = std::move(*dark);
  bool have_out = false;
  bool have_server = false;
  // Kept apart from a.format, whose default of Svg could not tell an absent --format from a chosen
  // one.
  std::optional<SnapshotFormat> format;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!text::valid_utf8(w)) return Err(std::string(usage()));
    if (w == "--snapshot") continue;
    if (w == "--fit") {
      a.fit = true;
      continue;
    }
    // Each word here needs its own branch below, because the final else treats whatever is left as
    // --view.
    static constexpr std::array<std::string_view, 10> kValued = {"--server", "--session", "--out",  "--squad",   "--theme",
                                                                 "--format", "--size",    "--font", "--message", "--view"};
    bool valued = false;
    for (auto f : kValued) valued = valued || w == f;
    if (!valued) return Err(with_usage(std::string(kPrefix) + "unknown flag " + shown(w)));
    // The next word is taken as the value even if it looks like a flag: `--out --fit` names a file
    // "--fit".
    if (i + 1 >= words.size() || !text::valid_utf8(words[i + 1]))
      return Err(with_usage(std::string(kPrefix) + w + " needs a value"));
    const std::string& v = words[++i];
    if (w == "--session") {
      warn("warning: --session is deprecated; use --server instead. The alias will be removed in a future release.\n");
    }
    if (w == "--server" || w == "--session") {
      a.server = v;
      have_server = true;
    } else if (w == "--out") {
      a.out = v;
      have_out = true;
    } else if (w == "--squad") {
      a.squad = v;
    } else if (w == "--theme") {
      auto palette = frame_html::theme_by_name(v);
      if (!palette) return Err(std::string(kPrefix) + "unknown theme " + shown(v) + "; use dark, light or macchiato");
      a.theme = std::move(*palette);
    } else if (w == "--format") {
      if (v == "html") format = SnapshotFormat::Html;
      else if (v == "svg") format = SnapshotFormat::Svg;
      else if (v == "png") format = SnapshotFormat::Png;
      else return Err(std::string(kPrefix) + "unknown format " + shown(v) + "; use html, svg or png");
    } else if (w == "--size") {
      a.size = parse_size(v);
      if (!a.size) return Err(std::string(kPrefix) + "--size wants <cols>x<rows>, got " + shown(v));
    } else if (w == "--font") {
      // The family is pasted into CSS inside HTML and SVG attributes.
      if (v.find_first_of("<>\"&'") != std::string::npos)
        return Err(with_usage(std::string(kPrefix) + "bad --font " + shown(v)));
      a.font = v;
    } else if (w == "--message") {
      a.message = v;
    } else {  // --view
      std::optional<SnapshotView> view;
      for (std::size_t k = 0; k < kViewWords.size(); ++k)
        if (v == kViewWords[k]) view = static_cast<SnapshotView>(k);
      if (!view)
        return Err(std::string(kPrefix) + "unknown view " + shown(v) +
                   "; use bell, feed, row-menu, tab-menu, sideline-menu, composer, split-menu, settings or keys");
      a.view = view;
    }
  }
  // With several things missing, only the first in this order is reported: --out, then --server,
  // then --size for --fit.
  if (!have_out) return Err(with_usage(std::string(kPrefix) + "--out is required"));
  if (!have_server)
    return Err(std::string(kPrefix) +
               "--server is required; for a public shot with no real session text, run scripts/ops/mux-demo-snapshot.sh");
  if (a.fit && !a.size) return Err(with_usage(std::string(kPrefix) + "--fit needs --size"));
  a.format = format ? *format : format_of(a.out);
  return a;
}

}  // namespace jiv::mux_client::snapshot
