// What the server asks of the cloud-sync state is the cloud package's
// CloudState: the real state (cloud::State) when the server syncs, the
// base's signed-out defaults otherwise.
#pragma once

#include "cloud/cloudstate.h"

namespace quelt::server {

using CloudState = cloud::CloudState;

}  // namespace quelt::server
