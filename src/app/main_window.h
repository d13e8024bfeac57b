#pragma once
// Window "main", the one the application shell manages. Main thread only.
class QWidget;

namespace pixtrove {

inline constexpr const char* kMainWindowLabel = "main";

// nullptr when it does not exist (yet).
QWidget* main_window();

}  // namespace pixtrove
