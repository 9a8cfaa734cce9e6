#pragma once
// The event envelope and its emitter. Every part of the system that records
// that something happened builds an EventEmitter for its journal and calls
// emit(); the emitter stamps the time and source, caps the data size and hands
// the line to the event store.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::events {

using Json = nlohmann::ordered_json;

/// Why one emission failed.
struct EmitError {
  enum class Kind {
    Io,            ///< the envelope could not be serialised
    NotObject,     ///< the payload was not a JSON object (or null)
    StoreRefused,  ///< the store (or the first-check step) refused the write
  };
  Kind kind = Kind::Io;
  std::string detail;  ///< the underlying error text (Io, StoreRefused)

  /// "event io error: {}", "event payload was not a JSON object" or
  /// "event store refused the write: {}".
  std::string message() const;
};

/// The step a stored `agent_spawned` event takes next: given the journal, the
/// stored event's id and the envelope text; an error text fails the emission.
using BirthRecorder = Result<void, std::string> (*)(const std::filesystem::path& journal,
                                                    const std::string& event_id, const std::string& envelope);

/// Sets the process's birth recorder; null (the default) records nothing more.
void set_birth_recorder(BirthRecorder recorder);

/// Emits envelopes into one journal under one source name. A plain value: no
/// open file, no lock; any number of emitters may write to one journal at once.
class EventEmitter {
 public:
  /// Binds a journal path and a source; performs no I/O.
  EventEmitter(std::filesystem::path journal, std::string source)
      : journal_(std::move(journal)), source_(std::move(source)) {}

  /// Emits `payload` (an object, or null for {}) as the data of an event of `type`.
  Result<void, EmitError> emit(std::string_view type, const Json& payload) const;

  /// Emits the given fields, in their order, as the data object.
  Result<void, EmitError> emit_fields(std::string_view type, Json fields) const;

  /// As emit(), for a caller that ignores the outcome: the envelope is stamped
  /// now and held by this thread's open event_store::AppendBatch if there is
  /// one, to be stored with the batch.
  void emit_unchecked(std::string_view type, const Json& payload) const;

  const std::filesystem::path& journal() const { return journal_; }
  const std::string& source() const { return source_; }

 private:
  struct Line {
    std::string type, text;
  };
  Result<Line, EmitError> sized(std::string_view type, const Json& data) const;
  Result<Line, EmitError> envelope(std::string_view type, std::string_view data_text) const;
  Result<void, EmitError> write_line(const Line& line) const;

  std::filesystem::path journal_;
  std::string source_;
};

}  // namespace jiv::events
