#pragma once
// The build identity every program reports: the package version, the source
// revision and dirty marker fixed when the program was built, and the profile.

#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::version {

/// The release version of every program of this build, for example "0.4.1-rc.2".
std::string_view text();

/// The 40-hex-digit source revision the program was built from (zeros outside git).
std::string_view git_rev();

/// True when the working tree had changes when the program was built.
bool dirty();

/// "-dirty" for a dirty build, else empty.
std::string_view dirty_marker();

/// The build profile: "release" or "debug".
std::string_view profile();

/// The version object: package, git_rev, crates_rev, dirty, profile, build.
json_text::Json version_json();

/// The text line "jiv-agents {} ({}{}, {})" without its newline.
std::string version_line();

/// Prints the version on stdout: the text line, or the object as compact JSON.
void print_version(bool json);

}  // namespace jiv::version
