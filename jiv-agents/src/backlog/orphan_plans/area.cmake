# The orphan-plans pass: plan documents whose front matter claims a node without
# a plan, each judged for adoption, and the adoptions written into the live
# store through its guarded mutation and read back.
jiv_area(
  DEPS backlog/ready base/json_text base/result base/text base/time_text claims/store graph/api graph/store
       graph/writes os/env)
