/*
 * Hands out references to the standard library's own global stream objects.
 */
#include "base/std_streams/std_streams.h"

#include <iostream>

namespace jiv::std_streams {

std::ostream& out() { return std::cout; }
std::ostream& err() { return std::cerr; }
std::istream& in() { return std::cin; }

}  // namespace jiv::std_streams
