// The processor time the whole process has used so far, user and system
// together, in seconds: what the benchmark's calls cost beside how fast they
// go. The only part of the benchmark that asks the system for it.
#pragma once

namespace zrbench {

double ProcessCpuSeconds();

}  // namespace zrbench
