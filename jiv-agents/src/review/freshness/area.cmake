# How a reviewed commit relates to a pull request's head. Its least form knows
# only the head itself: a review of the head is fresh, any other is stale.
jiv_area()
