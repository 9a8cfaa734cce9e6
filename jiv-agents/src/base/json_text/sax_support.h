#pragma once
// What the strict SAX readers share. The JSON library's SAX interface gives no
// positions, so readers that name the line and column where reading stopped
// parse through an iterator that records how far it has been read.

#include <cstddef>
#include <iterator>
#include <string>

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

/// A parse error's text without the library's "[json.exception.parse_error.N]
/// parse error at line L, column C: " lead; the reader adds its own place.
inline std::string library_error_text(std::string what) {
  auto colon = what.find(": ");
  if (what.rfind("[json.exception", 0) == 0 && colon != std::string::npos) what = what.substr(colon + 2);
  return what;
}

}  // namespace jiv::json_text
