# Standard graphs for several doses, each with a sequence of endpoints.

#' Graph for several doses with primary and secondary endpoints
#'
#' Doses compared with control on a sequence of endpoints: `H1` to `Hk`
#' are the primary hypotheses of doses 1 to k, `Hk+1` to `H2k` those of the
#' second endpoint, and so on (doses within endpoints). The level starts on
#' the primary hypotheses (`weights`). A rejected primary hypothesis passes
#' the fraction `gamma`, split equally, to the other doses' primary
#' hypotheses and the rest to the next endpoint of its own dose; a rejected
#' hypothesis of a middle endpoint passes everything to the next endpoint
#' of its dose; a rejected hypothesis of the last endpoint passes
#' everything, split equally, to the other doses' primary hypotheses. An
#' endpoint is thus tested for a dose only once every earlier endpoint of
#' that dose is rejected (successive hypotheses, Maurer, Glimm and Bretz
#' 2011).
#'
#' With two doses and two endpoints this is the graph of Bretz et al.
#' (2011), [graph_two_doses()]; three doses and two endpoints give the
#' common six-hypothesis strategy for a dose-finding trial with a primary
#' and a key secondary endpoint. Plots place the doses in columns and the
#' endpoints in rows, the primary endpoint on top.
#'
#' @param doses Number of doses (at least 1).
#' @param endpoints Number of endpoints per dose (at least 1); `doses * endpoints`
#'   is at most 1000.
#' @param weights Initial weights of the primary hypotheses (default: equal).
#' @param gamma Fraction a primary hypothesis passes to the other doses'
#'   primary hypotheses, in \[0, 1\] (with one dose, all goes to the next
#'   endpoint).
#' @param names Optional hypothesis names, in the order described above.
#' @return A `varnel_graph`.
#' @references Bretz F, Posch M, Glimm E, Klinglmueller F, Maurer W, Rohmeyer
#'   K (2011). Graphical approaches for multiple comparison procedures using
#'   weighted Bonferroni, Simes, or parametric tests. *Biometrical Journal*
#'   53(6), 894-913. \doi{10.1002/bimj.201000239}
#'
#'   Maurer W, Glimm E, Bretz F (2011). Multiple and repeated testing of
#'   primary, coprimary, and secondary hypotheses. *Statistics in
#'   Biopharmaceutical Research* 3(2), 336-352.
#' @family standard graphs
#' @export
#' @examples
#' g <- graph_doses_endpoints(3, 2)
#' g
#' plot(g)
graph_doses_endpoints <- function(doses = 3, endpoints = 2, weights = rep(1 / doses, doses), gamma = 0.5,
                                  names = NULL) {
  check_count(doses, "doses", min = 1, max = 1000)
  check_count(endpoints, "endpoints", min = 1, max = 1000)
  # Each factor alone may be large, but the graph has their product of
  # hypotheses (and its square of transitions).
  if (doses * endpoints > 1000) {
    varnel_abort(sprintf(
      "`doses` * `endpoints` is %s; the graph would have that many hypotheses, and at most 1000 are made.",
      format(doses * endpoints, scientific = FALSE)
    ), "limit")
  }
  w <- check_weights(weights)
  if (length(w) != doses) {
    varnel_abort(sprintf("`weights` must hold the %d primary weights, one per dose, not %d.", doses, length(w)), "type")
  }
  check_number(gamma, "gamma", 0, 1)
  at <- function(d, e) (e - 1) * doses + d
  m <- doses * endpoints
  G <- matrix(0, m, m)
  for (d in seq_len(doses)) {
    others <- setdiff(seq_len(doses), d)
    to_others <- at(others, 1)
    for (e in seq_len(endpoints)) {
      i <- at(d, e)
      last <- e == endpoints
      if (e == 1 && !last) {
        share <- if (length(others)) gamma else 0
        G[i, to_others] <- share / length(others)
        G[i, at(d, 2)] <- 1 - share
      } else if (!last) {
        G[i, at(d, e + 1)] <- 1
      } else if (length(others)) {
        G[i, to_others] <- 1 / length(others)
      }
    }
  }
  # Rows further apart than columns, and each lower row wider than the one
  # above, so the labels of the arrows that cross between rows keep clear
  # of each other.
  spread <- 1.5^(seq_len(endpoints) - 1)
  x <- (rep(seq_len(doses), endpoints) - (doses + 1) / 2) * rep(spread, each = doses)
  layout <- cbind(x, rep(-1.6 * seq_len(endpoints), each = doses))
  with_layout(graph(c(w, rep(0, m - doses)), G, names), layout)
}
