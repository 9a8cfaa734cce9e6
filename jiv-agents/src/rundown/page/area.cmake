# The lead rundown's page services: the atomic write its pages and the fleet
# page are published through.
jiv_area(
  DEPS base/result)
