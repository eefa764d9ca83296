#pragma once
// Every time limit and schedule of the download room. The record holds what tests may shorten;
// the shipped binary always uses its defaults.

#include <chrono>
#include <vector>

namespace campus {

// How long a fetch waits for the next body byte before it gives the attempt up.
inline constexpr std::chrono::milliseconds defaultStallLimit{std::chrono::seconds(45)};

struct downloadTimings {
  // The wait before each retry; one attempt more than it has waits.
  std::vector<std::chrono::milliseconds> retrySchedule{
      std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15),
      std::chrono::seconds(30), std::chrono::seconds(60)};
  std::chrono::milliseconds stallLimit = defaultStallLimit;  // the longest gap in a body
};

// The longest that received bytes wait in a fetch's chunk before they are written and counted.
inline constexpr std::chrono::milliseconds progressWait{250};

}  // namespace campus
