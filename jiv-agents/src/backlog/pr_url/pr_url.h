#pragma once
// How pull requests and repositories are named: the owner/name slug, what a
// pull-request URL and a git remote say, and the URL of a number. The host is
// one constant every backlog parser reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

/// "https://<host>/<slug>/pull/<number>".
std::string pr_url(std::string_view slug, std::int64_t number);

}  // namespace jiv::backlog::pr_link
