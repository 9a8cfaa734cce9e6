#pragma once
// The keys of one wide object, found by hash. A reader that looks for a repeated
// key by walking the members read so far spends time quadratic in the members,
// which a single object of a hundred thousand keys turns into half a minute; the
// index keeps every look constant. It holds member positions, not keys: the
// members' own strings move when their list grows, and the index reads each key
// through `KeyAt` (position -> key) when it hashes or compares.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace jiv::json_text::internal {

template <class KeyAt>
class KeyIndex {
 public:
  explicit KeyIndex(KeyAt at) : set_(0, Hash{at}, Same{at}) {}

  /// Takes member `i` in, or gives the position of the earlier member with its
  /// key (member `i` is then not taken).
  std::optional<std::size_t> add(std::size_t i) {
    auto [at, fresh] = set_.insert(i);
    if (fresh) return std::nullopt;
    return *at;
  }

  bool empty() const { return set_.empty(); }

 private:
  struct Hash {
    KeyAt at;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>{}(at(i)); }
  };
  struct Same {
    KeyAt at;
    bool operator()(std::size_t a, std::size_t b) const { return at(a) == at(b); }
  };
  std::unordered_set<std::size_t, Hash, Same> set_;
};

}  // namespace jiv::json_text::internal
