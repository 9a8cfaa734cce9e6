/*
 * Turns the pull request merges between an installed revision and HEAD into JSON highlights,
 * grouped lines and a summary text. run_release_notes parses a request from stdin and hands its
 * revision and source to build, which asks git for the log, the merge total and the origin URL.
 * Each log record passes through pr_of, first_body_line and parse_title and ends in a listed or a
 * hidden vector. The listed, areas and feats vectors share one index, and highlights are such
 * indices, so none may be reordered before grouping. A failed log gives null notes; a failed count
 * or URL drops only what depends on it.
 */
#include "pr_watch/release_notes/release_notes.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::release_notes {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// A git that hangs on a checkout must not hang the door; a time-out is git's failure.
constexpr std::uint64_t kGitSecs = 30;
constexpr std::string_view kMergeSubject = "Merge pull request #";
// GitHub's web host, where a repository's pull requests have their pages.
constexpr std::string_view kWebHost = "github.com";
// Order of the groups in the output. Each area that area_of_scope can return must stand here, or
// its lines would vanish from the groups.
const char* const kAreaOrder[] = {"mux", "backlog", "agents", "review", "merge", "general"};

struct Conventional {
  std::string type;
  std::string scope;
  std::string description;
};

// Conventional types match without regard to ASCII case.
bool one_of(std::string_view t, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (text::ascii_iequals(t, s)) return true;
  return false;
}

// Cuts at the first ": ", so "fix(backlog/api): x" gives type "fix", scope "backlog/api" and
// description "x". An unknown type such as "wip", or an unclosed parenthesis, gives nothing, and
// build then falls back to a generic text.
std::optional<Conventional> parse_title(std::string_view title) {
  auto colon = title.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view prefix = text::trim(title.substr(0, colon), text::Blanks::Unicode);
  Conventional c;
  c.description = std::string(text::trim(title.substr(colon + 2), text::Blanks::Unicode));
  if (auto open = prefix.find('('); open != std::string_view::npos) {
    if (!prefix.ends_with(')')) return std::nullopt;
    c.type = std::string(text::trim(prefix.substr(0, open), text::Blanks::Unicode));
    // The prefix is known to end in ')', which lies after the '(', so the length cannot wrap below
    // zero. For "fix(term)" it is 9 - 3 - 2 = 4, which is "term".
    c.scope = std::string(text::trim(prefix.substr(open + 1, prefix.size() - open - 2), text::Blanks::Unicode));
  } else {
    if (prefix.empty() || prefix.ends_with(')')) return std::nullopt;
    c.type = std::string(prefix);
  }
  if (!one_of(c.type, {"fix", "feat", "perf", "refactor", "ci", "build", "chore", "style", "test", "docs"})) return std::nullopt;
  return c;
}

// Only the part before the first slash counts, and it is matched by exact case: "backlog/api" goes
// to backlog, "Backlog/api" to general. An empty scope is general too.
std::string area_of_scope(std::string_view scope) {
  std::string_view piece = scope.substr(0, scope.find('/'));
  if (piece == "pr" || piece == "merge") return "merge";
  if (piece == "mux") return "mux";
  if (piece == "agents") return "agents";
  if (piece == "review" || piece == "lead" || piece == "term") return "review";
  if (piece == "backlog") return "backlog";
  return "general";
}

std::optional<std::string> link_base(const std::string& url) {
  std::string path;
  if (url.starts_with("git@")) {
    std::string_view rest = std::string_view(url).substr(4);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
    path = std::string(rest.substr(0, rest.find(':')));
  } else if (url.starts_with("https://")) {
    std::string_view rest = std::string_view(url).substr(8);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    path = std::string(rest.substr(slash + 1));
  } else {
    return std::nullopt;
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto last = path.rfind('/');
  if (last == std::string::npos) return std::nullopt;
  std::string name = path.substr(last + 1);
  if (!name.ends_with(".git")) return std::nullopt;
  name.resize(name.size() - 4);
  std::string owner_path = path.substr(0, last);
  // The owner is the last path piece before the name; without a slash the whole remaining path is
  // the owner.
  std::string owner = owner_path.substr(owner_path.rfind('/') == std::string::npos ? 0 : owner_path.rfind('/') + 1);
  if (name.empty() || owner.empty()) return std::nullopt;
  return fmt::format("https://{}/{}/{}/pull", kWebHost, owner, name);
}

// Keeps empty pieces and pushes the rest after the last separator, so the result holds at least
// one piece. The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// The subject of a merge commit names only the number and branch; the title is expected on the
// first non-blank body line. A blank body gives an empty string, which parse_title rejects.
std::string first_body_line(std::string_view body) {
  for (auto line : split(body, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto t = text::trim(line, text::Blanks::Unicode);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

Json lines_json(const std::vector<NoteLine>& lines) {
  Json a = Json::array();
  for (const auto& l : lines) a.push_back(l.json());
  return a;
}

}  // namespace

// Insertion order shows in the dumped text, which the tests compare literally.
Json NoteLine::json() const {
  Json j = Json::object();
  j["pr"] = pr;
  if (url) j["url"] = *url;
  j["text"] = text;
  return j;
}

// A failure to run, a time-out and a non-zero exit all look the same to the caller. The lossy
// conversion replaces invalid bytes in commit messages before the text reaches JSON.
std::optional<std::string> git(const fs::path& source, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-C", source.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto out = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("git", all), kGitSecs);
  if (!out || out->timed_out || !out->success()) return std::nullopt;
  return text::utf8_lossy(out->out);
}

// Takes the digits directly after the '#'. No digit, or a number too large for 64 bits, gives
// nothing, and build skips that merge.
std::optional<std::uint64_t> pr_of(std::string_view subject) {
  if (!subject.starts_with(kMergeSubject)) return std::nullopt;
  subject.remove_prefix(kMergeSubject.size());
  std::size_t n = 0;
  while (n < subject.size() && subject[n] >= '0' && subject[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(subject.substr(0, n));
}

bool in_area_group(std::size_t i, std::string_view area, const std::vector<std::string>& areas,
                   const std::vector<std::size_t>& highlights) {
  return areas[i] == area && std::find(highlights.begin(), highlights.end(), i) == highlights.end();
}

// Indexes without a bounds check, so each pick must be below lines.size().
std::vector<NoteLine> highlight_lines(const std::vector<NoteLine>& lines, const std::vector<std::size_t>& picked) {
  std::vector<NoteLine> out;
  for (auto i : picked) out.push_back(lines[i]);
  return out;
}

Json build(std::string_view installed_rev, const fs::path& source) {
  // The range starts with the revision, so git would read a leading dash as an option.
  if (installed_rev.starts_with('-')) return nullptr;
  const std::string range = std::string(installed_rev) + "..HEAD";
  // Bodies span several lines, so control characters do the separating: 0x1f between hash, subject
  // and body, 0x1e after each record. The log runs newest first and stops at 60 merges.
  auto log = git(source, {"log", "--first-parent", "--merges", "-n", "60", "--format=%H%x1f%s%x1f%b%x1e", range});
  if (!log) return nullptr;
  // Counted without the cap of 60, and merges without a pull request subject are included.
  std::optional<std::uint64_t> total;
  if (auto count = git(source, {"rev-list", "--count", "--first-parent", "--merges", range}))
    total = text::parse_decimal<std::uint64_t>(text::trim(*count, text::Blanks::Unicode));
  std::optional<std::string> base;
  if (auto url = git(source, {"remote", "get-url", "origin"}))
    base = link_base(std::string(text::trim(*url, text::Blanks::Unicode)));

  std::vector<NoteLine> listed, hidden;
  std::vector<std::string> areas;
  std::vector<bool> feats;
  for (auto record : split(*log, '\x1e')) {
    auto fields = split(record, '\x1f');
    // The newline left after the last 0x1e makes a piece of one field, which is dropped here.
    if (fields.size() < 3) continue;
    auto pr = pr_of(fields[1]);
    if (!pr) continue;
    std::string title = first_body_line(fields[2]);
    auto conv = parse_title(title);
    NoteLine line;
    line.pr = *pr;
    line.text = conv && !conv->description.empty() ? conv->description : fmt::format("pull request #{}", *pr);
    if (base) line.url = fmt::format("{}/{}", *base, *pr);
    if (!conv) {
      // All three vectors grow together, here and in the typed case below.
      listed.push_back(std::move(line));
      areas.emplace_back("general");
      feats.push_back(false);
      continue;
    }
    const std::string& type = conv->type;
    // What passes this test is fix, feat, perf or refactor, since parse_title admits no other
    // types.
    if (one_of(type, {"ci", "build", "chore", "style", "test", "docs"})) {
      hidden.push_back(std::move(line));
      continue;
    }
    listed.push_back(std::move(line));
    areas.push_back(area_of_scope(conv->scope));
    feats.push_back(text::ascii_iequals(type, "feat"));
  }
  if (listed.empty() && hidden.empty()) return nullptr;

  // Picks the two newest feats. Only when there is none do the two newest listed lines take their
  // place; a single feat stays alone.
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < listed.size() && picked.size() < 2; ++i)
    if (feats[i]) picked.push_back(i);
  if (picked.empty())
    for (std::size_t i = 0; i < listed.size() && i < 2; ++i) picked.push_back(i);

  Json groups = Json::array();
  for (const char* area : kAreaOrder) {
    std::vector<NoteLine> kept;
    for (std::size_t i = 0; i < listed.size(); ++i)
      if (in_area_group(i, area, areas, picked)) kept.push_back(listed[i]);
    if (kept.empty()) continue;
    groups.push_back(Json{{"area", area}, {"lines", lines_json(kept)}});
  }
  const std::uint64_t count = listed.size() + hidden.size();
  std::uint64_t hidden_count = hidden.size();
  // With nothing but chores, they are shown as one group, so the summary must not also call them
  // hidden.
  if (listed.empty()) {
    groups = Json::array({Json{{"area", "chores"}, {"lines", lines_json(hidden)}}});
    hidden_count = 0;
  }
  std::vector<std::string> parts;
  // With 75 merges and 60 read, this says "newest 60 of 75 merges shown".
  if (total && *total > count) parts.push_back(fmt::format("newest {} of {} merges shown", count, *total));
  if (hidden_count > 0)
    parts.push_back(fmt::format("{} test/docs/ci/chore PR{} hidden", hidden_count, hidden_count == 1 ? "" : "s"));

  Json notes = Json::object();
  notes["highlights"] = lines_json(highlight_lines(listed, picked));
  notes["groups"] = std::move(groups);
  notes["hidden_line"] = parts.empty() ? Json(nullptr) : Json(text::join(parts, ", "));
  return notes;
}

int run_release_notes() {
  auto input = safe_read::read_request("cannot read");
  std::optional<Json> request;
  if (input) request = json_text::parse(*input);
  if (!request) {
    std::fputs("release-notes: bad payload\n", stderr);
    return 2;
  }
  // Valid JSON with missing or wrongly typed fields still gets an answer with null notes and exit
  // code 0; only unreadable or unparsable input ends in 2.
  Json notes = nullptr;
  if (request->is_object()) {
    auto rev = request->find("installed_rev");
    auto source = request->find("source");
    if (rev != request->end() && rev->is_string() && source != request->end() && source->is_string())
      notes = build(rev->get<std::string>(), source->get<std::string>());
  }
  Json answer = Json::object();
  answer["notes"] = std::move(notes);
  std::string out = json_text::compact_dumps(answer, false) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::release_notes
