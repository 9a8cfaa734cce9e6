# Stamping a plan document as shipped and graduating it. Not built yet: both
# answer that they are not, so no plan is ever reported stamped.
jiv_area()
