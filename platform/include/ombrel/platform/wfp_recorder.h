#pragma once
// What the Linux stand-in of the filtering engine records (see wfp.h). Linux only.

#include <vector>

#include "ombrel/platform/wfp.h"

namespace ombrel::platform::wfp {

// The filter sets that the open engines of this process enforce, oldest engine first.
std::vector<FilterSet> recorded_filter_sets();

}  // namespace ombrel::platform::wfp
