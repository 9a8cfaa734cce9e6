#include "mail/inject/send_receipt.h"

#include <gtest/gtest.h>

namespace jiv::mail_inject {
namespace {

TEST(MailSendReceipt, TheLastNonBlankLineIsTheReceipt) {
  struct Case {
    const char* out;
    const char* receipt;
    int exit_code;
    bool accepted;
  } cases[] = {
      {"delivered (hosted)\n", "delivered (hosted)", 0, true},
      {"note: slow bus\n  delivered (hosted) to w1  \n\n \t\n", "delivered (hosted) to w1", 0, true},
      {"delivered (hosted)\nqueued (durable)\n", "queued (durable)", 0, false},
      {"delivered (hosted)\n", "delivered (hosted)", 1, false},
      {"delivered (hosted)\r\n", "delivered (hosted)", 0, true},
      {"", "", 0, false},
      {"\n  \n", "", 0, false},
      {"no newline at the end", "no newline at the end", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mail_send_receipt(c.out), c.receipt) << c.out;
    EXPECT_EQ(mail_send_accepted(c.exit_code, c.out), c.accepted) << c.out << " exit " << c.exit_code;
  }
}

}  // namespace
}  // namespace jiv::mail_inject
