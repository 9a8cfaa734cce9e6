#include "mail/inject/send_receipt.h"

#include "base/text/text.h"

namespace jiv::mail_inject {

std::string mail_send_receipt(std::string_view out) {
  while (!out.empty()) {
    const auto nl = out.rfind('\n');
    const std::string_view line = text::trim(nl == std::string_view::npos ? out : out.substr(nl + 1));
    if (!line.empty()) return std::string(line);
    out = out.substr(0, nl == std::string_view::npos ? 0 : nl);
  }
  return {};
}

bool mail_send_accepted(int exit_code, std::string_view out) {
  return exit_code == 0 && mail_send_receipt(out).find("delivered (hosted)") != std::string::npos;
}

}  // namespace jiv::mail_inject
