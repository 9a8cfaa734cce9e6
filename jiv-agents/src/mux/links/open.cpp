/*
 * Decides whether a link may be opened, hands it to an opener and turns failures into short
 * notices. The web and obsidian entry points each check their own rule first and reach the opener
 * only through `run_opener`, so a refused link starts no process. Plan notes take a separate path:
 * `plan_link` only computes where a note leads, by comparing paths as text without asking the file
 * system.
 */
#include "mux/links/open.h"

#include <sys/wait.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/text/text.h"
#include "mux/links/links.h"
#include "mux/admission/spawn.h"

namespace jiv::link {

namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::optional<std::string> spawn_opener(const std::string& target) {
  // Its output goes nowhere and only the opener itself is waited for: what it
  // starts (a browser, an editor) inherits no pipe to hold, and lives on.
  process_admission::Command cmd{kOpener, {target}, false, true};
  // An error here means no status was obtained; a program that ran and failed is told apart below
  // by its wait status.
  auto status = process_admission::std_status(cmd);
  if (!status) return "open: " + status.error().message();
  const int st = *status;
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return std::nullopt;
  return fmt::format("open exited {}", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
}

std::optional<std::string> run_opener(const std::string& target, const Opener& opener) { return opener(target); }

std::optional<std::string> open_url(std::string_view url, const Opener& opener) {
  if (!is_openable(url)) return "refused to open " + for_notice(url);
  return run_opener(std::string(url), opener);
}

std::optional<std::string> open_jiv_uri(std::string_view uri, const Opener& opener) {
  if (!starts_with(uri, "obsidian://")) return "refused to open " + for_notice(uri);
  return run_opener(std::string(uri), opener);
}

std::string for_notice(std::string_view text) {
  const std::u32string cps = chars_of(text);
  if (cps.size() <= 60) return std::string(text);
  std::string out;
  size_t i = 0;
  // Steps over whole characters, so the cut never splits one; 61 characters become 59 and the
  // ellipsis, 60 in all.
  for (size_t n = 0; n < 59 && i < text.size(); ++n) i += text::decode_lenient(text, i).len;
  out = std::string(text.substr(0, i));
  return out + "…";
}

std::string percent_encode_query(std::string_view text) { return text::percent_encode(text, "/"); }

PlanLink plan_link(const std::optional<std::string>& plan_path, const mux_config::ObsidianCfg& cfg,
                   const std::optional<std::string>& home) {
  // Tested before the plan path, so settings that are off are reported even when there is no plan.
  if (!cfg.enabled || !cfg.vault || cfg.vault->empty()) return NoLink{true};
  if (!plan_path) return NoLink{false};
  namespace fs = std::filesystem;
  const std::string& vault = *cfg.vault;
  fs::path root;
  if (vault == "~" || starts_with(vault, "~/"))
    root = home ? fs::path(*home) / vault.substr(std::min<size_t>(2, vault.size())) : fs::path(vault);
  else if (fs::path(vault).is_absolute())
    root = vault;
  else
    root = home ? fs::path(*home) / vault : fs::path(vault);
  root = root.lexically_normal();
  // A trailing slash, as in "/home/op/notes/", leaves an empty filename; dropping it makes "notes"
  // the vault name.
  if (!root.empty() && root.filename().empty()) root = root.parent_path();
  const std::string leaf = root.filename().string();
  // A root such as "/" has no last component, so the configured text serves as the name.
  const std::string name = text::valid_utf8(leaf) && !leaf.empty() ? leaf : vault;
  const fs::path plan = fs::path(*plan_path).lexically_normal();
  const fs::path rest = plan.lexically_relative(root);
  // A plan outside the vault comes out as "../x.md" or similar, and is returned as a plain path.
  if (rest.empty() || starts_with(rest.string(), "..") || rest.is_absolute()) return PlanPath{*plan_path};
  std::string file = rest.generic_string();
  for (auto& ch : file)
    if (ch == '\\') ch = '/';
  return PlanUri{"obsidian://open?vault=" + percent_encode_query(name) + "&file=" + percent_encode_query(file)};
}

}  // namespace jiv::link
