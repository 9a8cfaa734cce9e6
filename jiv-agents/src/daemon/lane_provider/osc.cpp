/*
 * Picks window titles and progress reports out of a raw byte stream, one byte at a time. The state
 * and the partial body live in the object, so a sequence may be split between calls at any byte. A
 * terminator hands the body to the finishing step, which records it or drops it; a dropped one
 * leaves the earlier title and progress in place.
 */
#include "daemon/lane_provider/osc.h"

#include "base/text/text.h"

namespace jiv::osc {

namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;

}  // namespace

void OscCapture::start() {
  buffer_.clear();
  overflow_ = false;
  state_ = State::Body;
}

void OscCapture::feed(std::string_view bytes) {
  for (char c : bytes) {
    switch (state_) {
      case State::Ground:
        if (c == kEsc) state_ = State::Escape;
        break;
      case State::Escape:
        if (c == ']')
          start();
        else if (c != kEsc)
          state_ = State::Ground;
        break;
      case State::Body:
        if (c == kBel) {
          finish();
          state_ = State::Ground;
        } else if (c == kEsc) {
          state_ = State::BodyEscape;
        } else if (buffer_.size() < kOscBufferCap) {
          buffer_.push_back(c);
        } else {
          // Keeps consuming to the terminator, so the excess isn't read as ordinary output.
          overflow_ = true;
        }
        break;
      case State::BodyEscape:
        if (c == '\\') {
          finish();
          state_ = State::Ground;
        } else if (c == ']') {
          start();
        } else {
          // ESC before any other byte abandons the body; a second ESC may still open a new
          // sequence.
          buffer_.clear();
          state_ = c == kEsc ? State::Escape : State::Ground;
        }
        break;
    }
  }
}

void OscCapture::finish() {
  std::string body;
  // Empties the buffer on every path, early returns included.
  body.swap(buffer_);
  bool overflowed = overflow_;
  overflow_ = false;
  if (overflowed) return;
  // A one-character command: the first ";" is the second byte.
  if (body.size() < 2 || body[1] != ';' || !text::valid_utf8(body)) return;
  std::string rest = body.substr(2);
  if (body[0] == '0' || body[0] == '2') {
    title_ = std::move(rest);
  } else if (body[0] == '9') {
    // Accepts `4` and `4;1;50`, but not `42`.
    if (rest == "4" || rest.rfind("4;", 0) == 0) progress_ = std::move(rest);
  }
}

}  // namespace jiv::osc
