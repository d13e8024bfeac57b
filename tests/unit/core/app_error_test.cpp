/*
 * Compares message() with the exact text for a table of errors: no_session and unauthenticated
 * have fixed texts, other() shows its detail bare, and the rest put a prefix before it.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/app_error.h"

using pixtrove::AppError;

TEST(AppError, display_texts_follow_the_case_table) {
  struct Case {
    AppError error;
    const char* text;
  } cases[] = {
      {AppError::other("Cannot resolve user data directory"), "Cannot resolve user data directory"},
      {AppError::no_session(), "No active session"},
      {AppError::unauthenticated(), "Not authenticated"},
      {AppError::json("bad"), "JSON error: bad"},
      {AppError::http("timeout"), "HTTP error: timeout"},
      {AppError::capture_failed("x"), "Capture failed: x"},
      {AppError::video_record("x"), "Video record error: x"},
      {AppError::backup("x"), "Backup error: x"},
      {AppError::invalid_argument("x"), "Invalid argument: x"},
      {AppError::from_errno(ENOENT), "IO error: No such file or directory"},
  };
  // The ENOENT row expects the system's English wording after "IO error: ", so it depends on the
  // message language.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}
