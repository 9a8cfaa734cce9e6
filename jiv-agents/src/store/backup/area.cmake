# Backup copies of stores: their name stamps and their rotation.
jiv_area(
  LIBS fmt::fmt)
