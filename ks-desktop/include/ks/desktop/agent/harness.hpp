#pragma once
// A running harness, as the agent start records it in the desktop's harness slot.
#include <ks/local/sidecar.hpp>

namespace ks::desktop::agent {

using Harness = ks::local::sidecar::Harness;

} // namespace ks::desktop::agent
