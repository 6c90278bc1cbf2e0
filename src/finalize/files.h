// File-system steps of finalization: creating the output directory, finding a
// downloaded file below its folder and moving a file into place.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavix::finalize {

// Answers whether a base name (the last element of a path) is the one sought.
using NameTest = std::function<bool(std::string_view)>;

// Path of the first non-directory entry at or below root whose base name
// passes test, walking depth first with each directory's entries in ascending
// byte order and without following links. Entries that vanish or cannot be
// read are passed over; empty text when nothing matches or root is missing.
std::string findFileRecursive(const std::string& root, const NameTest& test);

// Hidden name beside path for a file that is still being written, so that a
// half-written file never carries the final name: dir/.<name><suffix>.
std::string siblingTempPath(const std::string& path, std::string_view suffix);

// Flushes a finished file to stable storage before it replaces anything, so a
// crash cannot leave an empty file under the final name once the source is
// gone. Fails with "open <path>: reason" or "sync <path>: reason".
Status syncFile(const std::string& path);

// Flushes src (syncFile), renames it to dst and syncs dst's directory, so
// the final name survives a power cut and never names a partial file. Fails
// with the error of syncFile, with "rename src dst: reason", or, with dst
// already in place, with the error of syncDirectory.
Status renameIntoPlace(const std::string& src, const std::string& dst);

// Moves src to dst, replacing a file there, and syncs dst's directory. Within
// one file system this is a flush of src then a rename, and their errors
// ("sync src: reason", "rename src dst: reason") are returned. Across file systems the bytes are copied into a
// temporary file beside dst, flushed, and only then renamed onto dst; on any failure before that rename the temporary
// file is removed, dst is left as it was and src is untouched. src is deleted only after dst is in place and its
// directory synced; when that sync fails its error is returned and both files exist; when the deletion fails both files
// exist and "remove src: reason" is returned.
Status moveFile(const std::string& src, const std::string& dst);

}  // namespace tavix::finalize
