#pragma once
// Random bytes for ids, names and secrets: the kernel's source read through to
// the last byte, since a short read would leave part of an id predictable.

#include <cstddef>

namespace jiv::entropy {

/// Fills `n` bytes at `buf`; 0 when every byte came from the kernel, else the
/// errno that stopped the read (interrupted reads are resumed).
int fill(void* buf, std::size_t n);

}  // namespace jiv::entropy
