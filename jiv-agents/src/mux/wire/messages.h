#pragma once
// The four enumerations of the mux wire: what a client sends (ClientMsg), what a
// server sends (ServerMsg), the one-shot control verbs a client's `Control`
// carries (ControlVerb), and the interactive commands of an attached client
// (Command). One table describes every variant, its fields, their types and
// whether they may be missing; the writer and both readers walk that table, so a
// message is a variant tag and its field values in declaration order.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <string_view>
#include <variant>
#include <vector>

#include "mux/wire/decoded.h"
#include "mux/wire/frame.h"
#include "mux/records/records.h"
#include "mux/wire/records.h"

namespace jiv::proto {

enum class ClientVariant : uint16_t {
  Attach, Input, Resize, Detach, Command, Query, KillServer, Control, Mouse, LinkHover, BlockJump, BlockSelect,
  BlockRerun, DispatchNext, PaneAnswer, SearchOpen, SearchStep, SearchClear, AgentLaunch, PaneInput
};
enum class ServerVariant : uint16_t {
  Frame, Layout, ModeSync, Notice, Bye, Info, PaneList, ServerStats, PaneText, PaneSpawned, Ok, WorkspaceRestored,
  SquadReloaded, SessionRetired, WaitDone, Err, Copy, OpenLink, LinkHover, SearchResult, PeekBody, AgentLaunch,
  TabList, LayoutTree, AgentRowsReceipt, PaneLocation, TabSpawned, PaneFocused, LayoutApplied, LayoutGrafted,
  TabLocation, TabClosed, PaneInputResult
};
enum class ControlVariant : uint16_t {
  PaneLs, ServerStats, PaneRead, PaneRun, PaneSend, PaneWait, PaneKill, PaneClaim, PaneRelease, PaneSplit, TabLs,
  TabCreate, TabRename, TabReorder, TabClose, LayoutGet, AgentRowsGet, PaneWhere, PaneBreak, PaneFocus, ThreadPane,
  ThreadReseat, TabJoin, LayoutApply, LayoutGraft, TabWhere, WorkspaceRestore, SquadReload, RetireSession
};
enum class CommandVariant : uint16_t {
  SplitDir, ClosePane, ClosePortal, FocusDir, ResizeDir, ResizeSeam, MovePane, BreakPane, DetachPane, JoinTab,
  NewTab, SelectTab, NextTab, PrevTab, CloseTab, SelectSquad, CopySelection, FocusPane, ToggleDiffPane, RedrawPane,
  AttachAgent, DispatchNode, DispatchPlan, ResumeAgent, NewSquad, RenameTab, RenameSquad, RemoveSquad, MoveSquad,
  MoveTab, ReorderTab, RecruitAgents, DismissMember, StopAgent, RemoveAgent, RenameAgent, PeekAgent, ReapAgents,
  SweepDead, StopExternal, RemoveExternal, MailAgent, RespawnAgent, BacklogVerb
};

struct Value;

/// A list, or a pair (two items).
struct List {
  std::vector<Value> items;
};

/// A variant of a nested enumeration (a workspace selector, a control verb, a
/// command), or a record (its one variant): the tag and the fields in order.
struct Tagged {
  uint16_t variant = 0;
  std::vector<Value> fields;
};

/// A record this wire carries without reading it: its compact JSON, written back unchanged.
struct RawJson {
  std::string text;
};

using Bytes = std::vector<uint8_t>;

/// The typed records a field may hold, in the order the message table names them.
using RecordData = std::variant<AgentRow, SquadMeta, PaneInfo, BlockMeta, ResolvedPlacement, AgentLaunchRequest,
                                LayoutSpec, AnchoredLayoutSpec, PanePlacement, PaneTarget, TabSel, LayoutScope>;

template <class T, class V>
struct IsRecordOf;
template <class T, class... A>
struct IsRecordOf<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

/// One typed record, shared by the copies of a message and never changed in
/// place, so that a field value stays small however large the record.
struct Record {
  std::shared_ptr<const RecordData> data;

  template <class T>
    requires IsRecordOf<std::decay_t<T>, RecordData>::value
  Record(T v) : data(std::make_shared<const RecordData>(std::move(v))) {}  // NOLINT: a field value from its record

  /// The record, when it is a T.
  template <class T>
  const T* get() const {
    return data ? std::get_if<T>(data.get()) : nullptr;
  }
};
inline bool operator==(const Record& a, const Record& b) { return a.data && b.data && *a.data == *b.data; }

/// One field's value. Unsigned integers of every width are held as uint64_t and
/// signed ones as int64_t; none is the monostate; a byte sequence or fixed
/// 32-byte array is Bytes.
struct Value {
  using Data = std::variant<std::monostate, bool, uint64_t, int64_t, std::string, Bytes, List, Tagged, RawJson,
                            Frame, MouseEvent, PaneInputRequest, PaneInputResult, WaitOutcome, BlockSel, Rect, Dir,
                            BlockDir, Record>;
  Data data;

  Value() = default;
  template <class T>
  Value(T v) : data(std::move(v)) {}  // NOLINT: a field value is built from what it holds
  bool none() const { return data.index() == 0; }
  /// The typed record this value holds, when it is a T.
  template <class T>
  const T* record() const {
    const auto* r = std::get_if<Record>(&data);
    return r != nullptr ? r->get<T>() : nullptr;
  }
};

bool operator==(const Value& a, const Value& b);
inline bool operator==(const List& a, const List& b) { return a.items == b.items; }
inline bool operator==(const Tagged& a, const Tagged& b) { return a.variant == b.variant && a.fields == b.fields; }
inline bool operator==(const RawJson& a, const RawJson& b) { return a.text == b.text; }

/// One message of an enumeration: its variant and the field values in
/// declaration order (a newtype variant's payload is its one field; a unit has none).
template <class V>
struct Message {
  V variant{};
  std::vector<Value> fields;

  /// The value of the field `key`, or null when the variant has no such field.
  const Value* get(std::string_view key) const;
  bool operator==(const Message&) const = default;
};

using ClientMsg = Message<ClientVariant>;
using ServerMsg = Message<ServerVariant>;
using ControlVerb = Message<ControlVariant>;
using Command = Message<CommandVariant>;

/// A nested message as a field value (the verb of a Control, the command of a Command).
template <class V>
Value nested(Message<V> m) {
  return Tagged{static_cast<uint16_t>(m.variant), std::move(m.fields)};
}

/// The variant's name on the wire.
template <class V>
std::string_view variant_name(V variant);

/// Appends the compact JSON of `message`; refuses a field whose value does not
/// have its field's type, leaving `out` as it was.
template <class V>
Result<void, ProtoError> append_message(std::string& out, const Message<V>& message);

/// The whole frame of a message; nothing is produced for a malformed or oversized one.
Result<std::string, ProtoError> encode_msg(const ClientMsg& message);
Result<std::string, ProtoError> encode_msg(const ServerMsg& message);

/// Encodes a message and writes its frame; on an encoding failure nothing is written.
Result<void, ProtoError> write_msg_sync(int fd, const ClientMsg& message);
Result<void, ProtoError> write_msg_sync(int fd, const ServerMsg& message);

/// A message from a frame body, or from a value the receiver already parsed (a
/// connection's first message). Both take the same object forms; only frame bytes
/// may carry a command's record as an array of its fields.
template <class M>
Result<M, ProtoError> decode_message(std::string_view body);
template <class M>
Result<M, ProtoError> decode_message(const Json& value);

/// Reads one frame from a blocking stream and decodes its body.
template <class M>
Result<M, ProtoError> read_message_sync(int fd, const ReadOptions& options = {});

namespace quick {
class FrameMemo;
}

/// Reads one connection's server messages in order, as read_message_sync does;
/// a pane's frame is read against that pane's last one, so a frame that repeats
/// most of it costs about what changed.
class ServerReader {
 public:
  ServerReader();
  ~ServerReader();
  ServerReader(ServerReader&&) noexcept;
  ServerReader& operator=(ServerReader&&) noexcept;

  Result<ServerMsg, ProtoError> decode(std::string body);
  Result<ServerMsg, ProtoError> read_sync(int fd, const ReadOptions& options = {});

 private:
  std::unique_ptr<quick::FrameMemo> memo_;
};

// The same readers under the typed names of typed.h (decode_body, decode_value).
template <>
codec::Decoded<ClientMsg> decode_on<ClientMsg>(const codec::Json& v, Path path);
template <>
codec::Decoded<ServerMsg> decode_on<ServerMsg>(const codec::Json& v, Path path);
template <>
codec::Decoded<ControlVerb> decode_on<ControlVerb>(const codec::Json& v, Path path);
template <>
codec::Decoded<Command> decode_on<Command>(const codec::Json& v, Path path);

}  // namespace jiv::proto
