# The per-agent lock a headless driver holds across one spawn or ask turn.
jiv_area(
  DEPS base/result home/paths os/file_lock
  LIBS fmt::fmt)
