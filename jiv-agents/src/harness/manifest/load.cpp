// Finding a harness's manifest (an override file, else the built-in document) and
// the manifest-eval verb over the built-in set.

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/text/text.h"
#include "harness/manifest/evaluate.h"
#include "harness/manifest/internal/builtin_table.h"
#include "harness/manifest/internal/packed.h"
#include "harness/manifest/manifest_eval.h"
#include "harness/manifest/manifest.h"
#include "os/safe_read/safe_read.h"

namespace jiv::manifest {
namespace {

// Finds the manifest for a harness name and, for the manifest-eval verb, runs it on a screen read
// from standard input. A lookup tries the override file first, if a directory was given, and then
// the sorted built-in table, whose packed form it unpacks on each call. The verb checks its flags,
// reads and validates the screen, and prints the JSON verdict. Its exit code is 2 for wrong usage,
// 1 for a failed read or evaluation, and 0 for a verdict, including one that says nothing matched.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

ManifestError io_error(const std::filesystem::path& path, std::string_view why) {
  return ManifestError{ManifestError::Kind::Io, "manifest io error for " + path.string() + ": " + std::string(why)};
}

const detail::BuiltinText* builtin(std::string_view harness) {
  const auto& rows = detail::kBuiltinManifests;
  // The binary search relies on the table being sorted by harness name in byte order.
  auto it = std::lower_bound(rows.begin(), rows.end(), harness,
                             [](const detail::BuiltinText& r, std::string_view h) { return r.harness < h; });
  // lower_bound yields the first row not below the name, so a name that is absent lands on a
  // neighbour and must be compared again.
  return it == rows.end() || it->harness != harness ? nullptr : &*it;
}

int usage_error(const std::string& text) {
  std::fprintf(stderr, "manifest-eval: %s\n", text.c_str());
  return 2;
}

}  // namespace

std::optional<std::string_view> bundled_manifest(std::string_view harness) {
  const auto* row = builtin(harness);
  if (!row) return std::nullopt;
  return row->text;
}

std::vector<std::string_view> bundled_harnesses() {
  std::vector<std::string_view> out;
  for (const auto& r : detail::kBuiltinManifests) out.push_back(r.harness);
  return out;
}

bool override_name_ok(std::string_view harness) {
  return !harness.empty() && std::all_of(harness.begin(), harness.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

Result<std::optional<Manifest>, ManifestError> load_manifest(std::string_view harness,
                                                             const std::optional<std::filesystem::path>& dir) {
  // The name is checked before it becomes part of a path; a refused name goes straight to the
  // built-in lookup instead of causing an error.
  if (dir && override_name_ok(harness)) {
    const auto path = *dir / (std::string(harness) + ".toml");
    auto read = safe_read::read_regular(path, safe_read::kConfigCap);
    if (read) {
      if (!text::valid_utf8(*read)) return Err(io_error(path, kNotUtf8));
      auto parsed = Manifest::parse(*read);
      if (!parsed) return Err(std::move(parsed.error()));
      return std::optional<Manifest>(std::move(*parsed));
    }
    // A missing file alone falls through to the built-in manifest; other read failures are
    // reported, so a broken override does not go unnoticed.
    if (read.error().kind != safe_read::ReadError::Kind::missing) return Err(io_error(path, read.error().reason));
  }
  // The build parsed the document and checked that its packed form reads back
  // into the same rules.
  const auto* row = builtin(harness);
  // An unknown harness is a success holding an empty optional, so callers test the result first
  // and then the optional inside it.
  if (!row) return std::optional<Manifest>();
  auto unpacked = detail::unpack(row->packed);
  if (!unpacked) return Err(std::move(unpacked.error()));
  return std::optional<Manifest>(std::move(*unpacked));
}

Result<std::string, std::string> evaluate_screen_json_with_osc(std::string_view harness, std::string_view text,
                                                               std::optional<std::string_view> osc_title,
                                                               std::optional<std::string_view> osc_progress) {
  // No directory is passed, so override files play no part in this verdict.
  auto manifest = load_manifest(harness);
  if (!manifest) return Err(manifest.error().message());
  if (!*manifest) return Err("unknown harness " + text::debug_quoted(harness) + ": no bundled readiness manifest");
  return verdict_json(evaluate_answerable(**manifest, ScreenSnapshot{text, osc_title, osc_progress}));
}

int run_manifest_eval(std::span<const std::string> words) {
  std::optional<std::string> harness, title, progress;
  // Words are taken in pairs, so a value may itself look like a flag: in "--osc-progress --x" the
  // second word is the value.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& flag = words[i];
    const bool is_harness = flag == "--harness" || flag == "-H";
    if (!is_harness && flag != "--osc-title" && flag != "--osc-progress") return usage_error("unknown flag " + flag);
    auto& slot = is_harness ? harness : flag == "--osc-title" ? title : progress;
    // A flag as the last word has no value. For a title or progress mark this clears what an
    // earlier flag set; for the harness it is a usage error.
    if (i + 1 == words.size()) {
      if (is_harness) return usage_error("--harness is required");
      slot.reset();
      break;
    }
    slot = words[i + 1];
  }
  // Tested before standard input is read, so wrong usage is reported without waiting for a screen.
  if (!harness) return usage_error("--harness is required");

  std::string screen;
  if (auto read = safe_read::append_all(STDIN_FILENO, safe_read::kStdinName, safe_read::kRequestCap, screen); !read) {
    std::fprintf(stderr, "manifest-eval: read stdin: %s\n", read.error().reason.c_str());
    return 1;
  }
  if (!text::valid_utf8(screen)) {
    std::fprintf(stderr, "manifest-eval: read stdin: %.*s\n", static_cast<int>(kNotUtf8.size()), kNotUtf8.data());
    return 1;
  }
  auto verdict = evaluate_screen_json_with_osc(*harness, screen, title, progress);
  if (!verdict) {
    std::fprintf(stderr, "manifest-eval: %s\n", verdict.error().c_str());
    return 1;
  }
  verdict->push_back('\n');
  std::fwrite(verdict->data(), 1, verdict->size(), stdout);
  return 0;
}

}  // namespace jiv::manifest
