// Where the tests find the user program of OWN structures (own_exchange_program.cpp): beside the test
// program that runs.
#pragma once

#include <string>
#include <unistd.h>

inline std::string own_exchange_program() {
  char self[4096] = "";
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + "ondrel_own_exchange";
}
