\name{calc_local_weights}
\alias{calc_local_weights}
\title{Closure weights of every intersection hypothesis}
\description{
For every non-empty intersection of the \code{m} hypotheses of a graph, the
weights that the graph gives its members once all other hypotheses have been
deleted from it.
}
\usage{
calc_local_weights(w, G)
}
\arguments{
\item{w}{numeric vector of length \code{m}: the weights. Names are ignored.}
\item{G}{numeric \code{m} x \code{m} transition matrix.}
}
\details{
Row \code{r} stands for the intersection whose indicators, read as a binary
number with H1 as the most significant digit, equal \code{2^m - r}: row 1 is
the intersection of all hypotheses and the last row is Hm alone. A row's
graph is the full graph with the missing hypotheses deleted one at a time,
highest number first; the deletion order is part of the result, which is
reproducible bit for bit. A weight that is \code{NA} or \code{NaN} shows as
indicator 0 and weight 0.

At most 31 hypotheses are supported; the table has \code{2^m - 1} rows, so
it is meant for small \code{m}.
}
\value{
A numeric \code{(2^m - 1)} x \code{2m} matrix: columns \code{1..m} hold the
indicators of the intersection, columns \code{m+1..2m} the weights (0 for
hypotheses outside it). An empty \code{w} gives a 0 x 0 matrix.
}
\examples{
G <- matrix(0.5, 3, 3) - diag(0.5, 3)
varnel:::calc_local_weights(c(0.5, 0.3, 0.2), G)
}
\keyword{internal}
