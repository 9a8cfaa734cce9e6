#pragma once
// Typed messages over the frame: a record written straight behind its header
// (built once, never copied), and read from frame bytes or from a value already
// parsed, both through the same reader so that they accept the same messages.

#include <string>
#include <string_view>

#include "mux/wire/frame.h"
#include "mux/wire/json_codec.h"

namespace jiv::proto {

/// Stores a body's length big-endian in the four bytes reserved at the front of
/// `frame`; refuses a body over the cap.
Result<std::string, ProtoError> seal_frame(std::string frame);

/// The whole frame of a typed message (any type with an `append` writer).
template <class T>
Result<std::string, ProtoError> encode_msg(const T& message) {
  std::string frame;
  frame.reserve(128);
  frame.append(4, '\0');
  append(frame, message);
  return seal_frame(std::move(frame));
}

/// Reads a T; the records read alike on both paths, the messages specialise it.
template <class T>
codec::Decoded<T> decode_on(const Json& value, Path /*path*/) {
  return decode<T>(value);
}

/// A typed message from an already-parsed value.
template <class T>
Result<T, ProtoError> decode_value(const Json& value) {
  auto r = decode_on<T>(value, Path::value);
  if (!r) return Err(ProtoError::json(std::move(r.error())));
  return std::move(*r);
}

/// A typed message from a frame body.
template <class T>
Result<T, ProtoError> decode_body(std::string_view body) {
  JIV_ASSIGN_OR_RETURN(Json value, parse_body(body));
  auto r = decode_on<T>(value, Path::body);
  if (!r) return Err(ProtoError::json(std::move(r.error())));
  return std::move(*r);
}

}  // namespace jiv::proto
