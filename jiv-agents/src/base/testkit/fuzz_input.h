#pragma once
// Inputs for seeded fuzz runs of the doors that read outside text. The same
// seed gives the same inputs on every machine: only the engine's own output is
// used (the standard fixes it exactly), never a library distribution.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace jiv::testing {

/// A deterministic source of hostile inputs built around a door's own samples.
class FuzzInput {
 public:
  explicit FuzzInput(uint64_t seed) : rng_(seed) {}

  /// The next input: a sample with a few byte mutations, a sample with one
  /// member changed (still valid JSON, so it reaches past the parser), a sample
  /// with a value replaced by random JSON or a nesting bomb, random JSON, or
  /// random bytes.
  std::string next(const std::vector<std::string>& samples);

  /// A random JSON text at most `depth` levels deep (object keys drawn from
  /// the usual request fields, strings with escapes and odd code points).
  std::string json(int depth);

  /// Arrays and objects nested `depth` levels deep around a scalar.
  static std::string bomb(size_t depth, bool objects);

  /// The next shell command text: a sample with a few edits drawn from the
  /// shell's own edges (quotes of every kind, escapes, comments, continuations,
  /// here-documents and here-strings, substitutions, NUL and bytes that are not
  /// UTF-8), or a run of those pieces alone.
  std::string shell(const std::vector<std::string>& samples);

  /// A number in [0, n); n must be positive.
  uint64_t below(uint64_t n) { return rng_() % n; }

 private:
  std::string mutate(std::string s);
  std::string tweak(const std::string& sample);
  std::string scalar();
  std::mt19937_64 rng_;
};

}  // namespace jiv::testing
