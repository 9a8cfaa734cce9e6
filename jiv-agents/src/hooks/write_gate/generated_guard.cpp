/*
 * Refuses edits to files that a later command would overwrite, and names the source to edit
 * instead. Each write target is made absolute and physical, then checked as an installed plugin
 * copy, which needs no git. After that git supplies the repository top, and the relative path is
 * looked up in the generated-artifacts manifest and then in the bundle manifest. The first reason
 * found is returned. When git or a manifest gives no usable answer, that check is passed over and
 * the edit is not blocked by it.
 */
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "base/text/text.h"
#include "hooks/write_gate/guards.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::write_gate {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// git may not hold the agent's turn for long: each call at most this much.
constexpr auto kGitEach = std::chrono::seconds(3);
// Comes to 4,194,304 and applies to both manifests.
constexpr std::size_t kManifestCap = 4 << 20;

void trace(const std::string& text) {
  if (env::is_set("JIV_GUARD_TRACE")) std::fprintf(stderr, "write-gate: generated %s\n", text.c_str());
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quoted(items[i]);
  }
  return out + "]";
}

// Because stat follows symlinks, a link to a regular file counts too; a missing path gives false.
bool regular_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Empty pieces are kept so that column positions hold: `a`, tab, tab, `b` gives three pieces. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  // A final newline makes split return one extra empty piece. Only that one is dropped; blank
  // lines in the middle stay, and the callers skip them.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::optional<std::string> plugin_copy(const std::string& p) {
  auto reason = [&](std::string_view rest) {
    return p + " is the installed plugin copy. `jiv doctor update` restages it from the jivane source checkout and "
               "discards this edit. Edit " +
           std::string(rest) + " in a feature worktree of the source checkout, then run `jiv doctor update`.";
  };
  constexpr std::string_view kStage = "/plugin-stage/jiv/";
  // What follows the marker is named as the source path: `/x/plugin-stage/jiv/hooks/a.sh` yields
  // `hooks/a.sh`.
  if (auto at = p.find(kStage); at != std::string::npos) return reason(std::string_view(p).substr(at + kStage.size()));
  constexpr std::string_view kCache = "/plugins/cache/jivane";
  if (auto at = p.find(kCache); at != std::string::npos) {
    // The search starts at the cache marker so that an earlier `/jiv/` in the path is not taken.
    // The 5 is the length of `/jiv/`.
    if (auto jiv = p.find("/jiv/", at); jiv != std::string::npos) return reason(std::string_view(p).substr(jiv + 5));
  }
  return std::nullopt;
}

// The repository top of `p`, or nothing (traced) when git gives none in time.
std::optional<std::string> repo_top(const std::string& p, Clock::time_point deadline) {
  fs::path dir = fs::path(p).parent_path();
  if (dir.empty()) dir = "/";
  std::error_code ec;
  // A write may be about to create its parent directories, and `git -C` fails on a missing one, so
  // this climbs to the nearest directory that exists. The parent of `/` is `/` itself, hence the
  // second test that ends the loop.
  while (!fs::is_directory(dir, ec)) {
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  bounded_cmd::Command cmd("git", {"-C", dir.string(), "rev-parse", "--show-toplevel"});
  // The earlier limit wins: with one second left before the shared deadline, git gets one second,
  // not three.
  auto r = bounded_cmd::output_until(std::move(cmd), std::min(deadline, Clock::now() + kGitEach));
  if (!r) {
    trace("git spawn failed for " + dir.string() + ": " + r.error().message());
    return std::nullopt;
  }
  if (r->timed_out) {
    trace("git rev-parse failed in " + dir.string() + ": timed out");
    return std::nullopt;
  }
  if (!r->success()) {
    trace("git rev-parse failed in " + dir.string() + ": " + std::string(text::trim(r->err)));
    return std::nullopt;
  }
  std::string top(text::trim(text::utf8_lossy(r->out)));
  if (top.empty()) return std::nullopt;
  return top;
}

// Rows are tab-separated as path pattern, source and command. The first row whose pattern matches
// `rel` supplies the message, so row order matters when patterns overlap.
std::optional<std::string> generated_row(const std::string& top, const std::string& rel) {
  fs::path manifest = fs::path(top) / "generated-artifacts.tsv";
  if (!regular_file(manifest)) return std::nullopt;
  auto text = safe_read::read_regular(manifest, kManifestCap);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  for (auto line : lines_of(*text)) {
    auto f = split(line, '\t');
    // Skips blank lines, `#` comments and rows too short to name both a source and a command.
    if (f.size() < 3 || f[0].empty() || f[0].front() == '#') continue;
    if (!glob_impl(f[0], rel)) continue;
    std::string source(f[1]), command(f[2]);
    std::string why = rel + " is generated from " + source + ". The next `" + command +
                      "` run overwrites an edit here. Edit " + source + ", then run `" + command + "`.";
    if (rel.size() >= 3 && rel.compare(rel.size() - 3, 3, ".rs") == 0 &&
        command.find("cargo build --manifest-path crates/jiv-agents") != std::string::npos)
      why += " Without a build: python3 scripts/regen-generated-copies.py.";
    return why;
  }
  return std::nullopt;
}

// An absent key or a list or map value becomes an empty string, so one odd field does not throw
// and lose the whole manifest.
std::string scalar(const YAML::Node& n) { return n && n.IsScalar() ? n.as<std::string>() : std::string(); }

std::optional<std::string> bundle_copy(const std::string& top, const std::string& rel) {
  if (rel.size() < 7 || (rel.rfind("skills/", 0) != 0 && rel.rfind("agents/", 0) != 0)) return std::nullopt;
  // The Python script is only tested for presence, as a sign that the repository uses this bundle
  // layout; it is not run.
  if (!regular_file(fs::path(top) / "skill-bundles.yaml") ||
      !regular_file(fs::path(top) / "scripts/lib/parse-bundle-manifest.py"))
    return std::nullopt;
  auto rows = load_bundle_rows(top);
  if (!rows) {
    std::fputs("generated-write-guard: could not parse skill-bundles.yaml; bundle copies are not guarded for this call\n",
               stderr);
    return std::nullopt;
  }
  for (auto line : lines_of(*rows)) {
    auto f = split(line, '\t');
    if (f.size() < 4 || f[0].empty()) continue;
    // Columns are name, skill, source and dest. A `pack-` row gives its destination from the
    // repository top, while other rows place it under `skills/<skill>/`.
    std::string dest = f[0].rfind("pack-", 0) == 0 ? std::string(f[3])
                                                    : "skills/" + std::string(f[1]) + "/" + std::string(f[3]);
    std::string rest;
    if (rel == dest) {
    } else if (rel.size() > dest.size() && rel.compare(0, dest.size(), dest) == 0 && rel[dest.size()] == '/') {
      // A row may name a directory, so the remainder is carried over to the source. With skill
      // `foo`, dest `ref` and source `shared/x`, editing `skills/foo/ref/a.md` points to
      // `shared/x/a.md`. The slash test keeps `ref2` from matching `ref`.
      rest = rel.substr(dest.size());
    } else {
      continue;
    }
    const std::string source = std::string(f[2]) + rest;
    return rel + " is a bundled copy of " + source +
           " (skill-bundles.yaml). The next `bash scripts/generate-skill-bundles.sh` run overwrites an edit here. "
           "Edit " +
           source + ", then run `bash scripts/generate-skill-bundles.sh`.";
  }
  return std::nullopt;
}

}  // namespace

// The manifest is read here rather than by running the repository's own reader:
// a hook must not run repository code or reach the network on a tool call. Its
// `bundles` list (or a top-level list) holds rows as four-item lists or as maps
// of `name`, `skill`, `source` and `dest`.
std::optional<std::string> load_bundle_rows(const fs::path& top) {
  auto text = safe_read::read_regular(top / "skill-bundles.yaml", kManifestCap);
  if (!text) return std::nullopt;
  try {
    YAML::Node doc = YAML::Load(*text);
    YAML::Node list = doc.IsMap() ? doc["bundles"] : doc;
    if (!list || !list.IsSequence()) return std::nullopt;
    std::string out;
    for (const auto& row : list) {
      std::string f[4];
      if (row.IsSequence()) {
        // Short rows are skipped, and items past the fourth are ignored.
        if (row.size() < 4) continue;
        for (std::size_t i = 0; i < 4; ++i) f[i] = scalar(row[i]);
      } else if (row.IsMap()) {
        f[0] = scalar(row["name"]);
        f[1] = scalar(row["skill"]);
        f[2] = scalar(row["source"]);
        f[3] = scalar(row["dest"]);
      } else {
        continue;
      }
      // The rows are handed back as tab-separated lines, so a tab or newline inside a value would
      // shift the columns or split the row. Such a row is left out.
      bool clean = true;
      for (const auto& x : f)
        if (x.find_first_of("\t\n") != std::string::npos) clean = false;
      if (!clean) continue;
      out += f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\n";
    }
    // A list with no usable rows gives an empty string, which the caller treats as nothing to
    // match, unlike the empty optional that means the manifest could not be used.
    return out;
  } catch (const YAML::Exception&) {
    // Malformed YAML ends here as an empty optional, so the exception does not reach the hook.
    return std::nullopt;
  }
}

// `deadline` is shared by all targets, so time spent on git for one leaves less for the next.
std::optional<std::string> generated_section(const Payload& p, Clock::time_point deadline) {
  const auto targets = write_targets(p.file_path, p.command);
  trace("targets=" + quoted_list(targets));
  for (const auto& t : targets) {
    std::string full;
    if (!t.empty() && t[0] == '/') {
      full = t;
    } else {
      std::string_view base = p.cwd;
      while (!base.empty() && base.back() == '/') base.remove_suffix(1);
      // Tests the original `cwd`, not the trimmed `base`: a `cwd` of `/` trims to nothing yet
      // still joins correctly as `/name`. A relative target with no `cwd` cannot be placed and is
      // skipped.
      if (p.cwd.empty()) continue;
      full = std::string(base) + "/" + t;
    }
    const std::string phys = text::utf8_lossy(physicalize(full).string());
    if (auto why = plugin_copy(phys)) return why;
    auto top = repo_top(phys, deadline);
    if (!top) continue;
    // Requires the path to lie below the top, with a slash at the boundary, before cutting the
    // prefix: top `/r` and path `/r/a/b.md` give `a/b.md`.
    if (phys.size() <= top->size() + 1 || phys.compare(0, top->size(), *top) != 0 || phys[top->size()] != '/') continue;
    const std::string rel = phys.substr(top->size() + 1);
    trace("root=" + *top + " rel=" + rel);
    if (auto why = generated_row(*top, rel)) return why;
    if (auto why = bundle_copy(*top, rel)) return why;
  }
  return std::nullopt;
}

}  // namespace jiv::write_gate
