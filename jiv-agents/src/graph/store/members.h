#pragma once
// Members of a JSON object found by walking its member list once. A row has
// some seventy members and most keys share a length with several others, so
// each member is first told apart by its length and its first and last bytes;
// only a member that passes is compared whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace jiv::graph_store {

namespace members_detail {

// A bit of a 64-bit filter for a key: its length and its first and last bytes.
inline std::uint64_t filter_bit(std::string_view k) {
  if (k.empty()) return 1;
  auto mix = static_cast<unsigned>(k.size()) * 7u + static_cast<unsigned char>(k.front()) * 3u +
             static_cast<unsigned char>(k.back());
  return std::uint64_t{1} << (mix & 63u);
}

// Equality of two keys of which the first bytes are likely to differ.
inline bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a.front() == b.front() && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

}  // namespace members_detail

namespace members_detail {

template <class Object, std::size_t N>
auto find_members(Object& object, const std::string_view* keys) {
  using Value = std::remove_reference_t<decltype((object.begin()->second))>;
  std::array<Value*, N> found{};
  // For a few keys, comparing lengths costs less than the filter.
  constexpr bool filtered = N > 3;
  std::uint64_t wanted = 0;
  if constexpr (filtered)
    for (std::size_t i = 0; i < N; ++i) wanted |= filter_bit(keys[i]);
  // The walk ends once every key is found; a key met again before that keeps
  // its first member, as a lookup by key would find it.
  std::size_t missing = N;
  for (auto& m : object) {
    std::string_view k = m.first;
    if constexpr (filtered)
      if (!(wanted & filter_bit(k))) continue;
    for (std::size_t i = 0; i < N; ++i) {
      if (same_key(k, keys[i])) {
        if (!found[i]) {
          found[i] = &m.second;
          --missing;
        }
        break;
      }
    }
    if (missing == 0) break;
  }
  return found;
}

}  // namespace members_detail

/// Pointers to the first members of `object` (an object's member list) named
/// by `keys`, in the order of `keys`, null for a missing one. One pass over the object.
template <class Object, std::size_t N>
auto find_members(Object& object, const std::string_view (&keys)[N]) {
  return members_detail::find_members<Object, N>(object, keys);
}
template <class Object, std::size_t N>
auto find_members(Object& object, const std::array<std::string_view, N>& keys) {
  return members_detail::find_members<Object, N>(object, keys.data());
}

/// The member of `object` (an object's member list) named `key`, or null.
template <class Object>
auto find_member(Object& object, std::string_view key) {
  using Value = std::remove_reference_t<decltype((object.begin()->second))>;
  for (auto& m : object)
    if (members_detail::same_key(m.first, key)) return static_cast<Value*>(&m.second);
  return static_cast<Value*>(nullptr);
}

/// The member named `key` in each of many objects that mostly share one member
/// order (rows in canonical form): it is looked for first where it stood in
/// the last object it was found in, and the members are walked only when it is
/// not there. An object holds each key once, so the member found is the one
/// `find_member` finds.
class MemberAt {
 public:
  explicit MemberAt(std::string_view key) : key_(key) {}
  template <class Object>
  auto find(Object& object) {
    using Value = std::remove_reference_t<decltype((object.begin()->second))>;
    const std::size_t n = object.size();
    if (at_ < n) {
      auto& m = object.begin()[static_cast<std::ptrdiff_t>(at_)];
      if (members_detail::same_key(m.first, key_)) return static_cast<Value*>(&m.second);
    }
    std::size_t i = 0;
    for (auto& m : object) {
      if (members_detail::same_key(m.first, key_)) {
        at_ = i;
        return static_cast<Value*>(&m.second);
      }
      ++i;
    }
    return static_cast<Value*>(nullptr);
  }

 private:
  std::string_view key_;
  std::size_t at_ = 0;
};

/// Drops the members of `members` (an object's member list) whose key `drop`
/// holds for, in place: the others keep their order and move down over them as
/// the ordered map's own erase moves them (a member's key is const, so each is
/// rebuilt where it lands, its key copied), and the list keeps its room. Done
/// only when every key that would move is short enough to be held inside its
/// string, whose copy allocates nothing and cannot throw; false, with nothing
/// changed, when one is not.
template <class Members, class Drop>
bool drop_members_in_place(Members& members, const Drop& drop) {
  static const std::size_t held_inside = std::string().capacity();
  std::size_t first = members.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (drop(members[i].first)) {
      if (first == members.size()) first = i;
    } else if (first != members.size() && members[i].first.size() > held_inside) {
      return false;
    }
  }
  if (first == members.size()) return true;
  std::size_t to = first;
  for (std::size_t i = first + 1; i < members.size(); ++i) {
    if (drop(members[i].first)) continue;
    std::destroy_at(&members[to]);
    std::construct_at(&members[to], std::move(members[i]));
    ++to;
  }
  while (members.size() > to) members.pop_back();
  return true;
}

}  // namespace jiv::graph_store
