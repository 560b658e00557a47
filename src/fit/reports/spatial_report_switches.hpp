// The switches of the variograms and spatial pictures after a fit. No job item sets them: the fit
// draws the variograms of structured terms and residual fields, printed and without direction.
#pragma once

namespace ondrel {

struct spatial_report_switches {
  bool spatial = true;         // variograms of time-series products wanted
  bool variogram_print = true; // the variogram tables are printed
  bool directional = false;    // signed column distances
};

} // namespace ondrel
