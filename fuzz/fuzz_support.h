// Shared pieces of the fuzz targets: silence the agent's logging (a fuzzer prints millions of
// refusals) and a scratch directory that lives as long as the process.
#pragma once

#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::fuzz {

inline void quiet_logging() { spdlog::set_level(spdlog::level::off); }

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavo-fuzz-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline const std::filesystem::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path();
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), content.size());
}

// An input whose first byte picks one of `readers` readers of a target; the rest of the input is
// what that reader reads. Absent for an empty input.
struct ReaderInput {
  unsigned reader;
  std::string_view text;
};

inline std::optional<ReaderInput> pick_reader(const uint8_t* data, size_t size, unsigned readers) {
  if (size == 0) return std::nullopt;
  return ReaderInput{static_cast<unsigned>(data[0] % readers), as_text(data + 1, size - 1)};
}

// Splits an input in two at the first occurrence of `separator` (the second part empty when
// there is none), so one input can feed two related values.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text,
                                                                std::string_view separator) {
  auto at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + separator.size())};
}

}  // namespace tavo::fuzz
