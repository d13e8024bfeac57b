#pragma once
// An xcb reply freed with the malloc it came from, for the benchmarks' X clients.
#include <cstdlib>
#include <memory>

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> take(T* reply) {
  return Reply<T>(reply, &std::free);
}
