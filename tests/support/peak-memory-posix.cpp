/*
 * Reads the kernel's figures in /proc/self/status: resetPeakMemory lowers the peak and keeps the
 * resident size in residentAtReset, which peakMemoryGrowth subtracts from the later peak. The
 * growth has a valid baseline only after a reset that returned true.
 */
#include <fstream>
#include <string>

#include "support/peak-memory.h"

namespace campus::testing {

namespace {

std::size_t residentAtReset = 0;

// A "Name:  1234 kB" line of /proc/self/status, in bytes.
std::optional<std::size_t> statusBytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == name + ":") {
      std::size_t kib = 0;
      if (status >> kib)
        return kib * 1024;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool resetPeakMemory() {
  {
    // Writing 5 sets the peak (VmHWM) to the resident size (VmRSS).
    std::ofstream clear("/proc/self/clear_refs");
    if (!(clear << "5" << std::flush))
      return false;
  }
  std::optional<std::size_t> resident = statusBytes("VmRSS");
  std::optional<std::size_t> peak = statusBytes("VmHWM");
  // The two reads happen at different moments, so 1 MiB of difference still counts as reset.
  if (!resident || !peak || *peak > *resident + 1024 * 1024)
    return false;
  residentAtReset = *resident;
  return true;
}

std::optional<std::size_t> peakMemoryGrowth() {
  std::optional<std::size_t> peak = statusBytes("VmHWM");
  if (!peak)
    return std::nullopt;
  // The sizes are unsigned: without the test a lower peak would wrap.
  return *peak > residentAtReset ? *peak - residentAtReset : 0;
}

}  // namespace campus::testing
