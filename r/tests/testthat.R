library(testthat)
library(copu2newton)

test_check("copu2newton")
