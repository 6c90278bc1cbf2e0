/*
 * Turns bytes into a lower-case hex SHA-256 through OpenSSL, fed chunk by chunk or from a whole
 * file; an OpenSSL failure is remembered in ok_ and reported only by hex().
 */
#include "download/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/fd.h"
#include "common/fs.h"

namespace tavix::download {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const char* data, std::size_t size) {
  if (ok_) ok_ = EVP_DigestUpdate(ctx_, data, size) == 1;
}

Result<std::string> Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &length) != 1) return Error{"SHA-256 computation failed"};
  // A finalized context takes no more data, so a later update does nothing and a second hex()
  // returns the error.
  ok_ = false;
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: byte 0xa7 becomes digits[10] then digits[7], giving "a7".
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  return text;
}

Result<std::string> computeSHA256(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError("open", path, errno);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256 digest;
  Status read = forEachChunk(fd.get(), path, [&](std::string_view chunk) -> Status {
    digest.update(chunk.data(), chunk.size());
    return {};
  });
  // Without this return, a read that broke off would yield the digest of a mere prefix.
  if (!read) return read.error();
  return digest.hex();
}

}  // namespace tavix::download
