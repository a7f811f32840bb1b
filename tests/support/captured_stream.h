// A temporary stream that stands in for standard output, standard error or the log in unit
// tests, and gives back everything written to it.
#pragma once

#include <cstdio>
#include <string>

namespace velmorin::testing {

class CapturedStream {
 public:
  CapturedStream() : stream_(std::tmpfile()) {}
  ~CapturedStream() { std::fclose(stream_); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  std::FILE* get() const { return stream_; }

  std::string text() const {
    std::fflush(stream_);
    std::rewind(stream_);
    std::string text;
    for (int c = std::fgetc(stream_); c != EOF; c = std::fgetc(stream_)) {
      text += static_cast<char>(c);
    }
    return text;
  }

 private:
  std::FILE* stream_;
};

}  // namespace velmorin::testing
