// Message digests computed while the bytes pass by, for files too large to hold in memory:
// a download hashes each block as it arrives, an upload hashes what it sends.
//
//   auto sha = Digest::create("sha256");     // std::nullopt for a name we do not know
//   sha->update(block);
//   std::string hex = sha->hex();            // lower-case hex; ends the digest
//
//   platform::InputFile in(path);
//   auto sums = stream_digests(in, {"md5", "sha1", "sha256"});  // one pass over the file
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

class Digest {
 public:
  // Algorithm names as the server writes them: "md5", "sha1", "sha256", "sha512" (any case).
  static std::optional<Digest> create(std::string_view algorithm);
  static bool supports(std::string_view algorithm);

  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void update(std::string_view bytes);
  // The digest of everything given so far, in lower-case hex. Further updates start over.
  std::string hex();

 private:
  struct State;
  explicit Digest(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The digests of a stream's content for each algorithm, read once in blocks of `block_size`
// bytes. std::nullopt when the stream cannot be read or an algorithm is not supported; reads at
// most `limit` bytes when it is given (a file that grows while it is read).
std::optional<std::vector<std::string>> stream_digests(std::istream& in,
                                                       const std::vector<std::string>& algorithms,
                                                       std::optional<unsigned long long> limit = {},
                                                       size_t block_size = 8192);

}  // namespace tavo
