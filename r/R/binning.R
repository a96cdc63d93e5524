# Binning for large samples: each end of a record's interval goes to the centre of its bin of
# width h (a value of 1 to the last bin), so no exact value lands on 0 or 1; an interval's end at
# 0 or 1 stays there, and an interval whose two ends share a bin covers that bin. Records of the
# same kind and region with the same binned ends become one record whose multiplicity is their
# total weight, and whose truncation bounds are their weighted mean (the region's bounds are the
# weighted mean of its records' bounds, which merging keeps).
cd_bin <- function(rec, h) {
  # The grouping runs in compiled code (scan.c): one pass over the records with a table of one
  # slot per merged record, where codes, keys and group numbers per record would be vectors of
  # the table's length. Records are told apart by region and the codes of both axes,
  # 0..nbin - 1 for bins, nbin for an end at 0 or 1, -1 for the upper end of an exact value.
  kind <- if (is.factor(rec$kind) && identical(levels(rec$kind), .record_kinds))
    unclass(rec$kind) else match(as.character(rec$kind), .record_kinds)
  b <- .Call(C_bin_records, as.double(rec$u_lo), as.double(rec$u_hi), as.double(rec$v_lo),
             as.double(rec$v_hi), as.integer(kind), as.integer(rec$region),
             as.double(rec$weights), as.double(rec$trunc_u), as.double(rec$trunc_v),
             as.double(h))
  k <- kind[b$first]
  mean_w <- function(s) if (is.null(s)) 0 else s / pmax(b$weights, .Machine$double.xmin)
  out <- cd_record_table(b$u_lo, b$u_hi, b$v_lo, b$v_hi, b$weights, mean_w(b$wtrunc_u),
                         mean_w(b$wtrunc_v), rec$region[b$first],
                         exact_u = k == 1L | k == 3L, exact_v = k == 1L | k == 2L)
  # Merged truncation bounds stay below the merged record's lower ends.
  out$trunc_u <- pmin(out$trunc_u, out$u_lo)
  out$trunc_v <- pmin(out$trunc_v, out$v_lo)
  out
}
