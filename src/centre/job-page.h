#pragma once
// One page of the centre's job list.

#include <optional>
#include <string>
#include <vector>

namespace campus {

struct job {
  std::string ID;
  std::string Status;
  std::string Node;
  struct spec {
    std::string Name;
  } Spec;
  std::string Delivery;  // "delivery_state"
  std::string Cleanup;   // "result_cleanup_state"
  std::string Disposal;  // "result_disposal_state"
  bool Has = false;      // "has_result"
};

struct nodeLabel {
  std::string ID;
  std::string Label;
};

struct page {
  std::vector<job> Jobs;
  struct pageInfo {
    std::string Next;  // "next_cursor"
  } Page;
  struct account {
    std::string Username;
    bool Admin = false;
  } Account;
  std::optional<std::vector<nodeLabel>> Nodes;  // none when the centre sent no list
};

}  // namespace campus
