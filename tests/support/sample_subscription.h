#pragma once
// A small but complete subscription for tests of storage and refresh.

#include <string>

#include "store/records.h"

namespace ombrel::test {

// One server (id "0123456789ab", Berlin, DE), one direct rule, a DNS block, the account
// fields filled; the link is the given one.
store::Subscription sample_subscription(std::string url);

}  // namespace ombrel::test
