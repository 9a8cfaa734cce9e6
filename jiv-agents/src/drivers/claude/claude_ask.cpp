#include "drivers/claude/claude_ask.h"

#include "base/text/text.h"

namespace jiv::claude_ask {

std::string py_repr(std::string_view text) { return text::python_repr(text); }

}  // namespace jiv::claude_ask
