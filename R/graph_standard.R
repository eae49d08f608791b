# Standard graphs from the literature. Each returns a varnel_graph; those
# with a natural arrangement (a sequence, families, primary over secondary
# hypotheses) carry it as the "layout" attribute, which plot() uses.

with_layout <- function(graph, layout) {
  attr(graph, "layout") <- layout
  graph
}

# Row layout: hypotheses at x = 1..m on one line.
row_layout <- function(m) cbind(seq_len(m), rep(0, m))

# Splits one unit of level among `to` in proportion to `w[to]` (equally when
# those weights are all 0).
proportional <- function(w, to) {
  share <- w[to]
  if (sum(share) > 0) share / sum(share) else rep(1 / length(to), length(to))
}

#' Weighted Bonferroni-Holm graph
#'
#' The weighted Holm procedure as a graph: a rejected hypothesis passes its
#' level to the others in proportion to their initial weights (equally when
#' they all have weight 0). With equal weights it is Holm's (1979) procedure.
#'
#' @param weights Initial weights, in \[0, 1\] with sum at most 1.
#' @param names Optional hypothesis names (default: the names of `weights`,
#'   else `H1`, `H2`, ...).
#' @return A `varnel_graph`.
#' @references Holm S (1979). A simple sequentially rejective multiple test
#'   procedure. *Scandinavian Journal of Statistics* 6, 65-70.
#'
#'   Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical approach to
#'   sequentially rejective multiple test procedures. *Statistics in
#'   Medicine* 28(4), 586-604. \doi{10.1002/sim.3495}
#' @family standard graphs
#' @export
#' @examples
#' graph_bonferroni_holm(rep(1 / 3, 3))
#' graph_bonferroni_holm(c(a = 0.5, b = 0.3, c = 0.2))
graph_bonferroni_holm <- function(weights, names = NULL) {
  w <- check_weights(weights)
  m <- length(w)
  G <- matrix(0, m, m)
  for (i in seq_len(m)[m > 1]) G[i, -i] <- proportional(w, seq_len(m)[-i])
  graph(stats::setNames(w, base::names(weights)), G, names)
}

#' Fixed sequence graph
#'
#' The fixed sequence (hierarchical) procedure: all of the level starts at
#' the first hypothesis and each rejected hypothesis passes it to the next
#' (Maurer, Hothorn and Lehmacher 1995; Westfall and Krishen 2001).
#'
#' @param m Number of hypotheses.
#' @inheritParams graph_bonferroni_holm
#' @return A `varnel_graph`.
#' @references Maurer W, Hothorn LA, Lehmacher W (1995). Multiple comparisons
#'   in drug clinical trials and preclinical assays: a-priori ordered
#'   hypotheses. In Vollmar J (ed.), *Biometrie in der chemisch-pharmazeutischen
#'   Industrie* 6, 3-18. Fischer, Stuttgart.
#'
#'   Westfall PH, Krishen A (2001). Optimally weighted, fixed sequence and
#'   gatekeeper multiple testing procedures. *Journal of Statistical Planning
#'   and Inference* 99, 25-40.
#' @family standard graphs
#' @export
#' @examples
#' graph_fixed_sequence(3)
graph_fixed_sequence <- function(m, names = NULL) {
  check_count(m, "m", min = 1)
  chain_graph(c(1, rep(0, m - 1)), names)
}

# Each hypothesis passes all of its level to the next one.
chain_graph <- function(w, names) {
  m <- length(w)
  G <- matrix(0, m, m)
  if (m > 1) G[cbind(seq_len(m - 1), seq_len(m)[-1])] <- 1
  with_layout(graph(w, G, names), row_layout(m))
}

#' Fallback graphs
#'
#' The fallback procedure (Wiens 2003) tests hypotheses in a fixed order
#' with the level split among them by `weights`; a rejected hypothesis
#' passes its level to the next one. The improved fallback procedures also
#' pass on the level of the last hypothesis:
#' * `version = 1` (Wiens and Dmitrienko 2005): the last hypothesis passes
#'   its level back to the others in proportion to their weights.
#' * `version = 2` (Hommel and Bretz 2008, for three hypotheses, as drawn by
#'   Bretz et al. 2009): `H1` passes everything to `H2`; `H2` passes half to
#'   `H1` and half to `H3`; `H3` passes everything to `H1`.
#'
#' @param weights Initial weights in the order of testing.
#' @param version 1 or 2, see Details.
#' @inheritParams graph_bonferroni_holm
#' @return A `varnel_graph`.
#' @references Wiens BL (2003). A fixed sequence Bonferroni procedure for
#'   testing multiple endpoints. *Pharmaceutical Statistics* 2, 211-215.
#'
#'   Wiens BL, Dmitrienko A (2005). The fallback procedure for evaluating a
#'   single family of hypotheses. *Journal of Biopharmaceutical Statistics*
#'   15, 929-942.
#'
#'   Hommel G, Bretz F (2008). Aesthetics and power considerations in
#'   multiple testing - a contradiction? *Biometrical Journal* 50, 657-666.
#'
#'   Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical approach to
#'   sequentially rejective multiple test procedures. *Statistics in
#'   Medicine* 28(4), 586-604. \doi{10.1002/sim.3495}
#' @family standard graphs
#' @export
#' @examples
#' graph_fallback(c(0.5, 0.3, 0.2))
#' graph_fallback_improved(c(0.5, 0.3, 0.2), version = 1)
#' graph_fallback_improved(rep(1 / 3, 3), version = 2)
graph_fallback <- function(weights, names = NULL) {
  w <- check_weights(weights)
  chain_graph(stats::setNames(w, base::names(weights)), names)
}

#' @rdname graph_fallback
#' @export
graph_fallback_improved <- function(weights, version = 1, names = NULL) {
  w <- check_weights(weights)
  check_number(version, "version")
  if (!version %in% c(1, 2)) {
    varnel_abort(sprintf("`version` is %s; it must be 1 or 2.", show_value(version)), "value")
  }
  m <- length(w)
  if (version == 2 && m != 3) {
    varnel_abort(sprintf(
      "`weights` has %d entries; the improved fallback procedure of version 2 is defined for 3 hypotheses.", m
    ), "value")
  }
  base_graph <- graph_fallback(weights, names)
  G <- base_graph$transitions
  if (version == 1 && m > 1) {
    G[m, -m] <- proportional(w, seq_len(m - 1))
  }
  if (version == 2) {
    G[2, ] <- c(0.5, 0, 0.5)
    G[3, ] <- c(1, 0, 0)
  }
  with_layout(graph(base_graph$weights, G), attr(base_graph, "layout"))
}

# Families given as sizes or as lists of names; returns a list of index
# vectors and the hypothesis names.
check_families <- function(families) {
  if (is.numeric(families) && !is.list(families)) {
    for (k in seq_along(families)) check_count(families[k], sprintf("families[%d]", k), min = 1)
    if (!length(families)) varnel_abort("`families` must hold at least one family.", "type")
    ends <- cumsum(families)
    idx <- lapply(seq_along(families), function(k) seq_len(families[k]) + ends[k] - families[k])
    return(list(index = idx, names = paste0("H", seq_len(sum(families)))))
  }
  if (!is.list(families) || !length(families) ||
      !all(vapply(families, function(f) is.character(f) && length(f) > 0L, logical(1)))) {
    varnel_abort(sprintf(
      "`families` must be the family sizes or a list of non-empty character vectors of names, not %s.",
      describe_type(families)
    ), "type")
  }
  names <- unlist(families, use.names = FALSE)
  check_hypothesis_names(names, length(names), "families")
  ends <- cumsum(lengths(families))
  idx <- lapply(seq_along(families), function(k) seq_len(length(families[[k]])) + ends[k] - length(families[[k]]))
  list(index = idx, names = names)
}

family_layout <- function(index) {
  do.call(rbind, lapply(seq_along(index), function(k) {
    n <- length(index[[k]])
    cbind(seq_len(n) - (n + 1) / 2, rep(-k, n))
  }))
}

#' Gatekeeping graphs
#'
#' Families of hypotheses tested in order. The level starts equally split
#' over the first family.
#' * Serial gatekeeping (Westfall and Krishen 2001; Dmitrienko, Offen and
#'   Westfall 2003): a family is tested only once every hypothesis of the
#'   previous family is rejected. Within a family a rejected hypothesis
#'   passes its level equally to the other members (Holm), except a small
#'   `epsilon` that goes to the next family, so that the last rejection of a
#'   family passes everything on (Bretz et al. 2009).
#' * Parallel gatekeeping (Dmitrienko, Offen and Westfall 2003): a family is
#'   tested once at least one hypothesis of the previous family is rejected;
#'   a rejected hypothesis passes its level equally to the next family. The
#'   last family passes level among its members (Holm).
#'
#' @param families The number of hypotheses in each family (e.g. `c(2, 2)`,
#'   named `H1`, `H2`, ...), or a list of character vectors with the names
#'   in each family.
#' @param epsilon The small fraction a hypothesis passes to the next family
#'   in serial gatekeeping, in (0, 1).
#' @return A `varnel_graph`.
#' @references Westfall PH, Krishen A (2001). Optimally weighted, fixed
#'   sequence and gatekeeper multiple testing procedures. *Journal of
#'   Statistical Planning and Inference* 99, 25-40.
#'
#'   Dmitrienko A, Offen WW, Westfall PH (2003). Gatekeeping strategies for
#'   clinical trials that do not require all primary effects to be
#'   significant. *Statistics in Medicine* 22, 2387-2400.
#'
#'   Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical approach to
#'   sequentially rejective multiple test procedures. *Statistics in
#'   Medicine* 28(4), 586-604. \doi{10.1002/sim.3495}
#' @family standard graphs
#' @export
#' @examples
#' graph_serial_gatekeeping(c(2, 2))
#' graph_parallel_gatekeeping(list(c("P1", "P2"), c("S1", "S2")))
graph_serial_gatekeeping <- function(families, epsilon = 1e-4) {
  fam <- check_families(families)
  check_number(epsilon, "epsilon", 0, 1, open = TRUE)
  gatekeeping_graph(fam, function(own, others, nxt, last) {
    if (!length(others)) return(list(nxt = 1))
    if (last) return(list(own = 1))
    list(own = 1 - epsilon, nxt = epsilon)
  })
}

#' @rdname graph_serial_gatekeeping
#' @export
graph_parallel_gatekeeping <- function(families) {
  fam <- check_families(families)
  gatekeeping_graph(fam, function(own, others, nxt, last) {
    if (last) return(list(own = if (length(others)) 1 else 0))
    list(nxt = 1)
  })
}

# Builds a gatekeeping graph: `share(own, others, next, last)` gives the
# fractions a hypothesis passes to the other members of its family (`own`,
# split equally) and to the next family (`nxt`, split equally).
gatekeeping_graph <- function(fam, share) {
  idx <- fam$index
  m <- length(fam$names)
  w <- rep(0, m)
  w[idx[[1]]] <- 1 / length(idx[[1]])
  G <- matrix(0, m, m)
  for (k in seq_along(idx)) {
    last <- k == length(idx)
    nxt <- if (last) integer(0) else idx[[k + 1]]
    for (i in idx[[k]]) {
      others <- setdiff(idx[[k]], i)
      s <- share(i, others, nxt, last)
      if (!is.null(s$own) && length(others)) G[i, others] <- s$own / length(others)
      if (!is.null(s$nxt) && length(nxt)) G[i, nxt] <- s$nxt / length(nxt)
    }
  }
  with_layout(graph(w, G, fam$names), family_layout(idx))
}

#' Simple successive graph
#'
#' Primary hypotheses, each with its secondary hypotheses that may be
#' tested only after their primary is rejected (Maurer, Glimm and Bretz
#' 2011). A rejected primary passes its level equally to its secondaries (to
#' the other primaries in proportion to their weights when it has none); a
#' rejected secondary passes its level to the other primaries in proportion
#' to their weights. With two primaries and one secondary each, this is the
#' graph of Bretz et al. (2009, Figure 8).
#'
#' @param weights Initial weights of the primary hypotheses.
#' @param secondary For each secondary hypothesis, the index of its primary
#'   (default: one secondary per primary).
#' @param names Optional names: the primaries first, then the secondaries.
#' @return A `varnel_graph` with the primaries first.
#' @references Maurer W, Glimm E, Bretz F (2011). Multiple and repeated
#'   testing of primary, coprimary, and secondary hypotheses. *Statistics in
#'   Biopharmaceutical Research* 3(2), 336-352.
#'
#'   Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical approach to
#'   sequentially rejective multiple test procedures. *Statistics in
#'   Medicine* 28(4), 586-604. \doi{10.1002/sim.3495}
#' @family standard graphs
#' @export
#' @examples
#' graph_simple_successive(c(0.5, 0.5))
#' graph_simple_successive(c(0.6, 0.4), secondary = c(1, 1, 2))
graph_simple_successive <- function(weights, secondary = seq_along(weights), names = NULL) {
  w <- check_weights(weights)
  k <- length(w)
  if (length(secondary)) check_numeric(secondary, "secondary") else secondary <- integer(0)
  bad <- which(secondary != round(secondary) | secondary < 1 | secondary > k)
  if (length(bad)) {
    varnel_abort(sprintf(
      "`secondary[%d]` is %s; it must be the index of a primary hypothesis, from 1 to %d.",
      bad[1], show_value(secondary[bad[1]]), k
    ), "value")
  }
  m <- k + length(secondary)
  G <- matrix(0, m, m)
  for (i in seq_len(k)) {
    own <- k + which(secondary == i)
    others <- setdiff(seq_len(k), i)
    if (length(own)) {
      G[i, own] <- 1 / length(own)
    } else if (length(others)) {
      G[i, others] <- proportional(w, others)
    }
  }
  for (s in seq_along(secondary)) {
    others <- setdiff(seq_len(k), secondary[s])
    if (length(others)) G[k + s, others] <- proportional(w, others)
  }
  # Secondaries in a row below their primaries, side by side when several
  # share one; none at all leaves the primaries' row.
  offset <- if (length(secondary)) stats::ave(secondary, secondary, FUN = seq_along) - 1 else numeric(0)
  layout <- rbind(cbind(seq_len(k), 1), cbind(secondary + offset * 0.5, rep(0, length(secondary))))
  with_layout(graph(c(w, rep(0, length(secondary))), G, names), layout)
}

#' Graph for two doses with a primary and a secondary endpoint
#'
#' The graph of Bretz et al. (2011) for two doses compared with control on
#' a primary endpoint (`H1`, `H2`) and a secondary endpoint (`H3`, `H4`).
#' The primary hypotheses share the level; a rejected primary passes the
#' fraction `gamma` to the other dose's primary and the rest to its own
#' secondary; a rejected secondary passes everything to the other dose's
#' primary. A secondary hypothesis is thus tested only after its dose's
#' primary is rejected.
#'
#' @param weights Initial weights of the two primary hypotheses.
#' @param gamma Fraction passed from one primary to the other, in \[0, 1\].
#' @param names Optional names of `H1` (dose 1 primary), `H2` (dose 2
#'   primary), `H3` (dose 1 secondary), `H4` (dose 2 secondary).
#' @return A `varnel_graph`.
#' @references Bretz F, Posch M, Glimm E, Klinglmueller F, Maurer W, Rohmeyer
#'   K (2011). Graphical approaches for multiple comparison procedures using
#'   weighted Bonferroni, Simes, or parametric tests. *Biometrical Journal*
#'   53(6), 894-913. \doi{10.1002/bimj.201000239}
#' @family standard graphs
#' @export
#' @examples
#' graph_two_doses()
#' graph_two_doses(gamma = 0.8, names = c("D1P", "D2P", "D1S", "D2S"))
graph_two_doses <- function(weights = c(0.5, 0.5), gamma = 0.5, names = NULL) {
  w <- check_weights(weights)
  if (length(w) != 2L) {
    varnel_abort(sprintf("`weights` must hold the 2 primary weights, not %d.", length(w)), "type")
  }
  check_number(gamma, "gamma", 0, 1)
  G <- rbind(
    c(0, gamma, 1 - gamma, 0),
    c(gamma, 0, 0, 1 - gamma),
    c(0, 1, 0, 0),
    c(1, 0, 0, 0)
  )
  # Primaries on top; the secondaries below them, one above the other in
  # the middle: each primary reaches both secondaries, so with the
  # secondaries side by side two arrows would always cross.
  with_layout(graph(c(w, 0, 0), G, names), rbind(c(0, 1), c(2, 1), c(1, 0.35), c(1, -0.75)))
}

#' Random graph
#'
#' A graph with random weights and transitions, for tests and examples. It
#' draws from R's random number generator, so `set.seed()` repeats it.
#'
#' @param m Number of hypotheses.
#' @param sparsity Probability that a transition is 0.
#' @param complete If `TRUE`, the weights and every row of transitions with
#'   a positive entry sum to 1; otherwise they are scaled by random factors
#'   in (0, 1).
#' @inheritParams graph_bonferroni_holm
#' @return A `varnel_graph`.
#' @family standard graphs
#' @export
#' @examples
#' set.seed(1)
#' graph_random(4)
graph_random <- function(m, sparsity = 0, complete = TRUE, names = NULL) {
  check_count(m, "m", min = 1)
  check_number(sparsity, "sparsity", 0, 1)
  check_flag(complete, "complete")
  w <- stats::runif(m)
  w <- w / sum(w)
  G <- matrix(stats::runif(m * m), m, m) * (stats::runif(m * m) >= sparsity)
  diag(G) <- 0
  sums <- rowSums(G)
  G[sums > 0, ] <- G[sums > 0, ] / sums[sums > 0]
  if (!complete) {
    w <- w * stats::runif(1)
    G <- G * stats::runif(m)
  }
  # Rounding may leave a sum a few ulps above 1; graph() allows that.
  graph(w, G, names)
}
