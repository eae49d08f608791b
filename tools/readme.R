# The example of README.md: run it from the repository root with the package
# installed (R_LIBS=.lib Rscript tools/readme.R); it prints the output shown
# in the README and writes its picture to man/figures/README-example.png.
library(varnel)
hyps <- c("P1", "P2", "S1", "S2")   # primary and secondary endpoint of doses 1 and 2
bretz <- graph_two_doses(names = hyps)
holm <- graph_bonferroni_holm(rep(0.25, 4), names = hyps)
d <- design(power = c(0.9, 0.8, 0.7, 0.6), corr = 0.5, names = hyps)
set.seed(1)
pw <- graph_power(list(holm = holm, bretz = bretz), design = d, n_sim = 1e5,
                  success = list(dose1 = c("P1", "S1")))
pw

grDevices::png("man/figures/README-example.png", width = 1400, height = 560, res = 120)
graphics::layout(matrix(1:2, 1), widths = c(2, 3))
plot(bretz, main = "graph_two_doses()")
plot(pw)
invisible(grDevices::dev.off())
