#include "mux/wire/quick_control.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace jiv::proto::quick {
namespace {

// A cursor that moves only over the compact form; each step answers false at
// the first byte out of it, leaving the body to the general reader.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool done() const { return p_ == end_; }

  bool lit(std::string_view t) {
    if (static_cast<std::size_t>(end_ - p_) < t.size() || std::memcmp(p_, t.data(), t.size()) != 0) return false;
    p_ += t.size();
    return true;
  }

  // A lone 0, or digits with no leading zero, at most `max`. A sign, fraction or
  // exponent is left for the caller's next literal to refuse.
  bool number(uint64_t max, uint64_t& out) {
    if (p_ == end_ || static_cast<unsigned>(*p_ - '0') > 9) return false;
    uint64_t v = static_cast<uint64_t>(*p_++ - '0');
    if (v != 0)
      while (p_ != end_ && static_cast<unsigned>(*p_ - '0') <= 9) {
        const auto d = static_cast<uint64_t>(*p_ - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
        ++p_;
      }
    out = v;
    return true;
  }

  // A string of printable ASCII with nothing escaped: what a build name or an
  // identity is. Anything else is the general reader's to judge.
  bool plain_string(std::string& out) {
    if (!lit("\"")) return false;
    const char* from = p_;
    while (p_ != end_ && *p_ != '"') {
      const auto b = static_cast<unsigned char>(*p_);
      if (b < 0x20 || b > 0x7E || b == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out.assign(from, p_);
    ++p_;
    return true;
  }

  bool boolean(bool& out) {
    if (lit("true")) return out = true, true;
    if (lit("false")) return out = false, true;
    return false;
  }

  // An array of byte numbers: one to three digits each, no leading zero, at most 255.
  bool byte_list(Bytes& out) {
    if (!lit("[")) return false;
    if (lit("]")) return true;
    for (;;) {
      uint64_t v = 0;
      if (!number(255, v)) return false;
      out.push_back(static_cast<uint8_t>(v));
      if (lit("]")) return true;
      if (!lit(",")) return false;
    }
  }

 private:
  const char* p_;
  const char* end_;
};

// The body of a `PaneSend`, fields in the order they are written; the three
// after the bytes may each be left out, as a hand-written request does.
bool pane_send(Cursor& c, std::vector<Value>& fields) {
  uint64_t pane = 0;
  Bytes bytes;
  if (!(c.lit("{\"pane\":") && c.number(std::numeric_limits<uint64_t>::max(), pane) && c.lit(",\"bytes\":") &&
        c.byte_list(bytes)))
    return false;
  bool guarded = false, hold_pass = false;
  Value identity;
  if (c.lit(",\"guarded\":") && !c.boolean(guarded)) return false;
  if (c.lit(",\"expected_identity\":") && !c.lit("null")) {
    std::string id;
    if (!c.plain_string(id)) return false;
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
bool verb(Cursor& c, Tagged& out) {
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
  Cursor c(body);
  uint64_t proto = 0;
  std::string build;
  Tagged v;
  if (!(c.lit("{\"Control\":{\"proto\":") && c.number(std::numeric_limits<uint32_t>::max(), proto) &&
        c.lit(",\"build\":") && c.plain_string(build) && c.lit(",\"verb\":") && verb(c, v) && c.lit("}}") &&
        c.done()))
    return std::nullopt;
  ClientMsg m{ClientVariant::Control, {}};
  m.fields.reserve(3);
  m.fields.emplace_back(proto);
  m.fields.emplace_back(std::move(build));
  m.fields.emplace_back(std::move(v));
  return m;
}

}  // namespace jiv::proto::quick
