\name{graph_shortcut}
\alias{graph_shortcut}
\title{Shortcut test of a graph on every row of a p-value matrix}
\description{
Applies the sequentially rejective Bonferroni (shortcut) procedure of a
graph at level \code{alpha} to every row of \code{pvals}, typically one row
per simulated trial.
}
\usage{
graph_shortcut(pvals, alpha, w, G)
}
\arguments{
\item{pvals}{numeric matrix, \code{n} x \code{m}: one row of \code{m}
p-values per test situation.}
\item{alpha}{overall significance level, a single number.}
\item{w}{numeric vector of length \code{m}: the initial weights.}
\item{G}{numeric \code{m} x \code{m} transition matrix; \code{G[i, j]} is the
fraction of the level of hypothesis \code{i} that passes to \code{j} when
\code{i} is rejected.}
}
\details{
Each row starts from the local levels \code{alpha * w}. The first hypothesis
whose p-value lies strictly below its level is rejected, its level is passed
on along its row of \code{G}, the graph is updated, and the scan starts
again, until no p-value qualifies or all hypotheses are rejected. Values are
not checked for range: \code{NA} and \code{NaN} p-values are never rejected.
The results do not depend on the platform's floating point contraction: every
product and sum is rounded on its own, in the order of the definition.

Pass all simulated trials in one call: the rows of a call share their
intermediate results (up to about 1 MB of memory), which makes one call with
many rows much faster than a call per row and gives the same result, bit for
bit.
}
\value{
A logical \code{n} x \code{m} matrix, \code{TRUE} where the hypothesis is
rejected in that row.
}
\references{
Bretz F, Maurer W, Brannath W, Posch M (2009). A graphical approach to
sequentially rejective multiple test procedures. \emph{Statistics in
Medicine}, 28(4), 586--604.
}
\examples{
G <- rbind(c(0, 0, 1), c(0, 0, 1), c(0.5, 0.5, 0))
p <- rbind(c(0.04, 0.08, 0.03), c(0.2, 0.01, 0.5))
varnel:::graph_shortcut(p, 0.1, c(0.5, 0.5, 0), G)
}
\keyword{internal}
