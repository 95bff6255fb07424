#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A command line cut out of fuzz input: the bytes split at every NUL, each
// piece one argument, behind a program name. The texts live as long as the
// object; argv() ends with a null pointer, as main's does.
class FuzzArguments {
 public:
  FuzzArguments(const uint8_t* data, size_t size) : texts_{"prog"} {
    std::string piece;
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        texts_.push_back(piece);
        piece.clear();
      } else {
        piece += static_cast<char>(data[i]);
      }
    }
    texts_.push_back(piece);
    for (std::string& t : texts_)
      argv_.push_back(&t[0]);
    argv_.push_back(nullptr);
  }
  FuzzArguments(const FuzzArguments&) = delete;
  FuzzArguments& operator=(const FuzzArguments&) = delete;

  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return argv_.data(); }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> argv_;
};
