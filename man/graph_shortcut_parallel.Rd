\name{graph_shortcut_parallel}
\alias{graph_shortcut_parallel}
\title{Shortcut test of a graph on several threads}
\description{
Computes exactly what \code{\link{graph_shortcut}} computes, spreading the
rows of \code{pvals} over threads with RcppParallel.
}
\usage{
graph_shortcut_parallel(pvals, alpha, w, G, num_threads, grain_size)
}
\arguments{
\item{pvals, alpha, w, G}{as for \code{\link{graph_shortcut}}.}
\item{num_threads}{number of threads, at least 1. Asking for more threads
than the thread pool allows (by default, the number of cores) is allowed and
runs as many as it allows.}
\item{grain_size}{rows per chunk handed to a thread; a negative value
chooses a grain from the number of hypotheses, rows and threads. 0 is an
error.}
}
\details{
The result does not depend on the number of threads or the grain: every row
is tested on its own from the same levels and graph. Worker threads touch no
R object.
}
\value{
A logical \code{n} x \code{m} matrix, identical to that of
\code{\link{graph_shortcut}}.
}
\examples{
G <- rbind(c(0, 1), c(1, 0))
p <- matrix(runif(2000) / 20, ncol = 2)
r <- varnel:::graph_shortcut_parallel(p, 0.05, c(0.5, 0.5), G, 2L, -1L)
identical(r, varnel:::graph_shortcut(p, 0.05, c(0.5, 0.5), G))
}
\keyword{internal}
