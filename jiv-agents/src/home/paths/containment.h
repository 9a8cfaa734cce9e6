#pragma once
// Whether a path lies inside a root. A request, a configuration value or a stored
// row can name a path that starts inside a root and then climbs out of it with
// ".." or through a link; comparing the raw components would let it pass. Every
// "inside this root" check of the system goes through here.

#include <filesystem>
#include <optional>

namespace jiv::paths {

/// `p` as the file system would resolve it: made absolute against the working
/// directory, every link in its existing part followed, and every "." and ".."
/// taken away (a ".." below a missing directory undoes that name, as it will once
/// the directory is created). Nothing when a link cannot be read or links loop.
std::optional<std::filesystem::path> normalised(const std::filesystem::path& p);

/// True when `p` is `root` or lies below it, both normalised; false when either
/// cannot be normalised.
bool lies_within(const std::filesystem::path& p, const std::filesystem::path& root);

/// True when `a` and `b`, both normalised, are the same place; false when either
/// cannot be normalised. For guards that must know every spelling of a path.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace jiv::paths
