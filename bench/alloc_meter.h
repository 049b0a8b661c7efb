#pragma once
// Counts the bytes held through operator new, so a benchmark can report the peak memory a
// piece of work needs on top of what was held before it started.

#include <cstddef>

namespace ombrel::bench {

// Starts a measurement: the peak is reset to what is held now.
void reset_peak_allocation();
// The most bytes held at once since the reset, minus what was held at the reset.
std::size_t peak_extra_allocation();

}  // namespace ombrel::bench
