#include "mux/wire/quick_control.h"

#include "mux/wire/internal/scan.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace jiv::proto::quick {
namespace {

// A string of printable ASCII with nothing escaped: what a build name or an
// identity is. Anything else is the general reader's to judge.
bool plain_string(Scan& c, std::string& out) {
  if (!c.lit("\"")) return false;
  const char* from = c.where();
  const std::size_t left = c.left();
  std::size_t n = 0;
  while (n < left && from[n] != '"') {
    const auto b = static_cast<unsigned char>(from[n]);
    if (b < 0x20 || b > 0x7E || b == '\\') return false;
    ++n;
  }
  if (n == left) return false;
  out.assign(from, n);
  c.skip(n + 1);
  return true;
}

// An array of byte numbers: one to three digits each, no leading zero, at most 255.
bool byte_list(Scan& c, Bytes& out) {
  if (!c.lit("[")) return false;
  if (c.lit("]")) return true;
  for (;;) {
    uint8_t v = 0;
    if (!c.uint(v)) return false;
    out.push_back(v);
    if (c.lit("]")) return true;
    if (!c.lit(",")) return false;
  }
}

// The body of a `PaneSend`, fields in the order they are written; the three
// after the bytes may each be left out, as a hand-written request does.
bool pane_send(Scan& c, std::vector<Value>& fields) {
  uint64_t pane = 0;
  Bytes bytes;
  if (!(c.lit("{\"pane\":") && c.uint(pane) && c.lit(",\"bytes\":") && byte_list(c, bytes)))
    return false;
  bool guarded = false, hold_pass = false;
  Value identity;
  if (c.lit(",\"guarded\":") && !c.boolean(guarded)) return false;
  if (c.lit(",\"expected_identity\":") && !c.lit("null")) {
    std::string id;
    if (!plain_string(c, id)) return false;
    identity = Value(std::move(id));
  }
  if (c.lit(",\"hold_pass\":") && !c.boolean(hold_pass)) return false;
  if (!c.lit("}")) return false;
  fields.reserve(5);
  fields.emplace_back(pane);
  fields.emplace_back(std::move(bytes));
  fields.emplace_back(guarded);
  fields.emplace_back(std::move(identity));
  fields.emplace_back(hold_pass);
  return true;
}

// The verb: a `PaneSend` object, or the name of a verb that carries nothing.
bool verb(Scan& c, Tagged& out) {
  if (c.lit("{\"PaneSend\":")) {
    out.variant = static_cast<uint16_t>(ControlVariant::PaneSend);
    return pane_send(c, out.fields) && c.lit("}");
  }
  if (!c.lit("\"")) return false;
  // No one of these names starts another, so the first that matches is the only one that can.
  for (const ControlVariant unit : {ControlVariant::PaneLs, ControlVariant::ServerStats, ControlVariant::AgentRowsGet,
                                    ControlVariant::SquadReload})
    if (c.lit(variant_name(unit))) {
      out.variant = static_cast<uint16_t>(unit);
      return c.lit("\"");
    }
  return false;
}

}  // namespace

std::optional<ClientMsg> control(std::string_view body) {
  Scan c(body);
  uint32_t proto = 0;
  std::string build;
  Tagged v;
  if (!(c.lit("{\"Control\":{\"proto\":") && c.uint(proto) && c.lit(",\"build\":") &&
        plain_string(c, build) && c.lit(",\"verb\":") && verb(c, v) && c.lit("}}") &&
        c.done()))
    return std::nullopt;
  ClientMsg m{ClientVariant::Control, {}};
  m.fields.reserve(3);
  m.fields.emplace_back(uint64_t{proto});
  m.fields.emplace_back(std::move(build));
  m.fields.emplace_back(std::move(v));
  return m;
}

}  // namespace jiv::proto::quick
