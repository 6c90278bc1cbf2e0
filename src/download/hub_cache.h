// Bytes already on this machine: the hub's shared local cache, where other
// hub tools keep what they downloaded. A repository's files lie under
// models--OWNER--NAME/, each stored file once as blobs/<its SHA-256>. The
// cache is only ever read: nothing here writes, renames, locks or deletes
// anything in it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/fd.h"
#include "common/records.h"
#include "common/result.h"
#include "download/transfer.h"

namespace tavix::download {

// A blob of the cache, open for reading.
struct CachedBlob {
  UniqueFd fd;
  std::string path;
  std::int64_t size = 0;
};

// Looks for blobs/<digest> below cacheRoot: first in repoID's own folder,
// then in every other models--* folder in name order, one look per folder
// and nothing else read. Only a regular file, not a link, counts, and only
// one of exactly size bytes when size is given: a blob another tool is still
// writing bears another name until it is complete, and one written in place
// has the wrong size or, at worst, fails the digest check of whoever reads
// it. Nothing when the digest is not 64 lower-case hex characters or nothing
// fits.
std::optional<CachedBlob> findCachedBlob(const std::string& cacheRoot, const std::string& repoID,
                                         const std::string& digest, std::optional<std::int64_t> size);

// The bytes of the quant's files that would come from the cache as reflinks,
// which need no free space: files with a digest, not yet in downloadDir,
// whose blob (of the listed size, where the listing gave one) clones onto
// downloadDir's file system, tried on an unnamed file that vanishes at once.
// 0 when cacheRoot is empty.
std::int64_t reflinkableBytes(const std::string& cacheRoot, const Quant& quant, const std::string& repoID,
                              const FileHashes& fileHashes, const FileSizes& listedSizes,
                              const std::string& downloadDir);

// Copies size bytes from in to out (from the start of each) and hashes
// them, reading each chunk once: while this thread reads the next chunk, one
// thread hashes and one writes the chunks before it, in order, so the copy
// takes about as long as the slowest of reading, hashing and writing, and
// holds a few chunks of memory. advance hears of every chunk read and may
// stop the copy with its error. Returns the digest; the error of a read or
// of advance, or "FROM ended after N of SIZE bytes" when in is shorter; or
// the error of a write or flush of out, whose errno goes to writeError.
// Either way no thread of the copy outlives it.
Result<std::string> copyHashed(int in, const std::string& from, int out, const std::string& to, std::int64_t size,
                               const std::function<Status(std::size_t)>& advance, int& writeError);

// Puts the repository file path in place at downloadDir/path from a blob of
// the cache with its digest and size, printing "Reusing PATH from the local
// hub cache..." and the progress line. The blob is cloned when the file
// system can (no byte copied) and copied otherwise, into a temporary file
// beside the destination; either way every byte of that file is hashed (the
// copy while it is written) and only a file with the expected digest is
// renamed into place, flushed, replacing any partial file there. Returns true
// when the file is in place; false when there is nothing to reuse, or the
// copy failed or did not match (a line says so, the copy is removed and the
// file is to be downloaded); "download cancelled" on a cancel request, or the
// write error when the disk is full (nothing left behind).
Result<bool> reuseFromHubCache(const DownloadContext& context, const std::string& cacheRoot, const std::string& repoID,
                               const std::string& path, const std::string& downloadDir, const std::string& digest,
                               std::int64_t size, const QuantProgress& quant);

}  // namespace tavix::download
