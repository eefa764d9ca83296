#pragma once
// The decoded body of one page action.

#include <string>

namespace campus {

struct actionRequest {
  std::string Action;
  std::string ID;
  std::string Username;
  std::string Password;
  std::string Search;
  std::string Cursor;
  bool All = false;
};

}  // namespace campus
