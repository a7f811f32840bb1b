/*
 * Gives a test a scratch directory of its own and reads whole files, from that directory or from
 * two directories that macros fix when the tests are built. All reading ends in read_whole_file
 * and all files are opened in binary, so contents are compared byte for byte on every system.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>

namespace velmorin::testing {

TempDir::TempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = base / ("velmorin-test-" + std::to_string(random()));
    // create_directory returns false for a name that already exists, so a directory found in place
    // is not taken over; the next turn draws another number.
    if (std::filesystem::create_directory(path_)) return;
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Removal needs write permission, which a test may have taken from the directory. Errors go into
  // a code that is dropped, since a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write_file(const std::string& name, std::span<const uint8_t> bytes) const {
  std::ofstream file(path_ / name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::string TempDir::read_file(const std::string& name) const {
  return read_whole_file(path_ / name);
}

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string fixture_text(const std::string& name) {
  return read_whole_file(std::filesystem::path(VELMORIN_TEST_FIXTURES) / name);
}

std::string packaging_text(const std::string& name) {
  return read_whole_file(std::filesystem::path(VELMORIN_PACKAGING) / name);
}

}  // namespace velmorin::testing
