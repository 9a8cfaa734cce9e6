# Backup copies of stores: their name stamps and their rotation.
jiv_area(
  DEPS base/time_text
  LIBS fmt::fmt)
