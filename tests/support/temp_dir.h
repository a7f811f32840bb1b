// Test support that runs on every system: a temporary working directory and whole files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace velmorin::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  void write_file(const std::string& name, std::span<const uint8_t> bytes) const;
  std::string read_file(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// The whole of a file, or the empty text when it cannot be read.
std::string read_whole_file(const std::filesystem::path& path);

// The whole of a file under tests/fixtures/: golden texts several tests compare with.
std::string fixture_text(const std::string& name);

// The whole of a file under packaging/: what an install ships beside the programs.
std::string packaging_text(const std::string& name);

}  // namespace velmorin::testing
