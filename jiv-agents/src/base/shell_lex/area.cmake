# The shell command lexer every shell guard and the effect map read commands
# through: words with their quoting removed and operators, as the shell reads
# them. Pure.
jiv_area(
  DEPS base/text)
