// File streams whose descriptor is close-on-exec from its creation. std::ifstream and
// std::ofstream open theirs without it, so a program that another thread starts at that moment
// would inherit the open file.
//
//   platform::InputFile in(path);
//   if (!in) return ...;
//   text << in.rdbuf();                         // or json::parse(in), in.read(...)
//   in.seekg(0);                                // an input file can be rewound and re-read
//
//   platform::OutputFile out(path);             // created or truncated
//   out << content;
//   if (!out.close()) return ...;               // every byte written, or an error
//   platform::OutputFile log(path, platform::OutputFile::kAppend);
#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace tavo::platform {

namespace internal {
class FileBuffer;
}

class InputFile : public std::istream {
 public:
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const;

 private:
  std::unique_ptr<internal::FileBuffer> buffer_;
};

class OutputFile : public std::ostream {
 public:
  enum Mode { kTruncate, kAppend };

  // A new file gets `permissions`, less the process's umask.
  explicit OutputFile(const std::filesystem::path& path, Mode mode = kTruncate,
                      std::filesystem::perms permissions = std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write |
                                                           std::filesystem::perms::group_read |
                                                           std::filesystem::perms::group_write |
                                                           std::filesystem::perms::others_read |
                                                           std::filesystem::perms::others_write);
  // Writes what is still buffered; an error then goes unnoticed, so callers that care call
  // close().
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool is_open() const;
  // Writes what is buffered and closes the file; false (and the fail bit set) when the file
  // never opened or any write failed.
  bool close();
  // Why the file did not open or the first write failed ("No space left on device"), for the
  // log line that reports it; empty while nothing failed.
  std::string error() const;

 private:
  std::unique_ptr<internal::FileBuffer> buffer_;
};

}  // namespace tavo::platform
