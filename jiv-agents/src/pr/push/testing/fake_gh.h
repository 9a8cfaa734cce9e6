#pragma once
// Test-only: a `gh` stand-in for the REST reads of PR authoring. Each endpoint
// answers with the text a test gave it (the pages array for a paginated read),
// or fails with a given standard error; every run's arguments are logged.

#include <filesystem>
#include <string>
#include <vector>

namespace jiv::pr_push::testing {

class FakeGh {
 public:
  /// The stand-in under `dir`: `dir`/gh, answers in `dir`/answers, the log in `dir`/gh.log.
  explicit FakeGh(const std::filesystem::path& dir);
  const std::string& program() const { return program_; }

  /// `endpoint` (as passed, placeholders included) answers `body` on standard output.
  void answer(const std::string& endpoint, const std::string& body) const;
  /// `endpoint` fails with `err` on standard error (exit 1).
  void fail(const std::string& endpoint, const std::string& err) const;
  /// The argument lines of every run so far.
  std::vector<std::string> calls() const;
  /// The endpoints asked so far, in order.
  std::vector<std::string> endpoints() const;

 private:
  std::filesystem::path dir_;
  std::string program_;
};

/// A 40-hex commit sha made of `c`.
std::string sha_of(char c);

}  // namespace jiv::pr_push::testing
