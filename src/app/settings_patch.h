#pragma once
// The only way the page changes the user's settings.

#include "ombrel/common/json.h"
#include "ombrel/common/result.h"

namespace ombrel::app {

class App;

// Lays the patch (any JSON value; only an object changes anything) over the settings, saves
// and publishes them and carries out what the change means for the running system. The new
// snapshot, or the error text of a value that does not fit. Takes the state lock itself.
Result<json::Value> apply_settings(App& app, json::Value patch);

}  // namespace ombrel::app
