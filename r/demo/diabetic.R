# A copula density for the times to vision loss of the treated and the untreated eye of each
# patient in the diabetic retinopathy study (data `diabetic` of the survival package), fitted by
# copdens() from the two right-censored times: each margin goes to the unit interval by its
# Kaplan-Meier estimate, and the penalty weight is chosen by cross-validation. Writes
# copula-density.png (the density with the pairs) and copula-cv.png (the CV curve) into the
# working directory, or into the directory named by the first command-line argument.

suppressPackageStartupMessages({
  library(copu2newton)
  library(survival)
})

out_dir <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(out_dir)) out_dir <- "."

# ---- the data: one row per patient, treated eye first ----------------------------------------
d <- survival::diabetic
treated <- d[d$trt == 1, ]
untreated <- d[d$trt == 0, ]
treated <- treated[order(treated$id), ]
untreated <- untreated[order(untreated$id), ]
stopifnot(identical(treated$id, untreated$id))

# ---- the fit ---------------------------------------------------------------------------------
elapsed <- system.time(
  fit <- copdens(Surv(treated$time, treated$status), Surv(untreated$time, untreated$status))
)[["elapsed"]]

cat("Copula density of the times to vision loss, treated vs untreated eye (", fit$n,
    " patients)\n", sep = "")
r <- fit$nrecords
cat(sprintf("  records: %d point (both observed), %d segment (treated eye censored),\n",
            r[["point"]], r[["segment_a"]]))
cat(sprintf("           %d segment (untreated eye censored), %d rectangle (both censored)\n",
            r[["segment_b"]], r[["rectangle"]]))
cat(sprintf("  chosen lambda %.4g (CV %.6f, effective df %.2f) from %d fits on the path\n",
            fit$lambda, fit$cv, fit$edf, nrow(fit$path)))
cat(sprintf("  status %d: %s\n", fit$status, fit$message))
set.seed(1)
cat(sprintf("  Spearman's rho %.3f, Kendall's tau %.3f; Kendall's tau of 2000 simulated pairs %.3f\n",
            spearman_rho(fit), kendall_tau(fit),
            cor(rcopdens(2000, fit), method = "kendall")[1, 2]))
cat(sprintf("  fit took %.2f s\n", elapsed))

# ---- the pictures ----------------------------------------------------------------------------
# cairo draws without a display; otherwise whatever PNG device this R has.
if (!capabilities("cairo") && !capabilities("png")) stop("this R has no PNG device")
png_type <- if (capabilities("cairo")) "cairo" else getOption("bitmapType")
density_file <- file.path(out_dir, "copula-density.png")
png(density_file, width = 1400, height = 1200, res = 200, type = png_type)
plot(fit, type = "contour", main = "Fitted copula density (survival::diabetic)", cex.main = 1,
     xlab = "treated eye (Kaplan-Meier scale)", ylab = "untreated eye (Kaplan-Meier scale)")
invisible(dev.off())
cv_file <- file.path(out_dir, "copula-cv.png")
png(cv_file, width = 1400, height = 1000, res = 200, type = png_type)
plot(fit, type = "cv")
invisible(dev.off())
cat("  density plot written to ", normalizePath(density_file), "\n", sep = "")
cat("  CV curve written to ", normalizePath(cv_file), "\n", sep = "")
