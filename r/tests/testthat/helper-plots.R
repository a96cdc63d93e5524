# What a plot drew: the value it returned, the graphics operations of the device's display list
# (e.g. "C_title", "C_text", "C_image") and every string they drew.
drawn <- function(expr, width = 10, height = 7) {
  pdf(NULL, width = width, height = height)
  on.exit(dev.off())
  dev.control("enable")
  value <- expr
  rec <- recordPlot()[[1]]
  ops <- vapply(rec, function(e) {
    f <- e[[2]][[1]]
    if (is.list(f) && !is.null(f$name)) f$name else NA_character_
  }, "")
  strings <- unlist(lapply(rec, function(e)
    Filter(is.character, lapply(e[[2]][-1L], function(a) a))))
  list(value = value, ops = ops, text = unlist(strings))
}
