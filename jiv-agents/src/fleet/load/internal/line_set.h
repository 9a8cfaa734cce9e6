#pragma once
// The set of journal lines a pass has met, kept as views into texts that
// outlive it: one flat table of small slots, no allocation per line.

#include <cstdint>
#include <string_view>
#include <vector>

namespace jiv::fleet_load::internal {

class LineSet {
 public:
  /// Room for `lines` in all without regrowing.
  void reserve(std::size_t lines);
  /// Whether `line` is new to the set; it is kept when it is.
  bool insert(std::string_view line);
  std::size_t size() const { return lines_.size(); }

 private:
  // A slot holds part of its line's hash and the line's place in `lines_`:
  // the table stays small enough to sit in cache.
  struct Slot {
    std::uint32_t tag = 0;   ///< never 0 for a held line
    std::uint32_t line = 0;  ///< index into `lines_`
  };
  void rehash(std::size_t slots);
  std::vector<Slot> slots_;
  std::vector<std::string_view> lines_;
  std::vector<std::uint64_t> hashes_;  ///< each line's hash, for regrowing
};

}  // namespace jiv::fleet_load::internal
