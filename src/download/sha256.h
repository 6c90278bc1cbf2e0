// SHA-256 of downloads: a streaming digest, and the digest of a file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"

struct evp_md_ctx_st;

namespace tavix::download {

// Streaming SHA-256 through OpenSSL, which uses the CPU's SHA instructions.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, std::size_t size);

  // Lower-case hex digest; call once. Fails only when OpenSSL itself failed.
  Result<std::string> hex();

 private:
  evp_md_ctx_st* ctx_;
  bool ok_ = false;
};

// SHA-256 of the file at path as 64 lower-case hex characters, or the open or
// read error.
Result<std::string> computeSHA256(const std::string& path);

}  // namespace tavix::download
