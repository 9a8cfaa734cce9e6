#pragma once
// An input iterator over a text that records how far it has been read. The JSON
// library's SAX interface gives no positions, so readers that name the line and
// column where reading stopped parse through this.

#include <cstddef>
#include <iterator>

namespace jiv::json_text {

struct PosIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  const char* base = nullptr;
  size_t* pos = nullptr;
  reference operator*() const { return *p; }
  PosIter& operator++() {
    ++p;
    *pos = static_cast<size_t>(p - base);
    return *this;
  }
  PosIter operator++(int) {
    PosIter t = *this;
    ++*this;
    return t;
  }
  bool operator==(const PosIter& o) const { return p == o.p; }
  bool operator!=(const PosIter& o) const { return p != o.p; }
};

}  // namespace jiv::json_text
