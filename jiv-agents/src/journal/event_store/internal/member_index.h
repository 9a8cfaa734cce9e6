#pragma once
// Where the members of one object of an embedded JSON document lie in its text,
// worked out when the program is built (cmake/embed_members.cmake writes it).

#include <cstddef>

namespace jiv::embedded {

/// One member: its name and the byte range of its value in the document.
struct MemberSpan {
  const char* name;
  std::size_t offset, size;
};

/// The object's members sorted by name (bytes), and the object's own range:
/// `begin` at its "{", `end` just past its "}".
struct MemberIndex {
  std::size_t begin, end;
  const MemberSpan* spans;
  std::size_t count;
};

}  // namespace jiv::embedded
