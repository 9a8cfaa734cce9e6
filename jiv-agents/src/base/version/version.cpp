/*
 * Turns build-time macros into the version values, the JSON object and the printed line. The
 * optional generated header is included first, so the fallbacks fill in just what is still
 * undefined; JIV_VERSION has no fallback and must be defined by the build.
 */
#include "base/version/version.h"

#include <cstdio>

#if __has_include("jiv_build_info.h")
#include "jiv_build_info.h"
#endif

#ifndef JIV_GIT_REV
#define JIV_GIT_REV "0000000000000000000000000000000000000000"
#endif
#ifndef JIV_GIT_DIRTY
#define JIV_GIT_DIRTY 0
#endif
#ifndef JIV_BUILD_PROFILE
#define JIV_BUILD_PROFILE "release"
#endif

namespace jiv::version {

std::string_view text() { return JIV_VERSION; }

std::string_view git_rev() { return JIV_GIT_REV; }

bool dirty() { return JIV_GIT_DIRTY != 0; }

std::string_view dirty_marker() { return dirty() ? "-dirty" : ""; }

std::string_view profile() { return JIV_BUILD_PROFILE; }

json_text::Json version_json() {
  json_text::Json j = json_text::Json::object();
  j["package"] = std::string(text());
  j["git_rev"] = std::string(git_rev());
  // Carries the same revision as git_rev, so the two keys cannot differ.
  j["crates_rev"] = std::string(git_rev());
  j["dirty"] = dirty();
  j["profile"] = std::string(profile());
  j["build"] = "jiv-agents " + std::string(text()) + " rev " + std::string(git_rev()) + std::string(dirty_marker());
  return j;
}

std::string version_line() {
  // The line shows 12 digits of the revision; the JSON object keeps it whole.
  return "jiv-agents " + std::string(text()) + " (" + std::string(git_rev().substr(0, 12)) +
         std::string(dirty_marker()) + ", " + std::string(profile()) + ")";
}

void print_version(bool json) {
  std::string line = json ? json_text::compact_dumps(version_json()) : version_line();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace jiv::version
