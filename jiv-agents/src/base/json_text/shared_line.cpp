/*
 * Keeps substring answers and the last row read for the current line, so that readers asking the
 * same thing share the work.
 */
#include "base/json_text/shared_line.h"

#include "base/text/text.h"

namespace jiv::json_text {

void SharedLine::reset(std::string_view line) {
  line_ = line;
  known_count_ = 0;
  read_ = false;
}

bool SharedLine::contains(std::string_view needle) {
  // The readers ask with their literals: the same one is found by its place first.
  for (std::size_t i = 0; i < known_count_; ++i)
    if (known_[i].needle.data() == needle.data() && known_[i].needle.size() == needle.size()) return known_[i].found;
  for (std::size_t i = 0; i < known_count_; ++i)
    if (known_[i].needle == needle) return known_[i].found;
  const bool found = text::contains(line_, needle);
  // With all 16 slots taken, a new needle is searched for each time. The slot keeps a view, so the
  // needle's text must stay alive until reset.
  if (known_count_ < known_.size()) known_[known_count_++] = Known{needle, found};
  return found;
}

const PlainDoc* SharedLine::plain(std::string_view body) {
  // Bodies are told apart by address and length, not content; reset clears read_, so a new line in
  // a reused buffer is read afresh.
  if (!read_ || body.data() != read_body_.data() || body.size() != read_body_.size()) {
    read_ok_ = doc_.read(body, known_utf8_);
    read_body_ = body;
    read_ = true;
  }
  return read_ok_ ? &doc_ : nullptr;
}

}  // namespace jiv::json_text
