#pragma once
// The `pr-watch` verb over the PR watcher's launchd agent: `status`,
// `refresh` and `install`.

#include <cstdio>
#include <span>
#include <string>

namespace jiv::pr_watch {

/// The verb over the words after "pr-watch", printing to `out` and `err`.
int run_to(std::span<const std::string> args, std::FILE* out, std::FILE* err);

/// `run_to` on the process's standard output and error.
int run(std::span<const std::string> args);

/// `pr-watch status` over the words after "status": the report as text, or as
/// one JSON object with `--json`/`-J`; 2 for any other word, else 0.
int run_status(std::span<const std::string> args, std::FILE* out, std::FILE* err);

/// `pr-watch install` over the words after "install": the unattended ensure
/// flow with `--ensure`, else the interactive install reading its answer from `in`.
int run_install(std::span<const std::string> args, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace jiv::pr_watch
