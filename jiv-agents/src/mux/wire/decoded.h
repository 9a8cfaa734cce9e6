#pragma once
// What the mux wire's public headers need to name a parsed value and a reading's
// outcome, without the JSON library itself: the callers that only send and read
// messages never compile it.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::proto {

using Json = nlohmann::ordered_json;

namespace codec {

using Json = proto::Json;

/// Why a value does not decode; the frame layer words it as a malformed message.
using DecodeError = std::string;

template <class T>
using Decoded = Result<T, DecodeError>;

}  // namespace codec

/// Which reader a message comes through: a value the receiver already parsed, or a frame's bytes.
enum class Path { value, body };

/// Reads a T from a parsed value on `path` (typed.h reads the records alike on both).
template <class T>
codec::Decoded<T> decode_on(const Json& value, Path path);

}  // namespace jiv::proto
