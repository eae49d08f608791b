\name{graph_violation_score_cpp}
\alias{graph_violation_score_cpp}
\title{How far a candidate graph is from a valid one}
\description{
Sums the amounts by which a candidate graph misses the constraints of a
valid graph: weights and transitions in [0, 1], weights summing to 1, and
every row of \code{G} summing to 1.
}
\usage{
graph_violation_score_cpp(w, G)
}
\arguments{
\item{w}{numeric vector of \code{m} weights.}
\item{G}{numeric matrix; its leading \code{m} x \code{m} block is read.}
}
\details{
The score is \code{|sum(w) - 1| + sum(penalty(w)) + sum(penalty(G)) +
sum(|rowSums(G) - 1|)}, where \code{penalty(x)} is \code{-x} below 0 and
\code{x - 1} above 1. Missing values are skipped. The additions are made in a
fixed order, so the score is reproducible bit for bit. An empty \code{w}
scores 1. A \code{G} too small for \code{m} gives a warning for each
position past its end, and that position counts as missing.
}
\value{
A single number: 0 for a valid graph.
}
\examples{
G <- matrix(0.5, 3, 3) - diag(0.5, 3)
varnel:::graph_violation_score_cpp(c(0.1, 0.2, 0.7), G)
varnel:::graph_violation_score_cpp(c(0.5, 0.75), rbind(c(0, 1.5), c(-0.25, 0)))
}
\keyword{internal}
