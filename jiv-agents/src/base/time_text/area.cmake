# Clocks and the stamp text forms.
jiv_area(
  DEPS base/result base/text
  LIBS fmt::fmt)
