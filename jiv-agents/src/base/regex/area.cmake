# The one regular-expression engine: the PCRE2 dialect wrapped once.
jiv_area(
  DEPS base/result
  LIBS PkgConfig::PCRE2 fmt::fmt)
