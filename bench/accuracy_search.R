# The lambda search's choice and its number of fits on bench/accuracy.R's samples (the same
# cells and seeds), for comparing two builds of the package on paired samples: run once with
# each build's library first in R_LIBS, then compare the two result files.
#
#   R_LIBS=<library> Rscript bench/accuracy_search.R --out=FILE.rds [--reps=16] [--from=1]
#                    [--cores=4] [--copulas=...] [--n=200,1000,5000] [--censored=0,0.3,0.6]
#   Rscript bench/accuracy_search.R --compare OLD.rds[,OLD2.rds] NEW.rds[,NEW2.rds]
#
# --from=F takes samples F, ..., F + reps - 1 of each cell; --compare joins the files given
# with commas.
#
# Per cell the comparison prints the share of samples where both builds chose the same lambda
# (to 1e-6 in log10), the mean ISE on [0.05, 0.95]^2 of each and their ratio (new / old) with
# its standard error over the samples, the mean number of fits of each, and, where the choices
# differ, the largest difference of the chosen CV in units of CV's noise at the null space
# (0.01 / total weight, the search's tie threshold).
suppressPackageStartupMessages(library(parallel))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
args <- commandArgs(TRUE)

if ("--compare" %in% args) {
  files <- args[which(args == "--compare") + 1:2]
  read <- function(f) do.call(rbind, lapply(strsplit(f, ",")[[1]], readRDS))
  a <- read(files[1]); b <- read(files[2])
  m <- merge(a, b, by = c("cell", "rep", "copula", "n", "censored"), suffixes = c(".old", ".new"))
  m$same <- abs(log10(m$lambda.old) - log10(m$lambda.new)) < 1e-6
  m$dcv <- (m$cv.new - m$cv.old) / (0.01 / m$total_weight.old)
  cell <- do.call(rbind, lapply(split(m, m$cell), function(d) {
    r <- d$ise.new / d$ise.old
    data.frame(copula = d$copula[1], n = d$n[1], censored = d$censored[1], reps = nrow(d),
               same = mean(d$same), ise_old = mean(d$ise.old), ise_new = mean(d$ise.new),
               ratio = mean(d$ise.new) / mean(d$ise.old),
               # Standard error of the ratio of means, by the delta method over the pairs.
               ratio_se = sd(d$ise.new - mean(d$ise.new) / mean(d$ise.old) * d$ise.old) /
                 sqrt(nrow(d)) / mean(d$ise.old),
               fits_old = mean(d$fits.old), fits_new = mean(d$fits.new),
               dcv_max = if (all(d$same)) 0 else max(abs(d$dcv[!d$same])),
               stringsAsFactors = FALSE)
  }))
  cell <- cell[order(cell$censored, cell$copula, cell$n), ]
  print(format(cell, digits = 3), row.names = FALSE)
  cat(sprintf("\n%d paired samples: same lambda in %.1f%%; fits %.2f -> %.2f per search (%.1f%% fewer); seconds %.1f -> %.1f in all\n",
              nrow(m), 100 * mean(m$same), mean(m$fits.old), mean(m$fits.new),
              100 * (1 - sum(m$fits.new) / sum(m$fits.old)), sum(m$seconds.old),
              sum(m$seconds.new)))
  cat(sprintf("largest ISE ratio in an uncensored cell %.4f, in a censored cell %.4f\n",
              max(cell$ratio[cell$censored == 0]), max(cell$ratio[cell$censored > 0])))
  cat(sprintf("chosen CV where the choices differ: new - old in noise units, range [%.3g, %.3g]\n",
              min(m$dcv[!m$same]), max(m$dcv[!m$same])))
  quit(save = "no")
}

suppressPackageStartupMessages(library(copu2newton))
copulas <- list_opt("copulas", paste(names(acc_copulas), collapse = ","))
ns <- as.integer(list_opt("n", "200,1000,5000"))
cens <- as.numeric(list_opt("censored", "0,0.3,0.6"))
reps <- as.integer(opt("reps", 16))
from <- as.integer(opt("from", 1))
cores <- as.integer(opt("cores", 4))
out_file <- opt("out", file.path(tempdir(), "copdens-search.rds"))

# The cells in bench/accuracy.R's order, so that the seeds (7919 * cell + rep) are its samples.
cells <- expand.grid(copula = names(acc_copulas), n = c(200L, 1000L, 5000L),
                     censored = c(0, 0.3, 0.6), stringsAsFactors = FALSE)
cells$cell <- seq_len(nrow(cells))
cells <- cells[cells$copula %in% copulas & cells$n %in% ns & cells$censored %in% cens, ]
ev <- acc_eval_grid()
tasks <- expand.grid(rep = from - 1L + seq_len(reps), k = seq_len(nrow(cells)))

one <- function(i) {
  copu2newton:::blas_threads(1L)
  cs <- cells[tasks$k[i], ]
  rep <- tasks$rep[i]
  s <- acc_sample(cs$copula, cs$n, cs$censored, seed = 7919L * cs$cell + rep)
  truth <- acc_copulas[[cs$copula]]$d(ev$g[, 1], ev$g[, 2])
  t <- system.time(f <- acc_copdens("default", s$time, s$status))[["elapsed"]]
  e <- acc_errors(dcopdens(ev$g, f), truth, ev$w)
  data.frame(cell = cs$cell, rep = rep, copula = cs$copula, n = cs$n, censored = cs$censored,
             lambda = f$lambda, cv = f$cv, edf = f$edf, fits = nrow(f$path),
             total_weight = f$total_weight, ise = e[["ise"]], kl = e[["kl"]], seconds = t,
             stringsAsFactors = FALSE)
}
res <- do.call(rbind, mclapply(seq_len(nrow(tasks)), one, mc.cores = cores,
                               mc.preschedule = FALSE))
saveRDS(res, out_file)
cat(sprintf("%d samples, %.2f fits per search, %.1f s of fitting; written to %s\n",
            nrow(res), mean(res$fits), sum(res$seconds), out_file))
