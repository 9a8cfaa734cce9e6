#pragma once
// How pull requests and repositories are named: the owner/name slug, what a
// pull-request URL and a git remote say, and the URL of a number. The host is
// one constant every backlog parser reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace jiv::backlog::pr_link {

/// The GitHub web host.
inline constexpr std::string_view kGithubHost = "github.com";

/// Trimmed, "owner/name" with one "/" and both sides of [A-Za-z0-9._-].
bool is_repo_slug(std::string_view text);

/// The "owner/name" a pull-request (or issue) URL names, letter case as written.
std::optional<std::string> repo_slug_from_url(const std::optional<std::string>& url);

/// The number a pull-request (or issue) URL names; none past 64 bits or for non-ASCII digits.
std::optional<std::int64_t> pr_number_from_url(const std::optional<std::string>& url);

/// The "owner/name" of a git remote on the host, in the scp or the URL form.
std::optional<std::string> slug_from_remote(std::string_view remote);

/// The wider rule of the edge checks: "owner/name" of any http(s) repository
/// or pull-request URL on the host (or its "www." name), any path after the name.
std::optional<std::string> repo_slug_under_host(const std::optional<std::string>& url);

/// The wider rule of the store's pull-request lookup: on any host, the
/// lower-cased "owner/name" and the number of the first "<owner>/<name>/pull/<n>"
/// in the path.
std::optional<std::pair<std::string, std::int64_t>> pull_url_parts(std::string_view url);

/// "https://<host>/<slug>/pull/<number>".
std::string pr_url(std::string_view slug, std::int64_t number);

}  // namespace jiv::backlog::pr_link
