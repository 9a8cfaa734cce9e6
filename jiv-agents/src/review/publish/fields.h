#pragma once
// How the publishing passes read a key of a payload or of gh's JSON: a key that
// is missing or of another JSON type counts as absent.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace jiv::publish_review::fields {

/// The string at `key` of an object; empty otherwise.
std::string text(const nlohmann::ordered_json& o, const char* key);

/// The non-negative integer at `key` of an object; none otherwise.
std::optional<std::uint64_t> count(const nlohmann::ordered_json& o, const char* key);

}  // namespace jiv::publish_review::fields
