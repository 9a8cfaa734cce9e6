#pragma once
// The flight gate: a single flight taken by hand. `claim flight-acquire KEY` takes
// an exclusive claim and answers one JSON line saying whether the caller got it
// (and, when not, who holds it, since when, until when, and how many requests were
// turned away meanwhile); `claim flight-release KEY` gives it back. A flight whose
// holder process has died is taken over.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nlohmann/json_fwd.hpp"

namespace jiv::flight_gate {

/// `flight-acquire` with the words after it; the exit code. Receipts go to `out`, errors to `err`.
int run_flight_acquire(std::span<const std::string> words, std::ostream& out, std::ostream& err);
int run_flight_acquire(std::span<const std::string> words);

/// `flight-release` with the words after it; the exit code.
int run_flight_release(std::span<const std::string> words, std::ostream& out, std::ostream& err);
int run_flight_release(std::span<const std::string> words);

/// Counts this refused request against the key's flight and prints the held receipt.
void held_receipt(std::string_view key, const std::optional<std::filesystem::path>& root, std::ostream& out);

/// The key's held-requests file, or none when its claim path cannot be determined.
std::optional<std::filesystem::path> requests_path(std::string_view key,
                                                   const std::optional<std::filesystem::path>& root);

/// Removes the key's held-requests file; failures (a missing file included) are ignored.
void reset_held_requests(std::string_view key, const std::optional<std::filesystem::path>& root);

/// Prints `value` as compact JSON and a newline.
void print_receipt(const nlohmann::ordered_json& value, std::ostream& out);

}  // namespace jiv::flight_gate
