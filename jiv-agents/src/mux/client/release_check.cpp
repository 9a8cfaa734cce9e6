/*
 * Asks the installer behind the jiv package whether a newer version exists, and runs the upgrade.
 * A probe goes from the machine's facts to a brew or uv command, then through a parser whose
 * answer becomes a Failed, Current or Available outcome; Unknown covers the cases with nobody
 * suitable to ask. An Available outcome then gets its release notes through curl. Child processes
 * start in one helper that bounds their time and output. The state kept between calls is a
 * one-entry memo of notes behind a mutex, which is not held during a fetch.
 */
#include "mux/client/release_check.h"

#include <toml++/toml.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <cctype>
#include <mutex>
#include <system_error>

#include "base/text/lines.h"
#include "base/text/text.h"
#include "install/bootstrap/front_end.h"
#include "install/bootstrap/provision.h"
#include "install/update_prebuilt/update_prebuilt.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::client::release_check {
namespace fs = std::filesystem;
namespace {

// The probe lists hold arguments only, since the program is passed separately; the two upgrade
// lists below hold the whole command with the program first.
const std::vector<std::string> kBrewOutdated = {"outdated", "--json=v2", "--formula", "jiv"};
const std::vector<std::string> kUvToolDir = {"tool", "dir", "--color", "never"};
const std::vector<std::string> kUvOutdated = {"tool", "list", "--outdated", "--color", "never"};
const std::vector<std::string> kUvUpgrade = {"uv", "tool", "upgrade", "jiv"};
const std::vector<std::string> kBrewUpgrade = {"brew", "upgrade", "jiv"};

/// The exit code, -1 when a signal ended the child.
int exit_of(const bounded_cmd::Output& o) { return o.exit_code().value_or(-1); }

// A timeout arrives as a successful Result with `timed_out` set, so callers have to check that
// flag before they read the exit status.
Result<bounded_cmd::Output, bounded_cmd::Error> start(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::seconds timeout) {
  bounded_cmd::Command cmd(program, args);
  cmd.keep_cap = kOutputCap;
  return bounded_cmd::output_with_timeout_result(std::move(cmd), static_cast<uint64_t>(timeout.count()));
}

/// The last line of `raw` that holds anything once escapes and blanks are gone.
std::optional<std::string> last_line(const std::string& raw) {
  const std::string text = text::utf8_lossy(raw);
  const auto lines = text::lines_dropping_cr(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // Escapes go before the trim, so a line holding nothing but a colour reset counts as blank and
    // is passed over.
    std::string line(text::trim(strip_ansi(*it)));
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

// For display only: words are joined by single spaces without quoting.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Unpacks two layers: an error in the Result means Failed, an empty optional means Current, and a
// pair means Available. The notes stay empty here for `attach_notes` to fill.
ReleaseOutcome from_parsed(const Parsed& p, const std::string& what, bool via_brew) {
  if (!p) return Failed{what + ": " + p.error()};
  if (!*p) return Current{via_brew};
  return Available{(*p)->first, (*p)->second, via_brew, {}};
}

// The steps go from where uv keeps its tools, to the receipt, to the list of outdated tools. A
// failing uv command gives Failed, while a receipt that cannot be read or does not name an index
// gives Unknown before the list is asked for.
ReleaseOutcome uv_outcome(const std::string& uv) {
  auto dir = run(uv, kUvToolDir, kProbeTimeout);
  if (!dir) return Failed{"uv tool dir: " + dir.error()};
  // The output ends in a newline, which would otherwise become part of the path.
  const fs::path receipt = fs::path(std::string(text::trim(*dir))) / "jiv" / "uv-receipt.toml";
  auto text = safe_read::read_regular(receipt, kOutputCap);
  if (!text) return Unknown{};
  // Comparing the optional with true sends both a "no" and a "cannot tell" to Unknown.
  if (receipt_is_index(*text) != true) return Unknown{};
  auto listed = run(uv, kUvOutdated, kProbeTimeout);
  if (!listed) return Failed{"uv tool list --outdated: " + listed.error()};
  return from_parsed(parse_uv_outdated(*listed), "uv tool list --outdated", false);
}

/// The last non-empty digest fetched, under its version.
std::mutex notes_mu;
// Read and written under `notes_mu`. There is room for one version, so notes for another replace
// it.
std::optional<std::pair<std::string, Digest>> notes_memo;

// Counts kept lines over all sections together; titles are not counted.
constexpr size_t kMaxNoteLines = 10;
constexpr size_t kMaxSections = 6;  // the lead section and five titled ones

}  // namespace

InstallerFacts installer_facts() {
  InstallerFacts facts;
  if (auto script = bootstrap::resolved_python_script()) {
    std::error_code ec;
    // Links are resolved first because Homebrew links programs from its bin directory into the
    // Cellar, and only the real path shows the formula. If resolving fails, `brew_install` stays
    // false.
    const fs::path canonical = fs::canonical(*script, ec);
    if (!ec) facts.brew_install = text::utf8_lossy(canonical.string()).find("/Cellar/jiv/") != std::string::npos;
  }
  facts.uv = bootstrap::find_uv();
  return facts;
}

// A failing brew is reported as such and does not fall back to uv, even when uv was found.
ReleaseOutcome installer_outcome(const InstallerFacts& facts) {
  if (facts.brew_install) {
    auto out = run("brew", kBrewOutdated, kProbeTimeout);
    if (!out) return Failed{"brew outdated: " + out.error()};
    return from_parsed(parse_brew_outdated(*out), "brew outdated", true);
  }
  if (!facts.uv) return Unknown{};
  return uv_outcome(*facts.uv);
}

ReleaseOutcome probe_release_with(const InstallerFacts& facts) { return attach_notes(installer_outcome(facts)); }

ReleaseOutcome probe_release() { return probe_release_with(installer_facts()); }

Result<std::string, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::seconds timeout) {
  auto r = start(program, args, timeout);
  // Checked first, so a child that was cut off is reported by its time limit and not by an exit
  // status.
  if (r && r->timed_out) return Err("timed out after " + std::to_string(timeout.count()) + "s");
  if (!r) return Err(r.error().message());
  if (!r->success()) return Err("exit " + std::to_string(exit_of(*r)));
  return text::utf8_lossy(r->out);
}

Parsed parse_brew_outdated(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string("invalid JSON: ") + e.what());
  }
  // `contains` is asked before indexing because `[]` on a non-const JSON object would insert a
  // null for a missing key.
  if (!doc.is_object() || !doc.contains("formulae") || !doc["formulae"].is_array())
    return Err(std::string("missing formulae array"));
  const auto& rows = doc["formulae"];
  // Only outdated formulae are listed, so an empty array means jiv is up to date, not that
  // something went wrong.
  if (rows.empty()) return std::optional<Versions>{};
  const auto& row = rows.front();
  if (!row.is_object() || !row.contains("name") || !row["name"].is_string())
    return Err(std::string("formula row is missing its name"));
  const std::string name = row["name"].get<std::string>();
  // A name qualified by its tap passes through the "/jiv" ending, as in "owner/tap/jiv", while
  // "jiv-nightly" is an error.
  if (name != "jiv" && !name.ends_with("/jiv")) return Err("unexpected formula in jiv outdated output: " + name);
  const auto installed = row.find("installed_versions");
  if (installed == row.end() || !installed->is_array() || installed->empty() || !installed->front().is_string())
    return Err(std::string("jiv formula is missing an installed version"));
  const auto current = row.find("current_version");
  if (current == row.end() || !current->is_string())
    return Err(std::string("jiv formula is missing the current version"));
  Versions v{installed->front().get<std::string>(), current->get<std::string>()};
  // Trimming serves this check alone; the versions are returned as brew spelled them.
  if (text::trim(v.first).empty() || text::trim(v.second).empty())
    return Err(std::string("jiv formula has an empty version"));
  return std::optional<Versions>{std::move(v)};
}

std::optional<bool> receipt_is_index(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  // The pointer is null both when the key is absent and when it holds another type, so
  // `requirements = "jiv"` also ends as "cannot tell".
  const toml::array* reqs = doc["tool"]["requirements"].as_array();
  if (!reqs) return std::nullopt;
  for (const auto& el : *reqs) {
    const toml::table* t = el.as_table();
    if (!t) continue;
    const auto name = (*t)["name"].value<std::string>();
    if (name != "jiv") continue;
    // The mere presence of a key decides, whatever its value: `editable = false` still answers no.
    for (const char* key : {"directory", "path", "git", "url", "editable"})
      if (t->contains(key)) return false;
    return true;
  }
  return std::nullopt;
}

// For "jiv v0.3.1 [latest: 0.4.0]", `rest` starts after the five characters "jiv v", its first
// space ends "0.3.1", and the tail loses the nine characters of "[latest: " and the closing
// bracket, leaving "0.4.0". The first row whose first word is jiv settles the answer, even when it
// is an error.
Parsed parse_uv_outdated(std::string_view raw) {
  const std::string clean = strip_ansi(raw);
  for (std::string_view line : text::lines_dropping_cr(clean)) {
    line = text::trim(line);
    const size_t end = line.find_first_of(" \t");
    // The whole first word must match, so the "- jiv-py" lines that list a tool's programs are
    // passed over.
    if (line.substr(0, end) != "jiv") continue;
    if (!line.starts_with("jiv v")) return Err(std::string("unrecognized jiv outdated row"));
    const std::string_view rest = line.substr(5);
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) return Err(std::string("missing latest version"));
    const std::string_view installed = rest.substr(0, space);
    const std::string_view tail = text::trim(rest.substr(space + 1));
    constexpr std::string_view kOpen = "[latest: ";
    if (tail.size() <= 9 || !tail.starts_with(kOpen) || !tail.ends_with("]"))
      return Err(std::string("missing latest version"));
    const std::string_view latest = text::trim(tail.substr(kOpen.size(), tail.size() - kOpen.size() - 1));
    if (installed.empty() || latest.empty()) return Err(std::string("empty version in jiv outdated row"));
    return std::optional<Versions>{Versions{std::string(installed), std::string(latest)}};
  }
  // No jiv row, or no output at all, means no newer version.
  return std::optional<Versions>{};
}

void run_upgrade_verb(bool via_brew, const Sender& send, const std::function<std::optional<std::string>()>& find_uv) {
  const std::vector<std::string>& words = via_brew ? kBrewUpgrade : kUvUpgrade;
  std::string program = words.front();
  if (!via_brew) {
    // Only the program is replaced by the path found; the failure text below still shows the plain
    // command from `words`.
    if (auto uv = find_uv ? find_uv() : bootstrap::find_uv()) program = *uv;
  }
  const std::vector<std::string> args(words.begin() + 1, words.end());
  auto r = start(program, args, kUpgradeTimeout);
  std::string line;
  if (r && r->timed_out) {
    line = "upgrade timed out after " + std::to_string(kUpgradeTimeout.count()) + "s";
  } else if (!r) {
    line = "upgrade failed (" + joined(words) + "): " + r.error().message();
  } else {
    // Standard output wins, standard error is used when it holds no visible line, and the tail is
    // empty when neither does.
    std::string tail = last_line(r->out).value_or(last_line(r->err).value_or(""));
    line = r->success() ? "upgrade ok: " + tail : "upgrade failed (exit " + std::to_string(exit_of(*r)) + "): " + tail;
  }
  if (send) (void)send(std::move(line));
}

// Starts with one untitled lead section, so `out.back()` is valid from the first line on.
Digest parse_release_body(std::string_view markdown) {
  Digest out(1);
  size_t kept = 0;
  for (std::string_view line : text::lines_dropping_cr(markdown)) {
    if (kept == kMaxNoteLines) break;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.starts_with("### ")) {
      // The lead counts towards the six even if it ends up empty, so parsing stops at the sixth
      // titled heading.
      if (out.size() == kMaxSections) break;
      out.push_back({std::string(text::trim(line.substr(4))), {}});
    } else if (line.starts_with("## ")) {
      // Such a heading is dropped without closing the current section, so bullets after it join
      // the section already open.
      continue;
    } else if (line.starts_with("- ") || line.starts_with("* ")) {
      const std::string_view item = text::trim(line.substr(2));
      if (item.empty()) continue;
      out.back().lines.emplace_back(item);
      ++kept;
    } else {
      const std::string_view plain = text::trim(line);
      // Plain text is kept only before the first title. An indented bullet counts as plain text
      // here, since its line does not begin with the dash.
      if (plain.empty() || out.size() > 1) continue;
      out.back().lines.emplace_back(plain);
      ++kept;
    }
  }
  // Empty sections are removed at the end, because during the loop the last one may still receive
  // lines.
  std::erase_if(out, [](const ReleaseNotesSection& s) { return s.lines.empty(); });
  return out;
}

std::optional<Digest> parse_release_json(std::string_view text) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // ends as none.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto body = doc.find("body");
  if (body == doc.end() || !body->is_string()) return std::nullopt;
  Digest d = parse_release_body(body->get<std::string>());
  if (d.empty()) return std::nullopt;
  return d;
}

Digest fetch_release_notes(const std::string& version) {
  const std::string url =
      update_prebuilt::api_base() + "/repos/" + update_prebuilt::release_repo() + "/releases/tags/v" + version;
  // Without its fail option curl exits 0 on an HTTP error, so a "not found" reply reaches the
  // parser, which finds no body in it and gives no notes.
  auto out = run("curl", {"-sS", "--max-time", "10", "-H", "Accept: application/vnd.github+json", url},
                 std::chrono::seconds(10));
  if (!out) return {};
  return parse_release_json(*out).value_or(Digest{});
}

ReleaseOutcome attach_notes(ReleaseOutcome outcome) {
  auto* a = std::get_if<Available>(&outcome);
  if (!a) return outcome;
  std::optional<Digest> memo;
  {
    std::lock_guard<std::mutex> hold(notes_mu);
    // Copied under the lock, so the notes can be used after it is released.
    if (notes_memo && notes_memo->first == a->latest) memo = notes_memo->second;
  }
  if (memo) {
    a->notes = std::move(*memo);
    return outcome;
  }
  // Fetched without the lock, so a slow server does not hold up other callers; two of them at once
  // may both fetch the same version.
  a->notes = fetch_release_notes(a->latest);
  // An empty digest is not remembered, so the next probe tries again.
  if (!a->notes.empty()) {
    std::lock_guard<std::mutex> hold(notes_mu);
    notes_memo = std::make_pair(a->latest, a->notes);
  }
  return outcome;
}

}  // namespace jiv::client::release_check
