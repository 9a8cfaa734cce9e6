#pragma once
// The process's standard streams for verbs whose default overload prints there.
// Only std_streams.cpp includes <iostream>: with this toolchain every unit that
// includes it runs one more initialiser before main.

#include <iosfwd>

namespace jiv::std_streams {

/// std::cout.
std::ostream& out();
/// std::cerr.
std::ostream& err();
/// std::cin.
std::istream& in();

}  // namespace jiv::std_streams
