#include "tools/common/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <system_error>

#include "common/text.h"
#include "platform/tool_platform.h"

namespace velmorin::tools {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string cannot_write(const std::string& path, const std::string& reason) {
  return "cannot write '" + path + "': " + reason;
}

std::string errno_text() { return std::strerror(errno); }

// A stream buffer writing straight into a C file; a failed write fails the stream.
class FileBuffer : public std::streambuf {
 public:
  explicit FileBuffer(std::FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, file_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    return static_cast<std::streamsize>(
        std::fwrite(text, 1, static_cast<std::size_t>(count), file_));
  }

 private:
  std::FILE* file_;
};

// Writes what `write` makes and closes the file; the reason when any step failed.
std::optional<std::string> write_and_close(File file, const StreamWriter& write) {
  FileBuffer buffer(file.get());
  std::ostream stream(&buffer);
  write(stream);
  if (!stream || std::ferror(file.get()) || std::fflush(file.get()) != 0) {
    const std::string reason = errno_text();
    file.reset();
    return reason;
  }
  if (std::fclose(file.release()) != 0) return errno_text();
  return std::nullopt;
}

// A new file beside `target` whose name no one else uses; its name in `temporary`.
File create_temporary_beside(const fs::path& target, fs::path& temporary) {
  std::random_device random;
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    temporary = target;
    temporary += format_text(".%08x.partial", random());
    File file(platform::create_new_file(temporary.string()));
    if (file || errno != EEXIST) return file;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> write_output_file(const std::string& path,
                                             std::span<const uint8_t> bytes) {
  return write_output_file(path, [bytes](std::ostream& stream) {
    stream.write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
  });
}

std::optional<std::string> write_output_file(const std::string& path, const StreamWriter& write) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    if (fs::is_directory(status)) return cannot_write(path, "it is a directory");
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) return cannot_write(path, errno_text());
    const std::optional<std::string> failure = write_and_close(std::move(file), write);
    if (failure) return cannot_write(path, *failure);
    return std::nullopt;
  }
  // A link to a file is followed, so the file is replaced and the link kept.
  const fs::path target = fs::is_symlink(fs::symlink_status(path, error))
                              ? fs::weakly_canonical(path, error)
                              : fs::path(path);
  fs::path temporary;
  File file = create_temporary_beside(target, temporary);
  if (!file) return cannot_write(path, errno_text());
  std::optional<std::string> failure = write_and_close(std::move(file), write);
  if (!failure) {
    fs::rename(temporary, target, error);
    if (error) failure = error.message();
  }
  if (failure) {
    fs::remove(temporary, error);
    return cannot_write(path, *failure);
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> read_bounded_file(const std::string& path, uint64_t limit,
                                                      std::string& error) {
  const auto refuse = [&](const std::string& reason) {
    error = "cannot read '" + path + "': " + reason;
    return std::nullopt;
  };
  std::error_code status_error;
  const fs::file_status status = fs::status(path, status_error);
  if (!fs::exists(status)) return refuse(status_error ? status_error.message() : "no such file");
  // Checked before opening: opening a pipe waits for a writer, and a directory has no bytes.
  if (!fs::is_regular_file(status)) return refuse("not a regular file");
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return refuse(errno_text());
  std::vector<uint8_t> bytes;
  constexpr std::size_t kChunkBytes = 64 * 1024;
  while (bytes.size() <= limit) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<uint64_t>(kChunkBytes, limit + 1 - bytes.size()));
    const std::size_t old_size = bytes.size();
    bytes.resize(old_size + wanted);
    const std::size_t got = std::fread(bytes.data() + old_size, 1, wanted, file.get());
    bytes.resize(old_size + got);
    if (got < wanted) {
      if (std::ferror(file.get())) return refuse(errno_text());
      break;
    }
  }
  if (bytes.size() > limit) {
    return refuse(format_text("larger than %llu bytes", static_cast<unsigned long long>(limit)));
  }
  return bytes;
}

}  // namespace velmorin::tools
