#pragma once
// The client's open TUN tunnel as the application state keeps it.
//
// For now only the record's place: the service client adds the start parameters last
// accepted and the open pipe connection that owns the service's tunnel. Dropping the record
// will close that connection.

namespace ombrel {

struct TunSession {};

}  // namespace ombrel
