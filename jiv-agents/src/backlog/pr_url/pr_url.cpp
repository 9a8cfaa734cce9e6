/*
 * Reads repository slugs and pull-request numbers out of URLs and git remotes, and builds the URL
 * for a number. Three URL readers differ on purpose in strictness: one pattern serves the slug and
 * number readers, a hand-written parser accepts any path on the host, and another accepts any host
 * but insists on a pull segment. Remotes take a separate route, stripped piece by piece until only
 * the path is left. Input that does not fit gives an empty optional.
 */
#include "backlog/pr_url/pr_url.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"

namespace jiv::backlog::pr_link {

namespace {

// In pr_url, groups 1 to 3 are owner, name and number. The other three belong to slug_from_remote,
// which strips scheme, then user, and takes the path from group 1 of host.
struct Patterns {
  regex::Regex pr_url, scheme, user, host;
};

regex::Regex compiled(const std::string& pattern) {
  auto r = regex::Regex::compile(pattern);
  // The patterns are this file's own text; one that does not compile is a build fault.
  if (!r) throw std::logic_error("pr_url pattern: " + r.error().message());
  return std::move(*r);
}

const Patterns& patterns() {
  static const Patterns p = [] {
    // Quoting makes the dot in the host literal; unquoted, it would match any character there.
    const std::string host = regex::quote(kGithubHost);
    // The name group is lazy so that an optional ".git" stays outside it: "j.git" is captured as
    // "j". The closing alternative requires the number to end at "/", "?", "#" or the end of the
    // text, so "/pull/8a" does not match.
    return Patterns{
        compiled("(?i)^(?:[A-Za-z][A-Za-z0-9+.-]*://)?(?:[^/@]*@)?" + host +
                 R"((?::\d+)?/([^/\s]+)/([^/\s]+?)(?:\.git)?/(?:pull|issues)/(\d+)(?:[/?#]|$))"),
        compiled("^[A-Za-z][A-Za-z0-9+.-]*://"),
        compiled("^[^/@]*@"),
        compiled("(?i)^" + host + R"((?::\d+)?[:/](.+)$)"),
    };
  }();
  return p;
}

bool slug_part(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Spelled out as ranges so that the answer does not depend on the locale, as isalnum would.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<regex::Match> pr_match(const std::string& trimmed) {
  auto m = patterns().pr_url.find(trimmed);
  // A search that failed and a search that found nothing are both reported as no match.
  if (!m || !*m) return std::nullopt;
  return std::move(**m);
}

// Removes a leading match of `re` from `s`.
std::string_view strip_lead(const regex::Regex& re, std::string_view s) {
  auto m = re.find(s);
  if (!m || !*m || (*m)->start() != 0) return s;
  return s.substr((*m)->end());
}

}  // namespace

bool is_repo_slug(std::string_view text) {
  const std::string_view s = text::trim(text, text::Blanks::Unicode);
  const auto slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == s.size()) return false;
  // A second slash needs no check of its own: "quarrow/jiv/ane" leaves "jiv/ane" on the right, and
  // slug_part refuses the slash.
  return slug_part(s.substr(0, slash)) && slug_part(s.substr(slash + 1));
}

std::optional<std::string> repo_slug_from_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  const std::string trimmed(text::trim(*url, text::Blanks::Unicode));
  auto m = pr_match(trimmed);
  if (!m) return std::nullopt;
  return fmt::format("{}/{}", *m->group(1), *m->group(2));
}

std::optional<std::int64_t> pr_number_from_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  const std::string trimmed(text::trim(*url, text::Blanks::Unicode));
  auto m = pr_match(trimmed);
  if (!m) return std::nullopt;
  const std::string_view digits = *m->group(3);
  std::int64_t n = 0;
  // from_chars reads only ASCII digits: a Unicode digit the pattern took gives no number.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The error code catches numbers past 64 bits; the end check catches a partial read, where a
  // non-ASCII digit after "1" would otherwise yield 1.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::optional<std::string> slug_from_remote(std::string_view remote) {
  std::string_view s = text::trim(remote, text::Blanks::Unicode);
  s = strip_lead(patterns().scheme, s);
  s = strip_lead(patterns().user, s);
  const std::string owned(s);
  auto m = patterns().host.find(owned);
  if (!m || !*m) return std::nullopt;
  std::string path(*(*m)->group(1));
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Trailing slashes are already gone, since they would hide the suffix. Only one suffix is
  // removed: "j.git.git" keeps "j.git".
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".git") == 0) path.resize(path.size() - 4);
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  for (;;) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Exactly two non-empty parts are needed: "q" gives one, "q/j/k" three, and "/j" an empty owner.
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  return fmt::format("{}/{}", parts[0], parts[1]);
}

std::optional<std::string> repo_slug_under_host(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string_view u = *url;
  auto lowered = [](std::string_view v) {
    std::string out(v);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  // The scheme is optional here: text without one is read as starting with the host.
  for (std::string_view scheme : {"https://", "http://"})
    if (lowered(u.substr(0, scheme.size())) == scheme) {
      u.remove_prefix(scheme.size());
      break;
    }
  auto slash = u.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = lowered(u.substr(0, slash));
  // The whole text before the first slash is compared, so a host with a port or a user name in
  // front is refused.
  if (host != kGithubHost && host != fmt::format("www.{}", kGithubHost)) return std::nullopt;
  u.remove_prefix(slash + 1);
  auto next = u.find('/');
  std::string_view owner = u.substr(0, next);
  std::string_view repo = next == std::string_view::npos ? std::string_view() : u.substr(next + 1);
  repo = repo.substr(0, repo.find_first_of("/?#"));
  // Strictly longer than 4, so a name that is just ".git" is not emptied.
  if (repo.size() > 4 && repo.substr(repo.size() - 4) == ".git") repo.remove_suffix(4);
  if (owner.empty() || repo.empty()) return std::nullopt;
  return fmt::format("{}/{}", owner, repo);
}

std::optional<std::pair<std::string, std::int64_t>> pull_url_parts(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::vector<std::string_view> segs;
  std::size_t start = 0;
  // The bound includes rest.size() so that a trailing slash still yields a last, empty segment.
  while (start <= rest.size()) {
    std::size_t d = rest.find_first_of("/?#", start);
    if (d == std::string_view::npos) d = rest.size();
    segs.push_back(rest.substr(start, d - start));
    // Reading stops at "?" or "#", so a "pull" inside a query or fragment is never taken for a
    // path segment.
    if (d >= rest.size() || rest[d] != '/') break;
    start = d + 1;
  }
  // Starts at 3 because owner and name are read two and three places back. For
  // "github.com/o/r/pull/3" the match comes at i = 4, with segments 1 and 2 as the slug.
  for (std::size_t i = 3; i < segs.size(); ++i) {
    if (segs[i - 1] != "pull") continue;
    auto n = text::parse_decimal<std::int64_t>(segs[i], {.plus = false});
    // A "pull" followed by something other than a number does not end the search; a later one may
    // still fit.
    if (!n) continue;
    std::string repo = std::string(segs[i - 3]) + "/" + std::string(segs[i - 2]);
    for (auto& c : repo)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::make_pair(repo, *n);
  }
  return std::nullopt;
}

// The slug goes in unchecked, so callers pass one that has already been validated.
std::string pr_url(std::string_view slug, std::int64_t number) {
  return fmt::format("https://{}/{}/pull/{}", kGithubHost, slug, number);
}

}  // namespace jiv::backlog::pr_link
