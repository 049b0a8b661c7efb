#pragma once
// The identity of this computer that the subscription provider counts devices by: read
// once at start, kept in the application state, sent as request headers.

#include <string>

#include "ombrel/platform/device_facts.h"
#include "store/records.h"

namespace ombrel::store {

// The identity from the system's facts; never fails, each missing fact has its fallback:
// - hwid: the first 32 hexadecimal digits of SHA-256("ombrel:" + machine GUID), the GUID
//   empty when absent;
// - os_version: "{}.{}.{}" of major (10 when absent), minor (0) and build (empty) when
//   the version key opened, else "10.0";
// - device_name: the computer's name; "Windows PC" when it is absent, not valid UTF-8 or
//   holds a control character (it goes into an HTTP header).
DeviceInfo device_identity_from(const platform::DeviceFacts& facts);

// device_identity_from(platform::read_device_facts()).
DeviceInfo read_device_identity();

}  // namespace ombrel::store
