#pragma once
// The front-end package leg of the update: the package reinstalled from the
// checkout with `uv` (retrying the directory race another of the product's
// processes causes, then checking the result on disk) or with `pip`, where `uv`
// keeps its tool environments, and which running processes were started from
// the package's environment, so that the update warns before replacing it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install/doctor_update/io.h"

namespace jiv::doctor_update {

/// The nine words of the `uv` form for the package at `source`.
std::vector<std::string> uv_form(const std::filesystem::path& source);

/// The seven words of the `pip` form for the package at `source`.
std::vector<std::string> pip_form(const std::filesystem::path& source);

/// Runs the `uv` form (its words after the first) and verifies the install: true
/// when the tool environment holds the `jiv-py` script and shipped bytecode.
bool uv_install(const std::vector<std::string>& words, Streams io, const Pause& pause = real_pause);

/// The directory `uv tool dir` names, trimmed; nothing when it fails or says nothing.
std::optional<std::string> uv_tool_dir();

/// The `ps` lines of processes run from the package's tool environment, this
/// process and the listing itself left out; empty whenever anything fails.
std::vector<std::string> live_tool_env_processes();

/// The lines of a `ps -axo pid=,args=` listing, trimmed, that hold `needle`, less
/// the one of `own_pid` and the listing tools' own (" ps -", " awk -").
std::vector<std::string> tool_env_lines(const std::string& listing, const std::string& needle, long own_pid);

/// The form the leg would run, as the dry run shows it ("Would run: ..."); nothing
/// when neither `uv` nor `pip` is on PATH.
std::optional<std::string> front_end_dry_line(const std::filesystem::path& source);

/// Reinstalls the package with `uv` when it is on PATH, else with `pip`; a failure,
/// and no installer at all, is noted as the failed step "uv install".
bool reinstall_front_end(const std::filesystem::path& source, std::vector<std::string>& failed_steps, Streams io,
                         const Pause& pause = real_pause);

}  // namespace jiv::doctor_update
