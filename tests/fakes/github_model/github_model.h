#pragma once
// A small GitHub for the tests: repositories are bare git repositories under
// <fake dir>/github/<owner>/<repo>.git, reached through the ssh shim at the
// address git@github.com:<owner>/<repo>.git, and pull requests are records in
// one state file beside them, changed under a lock. The `gh` stand-in answers
// from it as gh and GitHub do; `fake-github` seeds it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::fakes::github {

/// <fake dir>/github.
std::filesystem::path root();
/// Whether a test seeded a model (the gh stand-in then answers from it).
bool active();

/// `fake-github` words: repo (or repo create), clone, pr open|merge|close|review|arm, issue open|close, revert, knob, logout,
/// login, token (TOKEN LOGIN: a call with that GH_TOKEN acts as LOGIN; an unknown
/// token is HTTP 401). Prints what it made (a PR number, a path) and returns the exit status.
int seed(const std::vector<std::string>& args);

/// The gh stand-in's answer to `args` run in `cwd` (its output printed): the
/// exit status, or none when the model does not answer the call. `repo view`
/// needs only the bare repositories; the other calls (`api` reads, `api -X POST` of a
/// review or an issue comment, `pr view` with or without a number, `pr list`, `pr
/// merge N --disable-auto`, `pr ready N` of a PR opened with --draft, `issue list|view|close`
/// of the seeded issues) a seeded state file.
std::optional<int> answer_gh(const std::vector<std::string>& args, const std::filesystem::path& cwd);

/// The ssh shim: `args` as git passes them (options, host, remote command).
/// Runs git's own upload-pack or receive-pack on the bare repository.
int ssh_shim(const std::vector<std::string>& args);

}  // namespace jiv::fakes::github
