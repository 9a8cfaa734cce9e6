#include "base/json_text/shared_line.h"

#include "base/text/text.h"

namespace jiv::json_text {

void SharedLine::reset(std::string_view line) {
  line_ = line;
  known_count_ = 0;
  read_ = false;
}

bool SharedLine::contains(std::string_view needle) {
  for (std::size_t i = 0; i < known_count_; ++i) {
    const Known& k = known_[i];
    if (k.needle == needle) return k.found;
    if (k.found && k.needle.find(needle) != std::string_view::npos) return true;
    if (!k.found && needle.find(k.needle) != std::string_view::npos) return false;
  }
  const bool found = text::contains(line_, needle);
  if (known_count_ < known_.size()) known_[known_count_++] = Known{needle, found};
  return found;
}

const PlainDoc* SharedLine::plain(std::string_view body) {
  if (!read_ || body.data() != read_body_.data() || body.size() != read_body_.size()) {
    read_ok_ = doc_.read(body);
    read_body_ = body;
    read_ = true;
  }
  return read_ok_ ? &doc_ : nullptr;
}

}  // namespace jiv::json_text
