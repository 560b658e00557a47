// The job's ten pseudo-random streams: a Wichmann-Hill uniform generator per stream with a polar
// normal generator on top. The data transformations draw from them; the job reset seeds them from the
// time of day.
//
// Stream numbers are 1..10. A number outside that range (the reset leaves `current` at 0 until a
// transformation picks a stream) is taken as stream 1, so that no draw ever reads or writes outside
// the record.
//
// A normal draw keeps the second variate of its pair as a unit variate and scales it when it is
// returned, so a later draw with another variance still has the spread it asks for.
#pragma once

#include "foundation/kinds.hpp"

#include <array>

namespace ondrel {

inline constexpr i8b number_of_random_streams = 10;

struct random_streams {
  i8b current = 0;   // stream used by k7vnrv
  i4b unused = 0;    // keeps base_seed directly before the seeds of stream 1
  i4b base_seed = 0; // seed taken when a stream is seeded with 0
  std::array<std::array<i4b, 3>, number_of_random_streams> seeds{}; // x, y, z of streams 1..10
  std::array<i4b, number_of_random_streams> is_set{};               // 1 once seeded
  std::array<wp, number_of_random_streams> saved_normal{};          // unit variate kept from a pair
  std::array<i4b, number_of_random_streams> normal_state{2, 2, 2, 2, 2, 2, 2, 2, 2, 2}; // 2 none, 0 kept
};

// The position in the record of stream `s` (0-based); outside 1..10 stream 1.
inline std::size_t random_stream_slot(i8b s) {
  return (s >= 1 && s <= number_of_random_streams) ? static_cast<std::size_t>(s - 1) : 0;
}

// Fills values[0..n-1] with uniform values in [0, 1) from stream `s` and keeps the advanced state.
void k7urnm(wp *values,        // out: n values
            i8b n,             // in
            i8b s,             // in: stream 1..10
            random_streams &rs // in/out
);

// Seeds stream `s` from the decimal digits of `seed`. A seed of 0 leaves a seeded stream alone and
// seeds an unseeded one from the default seed; `seed_used` is that default seed then, else 0.
void k7ursi(i4b seed, i8b s, i4b &seed_used, random_streams &rs);

// The next normal variate of mean 0 and the given variance from the current stream.
wp k7vnrv(wp variance, random_streams &rs);

// The job reset of the streams: current stream 0, nothing cached, and every stream seeded in turn
// from a seed derived from the time of day, advancing the seed between streams.
void setup_random_number_generators(random_streams &rs);
// The same from a given time of day, in seconds since midnight.
void setup_random_number_generators(random_streams &rs, rp seconds_since_midnight);

} // namespace ondrel
