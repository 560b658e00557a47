// Starting values of the trait covariance matrix from the data: the covariance of every pair of traits
// over the records where both are present (divisor c, the pair's record count), shrunk by one factor on
// the diagonal and a second, no larger, off it. Warns of traits with almost no variance, few records,
// no data, or no variance left once the other traits are accounted for.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct communication;

// The marker written after the packed triangle.
inline constexpr wp starte_marker = -0.000919191;

// out receives the packed lower triangle (row i holds columns 1..i) in out(1..t(t+1)/2) and the marker
// in the element after; out must hold at least t(t+1)/2 + 1 elements from its lower bound. Trait i of
// record r is values(values.lbound() + positions((r - 1) t + i)) (positions count from 0).
// Single-threaded; linear in n.
void starte(error_handler &eh,           // in/out: messages (warnings, a non-terminating error)
            const communication &ct,     // in: the front end's word for a trait
            fspan1<const wp> values,     // in
            fspan1<const i8b> positions, // in: t x n, trait fastest, from 1
            fspan1<wp> out,              // out: t(t+1)/2 + 1 values
            i8b t,                       // in: traits
            i8b n,                       // in: records
            wp f1,                       // in: variance factor (0.5..1, else 0.9)
            wp f2,                       // in: covariance factor (0.1..f1, else 0.9 f1)
            i8b selector                 // in: 9 always sweeps and never warns of adjusted variances
);

} // namespace ondrel
