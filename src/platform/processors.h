// How many processors this process may run on.
#pragma once

namespace velmora::platform {

// The processors in the process's affinity set (what `taskset`, a cgroup's
// cpuset or a job object leaves it), at least 1. Falls back to the
// machine's hardware threads when the set cannot be read.
unsigned UsableProcessorCount();

}  // namespace velmora::platform
