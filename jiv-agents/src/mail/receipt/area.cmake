# What a mail send tells its sender: the receipt line, the demoted label, the
# live-leg story, the drain window, the deferred warnings and the not-landed
# ladder; and three small questions (operator attended, escalation debounced,
# named manifest fields).
jiv_area(
  DEPS base/json_text base/regex base/text mail/chats os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
