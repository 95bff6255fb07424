#pragma once

#include <string>

// An error the platform reports, such as the error of an answer group.
class ErrClass {
 public:
  explicit ErrClass(int code = 0, std::string text = "") : code_(code), text_(std::move(text)) {}
  int getErrorId() const { return code_; }
  const char* getErrorText() const { return text_.c_str(); }

 private:
  int code_;
  std::string text_;
};

// The platform's error reporting: one line on standard error per error.
class ErrHdl {
 public:
  static void error(const ErrClass& error);
  // How many errors were reported in this process (for tests).
  static int errorCount();
};
