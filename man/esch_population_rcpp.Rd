\name{esch_population_rcpp}
\alias{esch_population_rcpp}
\alias{esch_mutation_rcpp}
\title{Population and mutation operators of an ESCH search}
\description{
Random material for an evolutionary search of the ESCH kind: an initial
population of candidate parameter vectors, and the mutation of one
coordinate of a candidate.
}
\usage{
esch_population_rcpp(population_size, n_params, lower, upper)
esch_mutation_rcpp(candidate, lower, upper)
}
\arguments{
\item{population_size}{number of individuals (rows), at least 0.}
\item{n_params}{number of parameters (columns), at least 0.}
\item{lower, upper}{numeric vectors of bounds, one per parameter. They are
not checked: reversed bounds give values between them, and a bound that is
missing or past the end of its vector gives \code{NaN} (with a warning in
the latter case).}
\item{candidate}{numeric vector, one value per parameter.}
}
\details{
Every value is drawn as a standard Cauchy variate cut to [-5, 5], folded to
(0, 1] (negative values to (0, 0.5], the others to [0.5, 1]) and mapped
between the bounds. All random numbers come from R's uniform generator, so
\code{set.seed()} reproduces every population and mutation bit for bit.
The population is drawn individual by individual. A mutation picks one
coordinate uniformly at random and redraws it between its bounds; the other
coordinates and all attributes of the candidate are kept.
}
\value{
\code{esch_population_rcpp}: a \code{population_size} x \code{n_params}
numeric matrix. \code{esch_mutation_rcpp}: a mutated copy of
\code{candidate}.
}
\examples{
set.seed(1)
pop <- varnel:::esch_population_rcpp(5L, 3L, c(0, 0, 0), c(1, 1, 1))
varnel:::esch_mutation_rcpp(pop[1, ], c(0, 0, 0), c(1, 1, 1))
}
\keyword{internal}
