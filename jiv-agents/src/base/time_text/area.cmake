# Clocks and the stamp text forms.
jiv_area(
  DEPS base/result
  LIBS fmt::fmt)
