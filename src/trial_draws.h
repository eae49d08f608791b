// Simulated trials drawn in native code: one-sided z statistics,
// multivariate normal with unit variances, and their p-values.
//
// Generator. Threefry-4x64 with 20 rounds (Salmon, Moraes, Dror and Shaw
// 2011, "Parallel random numbers: as easy as 1, 2, 3"), from the sitmo
// package's header. It is counter-based: each 256-bit output is the
// encryption of a 256-bit counter under a 256-bit key, so any part of the
// stream is reached in constant time and no state is carried from one trial
// to the next. Trial t of a call (counted from 0 over the whole call, not
// the chunk) takes its numbers from the counters (j, t, 0, 0), j = 0, 1, ...,
// four 64-bit words per counter. A trial is therefore its own fixed block:
// which thread draws it, and in which chunk, cannot change a bit of it, and
// no two trials share a counter. The key is (k0, k1, 0, 0) with two 64-bit
// words made from four 32-bit numbers drawn from R's generator
// (trial_key() in R/trials_draw.R), so set.seed() repeats a call. Twenty rounds
// are Random123's recommended number (13 already pass BigCrush); counters
// make streams for blocks by construction, where xoshiro256+ would need one
// jump() per block from a common state and a sequential pass to reach block
// b.
//
// Normals. The ziggurat method (Marsaglia and Tsang 2000) of Boost.Random's
// normal_distribution (128 layers; Boost 1.56 or later), driven by the
// trial's Threefry stream. It is exact: a rejection method whose layers,
// wedges and tail (Marsaglia's exact tail algorithm) are accepted or
// rejected against the normal density itself, so the draws are standard
// normal up to the 53-bit resolution of the uniforms, with no cut-off in the
// tails. On its fast path, taken by 99% of draws, a normal costs one 64-bit
// word, a table look-up and one product; inversion costs a rational
// function, a logarithm and a square root in the tails (about 25 ns here
// against 4 ns). A normal takes a varying number of words, which is why each
// trial has its own counter stream: the words one trial takes never shift
// another trial's.
//
// R's pnorm and qnorm (the latter for the cut points of normal_cuts.h) are
// pure numeric functions of R's nmath library (also built as the
// standalone libRmath): they read and write nothing but their arguments,
// allocate nothing, and with finite arguments inside their domain and unit
// standard deviation signal no warning. They are the only R functions
// called on worker threads.
//
// z = x R + mean with R the square root of the correlation (corr_root() in
// R/trials_draw.R): z[j] sums x[k] * R[k, j] over k = 1, ..., m in turn, from
// +0, every product and sum rounded on its own (no fused
// multiply-add, see varnel.h); p = pnorm(z, lower.tail = FALSE). The sums
// of eight columns are formed together, each in a register of its own, k
// by k: each z[j] sees its terms in the same order as a sum over its
// column alone, while the eight sums, independent of each other, no longer
// wait on one another's additions (a column's sum is a chain of m
// dependent additions; at m = 16 the chains took a fifth of the time of a
// simulation of power).

#ifndef VARNEL_TRIAL_DRAWS_H
#define VARNEL_TRIAL_DRAWS_H

#include "varnel.h"

#include "normal_cuts.h"

#include <Rmath.h>
#include <threefry.h>

#include <boost/random/normal_distribution.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel {
namespace draws VARNEL_LIBRARY_LOCAL {

// What a trial needs: the key, the means, and the square root of the
// correlation R, or none for independence. R is kept by row, its columns
// padded with zeros to a multiple of `block` (row k at k * width of
// `rows`), and for the columns of block b the rows from[b] .. to[b] - 1
// that hold all their nonzero entries. A zero entry adds x * 0 = +-0 to a
// sum that starts at +0, which changes no bit of it (+0 + -0 is +0, and a
// nonzero sum stays), so leaving out the zeros outside those rows, or
// adding those inside, gives the dense product exactly; a triangular root
// (as corr_root() gives) has half of its entries zero.
struct TrialDesign {
    static const int block = 8;
    std::uint64_t key[2];
    const double* mean;
    bool independent;
    int m;
    int width;  // m rounded up to a multiple of block
    std::vector<double> rows;
    std::vector<int> from;
    std::vector<int> to;
};

// The p-values of n z statistics, as R computes them (cuts::upper_p()).
inline void upper_pvalues(const double* z, double* p, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) p[j] = cuts::upper_p(z[j]);
}

// Draws the trials of a design, which must outlive it.
class TrialGenerator {
public:
    explicit TrialGenerator(const TrialDesign& design)
        : design_(design), x_(design.m), sum_(design.width) {
        engine_.set_key(design.key[0], design.key[1], 0, 0);
    }

    // The m standard normals of trial t.
    void normals(std::uint64_t t, double* x) {
        engine_.set_counter(0, t, 0, 0, 0);
        for (int k = 0; k < design_.m; ++k) x[k] = normal_(engine_);
    }

    // The z statistics of trial t into z[k * stride], k = 0, ..., m - 1.
    void statistics(std::uint64_t t, double* z, std::size_t stride) {
        const int m = design_.m;
        double* x = x_.data();
        normals(t, x);
        if (design_.independent) {
            for (int j = 0; j < m; ++j) z[j * stride] = x[j] + design_.mean[j];
            return;
        }
        const std::size_t width = static_cast<std::size_t>(design_.width);
        double* sum = sum_.data();
        for (int b = 0; b * TrialDesign::block < design_.width; ++b) {
            const double* r = &design_.rows[static_cast<std::size_t>(b) * TrialDesign::block];
            double s[TrialDesign::block] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
            for (int k = design_.from[b]; k < design_.to[b]; ++k) {
                const double xk = x[k];
                const double* rk = r + k * width;
                VARNEL_UNROLL(8)
                for (int c = 0; c < TrialDesign::block; ++c) s[c] = s[c] + xk * rk[c];
            }
            std::copy(s, s + TrialDesign::block, sum + b * TrialDesign::block);
        }
        for (int j = 0; j < m; ++j) z[j * stride] = sum[j] + design_.mean[j];
    }

    // The p-values of trial t into p[k * stride].
    void pvalues(std::uint64_t t, double* p, std::size_t stride) {
        statistics(t, p, stride);
        for (int j = 0; j < design_.m; ++j) p[j * stride] = cuts::upper_p(p[j * stride]);
    }

private:
    const TrialDesign& design_;
    sitmo::threefry_20_64 engine_;
    boost::random::normal_distribution<double> normal_;
    std::vector<double> x_;
    std::vector<double> sum_;  // the sums of x[k] * R[k, j], width of them
};

// The key from four whole numbers in [0, 2^32) (R doubles), as two words.
inline void key_words(const Rcpp::NumericVector& key, std::uint64_t* words) {
    if (key.size() != 4) Rcpp::stop("key must hold 4 numbers.");
    std::uint64_t part[4];
    for (int i = 0; i < 4; ++i) {
        const double v = key[i];
        if (!(v >= 0.0 && v < 4294967296.0) ||
            v != static_cast<double>(static_cast<std::uint64_t>(v))) {
            Rcpp::stop("key must hold whole numbers in [0, 2^32).");
        }
        part[i] = static_cast<std::uint64_t>(v);
    }
    words[0] = (part[0] << 32) | part[1];
    words[1] = (part[2] << 32) | part[3];
}

// The index of the call's first trial: a whole number in [0, 2^53).
inline std::uint64_t first_trial(double first) {
    if (!(first >= 0.0 && first < 9007199254740992.0) ||
        first != static_cast<double>(static_cast<std::uint64_t>(first))) {
        Rcpp::stop("first must be a whole number in [0, 2^53).");
    }
    return static_cast<std::uint64_t>(first);
}

// Checks the design's arguments for m hypotheses; an identity root is left
// out (it adds nothing but time).
inline TrialDesign trial_design(const Rcpp::NumericVector& key, const Rcpp::NumericVector& mean,
                                const Rcpp::NumericMatrix& root) {
    TrialDesign design;
    key_words(key, design.key);
    const int m = mean.size();
    if (root.nrow() != m || root.ncol() != m)
        Rcpp::stop("root must be an m x m matrix, m = length(mean).");
    for (int j = 0; j < m; ++j) {
        if (!R_FINITE(mean[j])) Rcpp::stop("mean must be finite.");
    }
    bool identity = true;
    for (R_xlen_t i = 0; i < root.size(); ++i) {
        if (!R_FINITE(root[i])) Rcpp::stop("root must be finite.");
        const bool diagonal = m > 0 && i % (m + 1) == 0;
        if (root[i] != (diagonal ? 1.0 : 0.0)) identity = false;
    }
    design.mean = mean.begin();
    design.independent = identity;
    design.m = m;
    const int block = TrialDesign::block;
    design.width = (m + block - 1) / block * block;
    if (identity) return design;
    const std::size_t width = static_cast<std::size_t>(design.width);
    design.rows.assign(static_cast<std::size_t>(m) * width, 0.0);
    design.from.assign(design.width / block, m);
    design.to.assign(design.width / block, 0);
    for (int k = 0; k < m; ++k) {
        for (int j = 0; j < m; ++j) {
            const double v = root[k + static_cast<std::size_t>(j) * m];
            if (v == 0.0) continue;
            design.rows[k * width + j] = v;
            design.from[j / block] = std::min(design.from[j / block], k);
            design.to[j / block] = std::max(design.to[j / block], k + 1);
        }
    }
    return design;
}

}  // namespace draws
}  // namespace varnel

#endif
