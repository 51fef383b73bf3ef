/*
 * Feeds bytes into OpenSSL digest contexts block by block and computes several hashes in one pass
 * over a stream. create() hands out a Digest only with an initialised context, so update() and
 * hex() do not check for one. stream_digests() builds its digests first, gives each block to all
 * of them and returns the hex texts in the order of the names.
 */
#include "common/digest.h"

#include <openssl/evp.h>

#include <array>

#include "common/encoding.h"

namespace tavo {

namespace {
const EVP_MD* algorithm_by_name(std::string_view name) {
  std::string lower = to_lower(name);
  if (lower == "md5") return EVP_md5();
  if (lower == "sha1") return EVP_sha1();
  if (lower == "sha256") return EVP_sha256();
  if (lower == "sha512") return EVP_sha512();
  return nullptr;
}
}  // namespace

struct Digest::State {
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context does nothing, so create() can drop a half-filled State at its early
  // returns.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, because the unique_ptr must be able to delete it. A
// moved-from Digest holds no State and must not be updated or read.
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

bool Digest::supports(std::string_view algorithm) { return algorithm_by_name(algorithm); }

std::optional<Digest> Digest::create(std::string_view algorithm) {
  auto state = std::make_unique<State>();
  state->md = algorithm_by_name(algorithm);
  if (!state->md) return std::nullopt;
  state->ctx = EVP_MD_CTX_new();
  if (!state->ctx || EVP_DigestInit_ex(state->ctx, state->md, nullptr) != 1) return std::nullopt;
  return Digest(std::move(state));
}

void Digest::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Digest::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  // Finalising closes the context, so it is initialised again with the remembered algorithm before
  // update() may follow.
  EVP_DigestInit_ex(state_->ctx, state_->md, nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out.data()), len));
}

std::optional<std::vector<std::string>> stream_digests(std::istream& in,
                                                       const std::vector<std::string>& algorithms,
                                                       std::optional<unsigned long long> limit,
                                                       size_t block_size) {
  std::vector<Digest> digests;
  for (const auto& name : algorithms) {
    auto digest = Digest::create(name);
    if (!digest) return std::nullopt;
    digests.push_back(std::move(*digest));
  }
  if (!in) return std::nullopt;
  std::string block(block_size == 0 ? 8192 : block_size, '\0');
  unsigned long long left = limit.value_or(~0ULL);
  while (left > 0 && in) {
    // With 8192-byte blocks and a limit of 10000, the reads ask for 8192 and then 1808 bytes.
    auto want = static_cast<std::streamsize>(std::min<unsigned long long>(block.size(), left));
    in.read(block.data(), want);
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    for (auto& digest : digests) digest.update(std::string_view(block.data(), got));
    left -= static_cast<unsigned long long>(got);
  }
  // A short last read sets failbit as well as eofbit, so only badbit means a read error here.
  if (in.bad()) return std::nullopt;
  std::vector<std::string> out;
  for (auto& digest : digests) out.push_back(digest.hex());
  return out;
}

}  // namespace tavo
