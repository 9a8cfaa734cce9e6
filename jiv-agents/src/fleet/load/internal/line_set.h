#pragma once
// The set of journal lines a pass has met, kept as views into texts that
// outlive it: one flat table, no allocation per line.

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
  std::size_t size() const { return used_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;  ///< 0: free
    const char* data = nullptr;
    std::size_t size = 0;
  };
  void rehash(std::size_t slots);
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace jiv::fleet_load::internal
