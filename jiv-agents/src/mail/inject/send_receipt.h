#pragma once
// The receipt of a `jiv agents mail send`: its last line that is not blank
// says how the mail went ("delivered (hosted)", "queued (durable)" …); the
// lines before it are notices.

#include <string>
#include <string_view>

namespace jiv::mail_inject {

/// The last non-blank line of a `mail send`'s standard output, trimmed; empty
/// when there is none.
std::string mail_send_receipt(std::string_view stdout_text);

/// Whether a `mail send` reached its session: exit code 0 and a receipt that
/// says "delivered (hosted)".
bool mail_send_accepted(int exit_code, std::string_view stdout_text);

}  // namespace jiv::mail_inject
