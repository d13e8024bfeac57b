#include "core/cancel_scope.h"

namespace pixtrove {
namespace {

thread_local std::shared_ptr<const CancelFlag> current_flag;

}  // namespace

CancelScope::CancelScope(std::shared_ptr<const CancelFlag> flag) : previous_(std::move(current_flag)) {
  current_flag = std::move(flag);
}

CancelScope::~CancelScope() { current_flag = std::move(previous_); }

bool cancel_requested() { return current_flag && current_flag->cancelled(); }

bool in_cancel_scope() { return current_flag != nullptr; }

}  // namespace pixtrove
