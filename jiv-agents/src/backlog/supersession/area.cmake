# Supersession: the normal form of a declared surface (a repository-relative
# path a containment or supersession names).
jiv_area(
  DEPS base/text)
