#pragma once
// A filter set as text, one line per filter, for golden files and readable test failures:
//   sublayer {key} "name" weight N
//   v4 | tunnel | permit | 15 | ip_local_interface equal uint64:77
// Conditions are joined with " & "; a filter without conditions shows "-".

#include <string>

#include "ombrel/platform/wfp.h"

namespace ombrel::test {

std::string filter_set_text(const platform::wfp::FilterSet& set);
std::string filter_text(const platform::wfp::Filter& filter);

}  // namespace ombrel::test
