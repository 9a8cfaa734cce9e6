#pragma once
// Downloading a public theme file from GitHub through the outside `curl`, under
// fixed limits on time, redirects (HTTPS only) and size. The body is outside
// text: it is returned for parsing and never run.

#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::theme_import {

/// The options `curl` is started with, in order; the URL follows them.
std::vector<std::string> fetch_args();

/// The text of the GitHub file at `url` (checked and rewritten to its raw-file
/// form first), fetched by `program` (a path, or a name looked up on PATH) with
/// stdin and stderr off; or the message of what went wrong.
Result<std::string, std::string> fetch_with(const std::string& program, std::string_view url);

}  // namespace jiv::theme_import
