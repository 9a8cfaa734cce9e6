# The lead loop's view of team territories: the members a role scope covers.
jiv_area(
  DEPS base/text)
