#pragma once
// An xcb reply (or event) owned until the end of its scope: xcb hands them out to
// be released with free().
#include <cstdlib>
#include <memory>

namespace pixtrove::platform {

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XReply = std::unique_ptr<T, XcbFree>;

}  // namespace pixtrove::platform
