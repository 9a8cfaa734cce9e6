#pragma once
// The float text of `Floats::shortest`, for writers of their own.

#include <string>

namespace jiv::json_text {

/// Appends the shortest digits of a finite double that read back: plain for
/// decimal exponents -5 to 15 with at least one digit after the point (2.0,
/// 0.00001, -0.0), else one digit, the rest after a point and an unpadded
/// exponent (1e-6, 1e+16).
void append_shortest_float(std::string& out, double d);

}  // namespace jiv::json_text
