// Turning a quant's download folder into its final model file, or files, in
// the output directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/result.h"

namespace tavix::finalize {

// Name tests on a base name; bytes are compared, so letter case matters.
bool isGGUFName(std::string_view base);        // at least 5 bytes, ends in ".gguf"
bool isFirstShardName(std::string_view base);  // holds "-00001-of-", ends in ".gguf"

// Creates outputDir, then produces outputDir/finalName (the quant's output
// file name) from the quant's own files in downloadDir (never from whatever
// else lies there): one file is renamed into place; shards are
// merged by the tool at llamaSplitPath, or kept unmerged by keepSplitFiles
// when llamaSplitPath is empty. A merge writes a hidden temporary file beside
// the final path and renames it into place only when the tool succeeded, so
// a failed or interrupted merge never leaves a partial model under the final
// name. Every file that gets a final name carries a mark of what it was
// verified against (its digest in fileHashes, or for a merged model the
// shards' digests, when all are known) so a later run can recognise it
// without reading it. The caller vouches that the quant's files with a digest
// were verified against it. Each
// rename into outputDir is followed by a sync of outputDir, so a final name
// that survives a power cut always names complete bytes.
// Prints its progress lines; returns the first failure, with the download
// folder left as it was for a later run. *mergeFailed (when given) tells
// whether the failure was the merge itself (the tool, or what it wrote) on a
// set of shards that reads as one model, which a re-run merges again.
Status finalizeModel(const Quant& quant, const std::string& downloadDir, const std::string& outputDir,
                     const std::string& finalName, const std::string& llamaSplitPath, const FileHashes& fileHashes = {},
                     bool* mergeFailed = nullptr);

// What a merge needs that can be checked before any byte is downloaded: the
// tool resolves to an executable file (as runCommandInherit looks it up), and
// neither the download folder nor outputDir/finalName would read as an option
// to the tool. Returns the first problem as the error.
// The tool's path has been looked up by the caller: a bare name is not
// searched for here.
Status checkMergeTool(const std::string& llamaSplitPath, const std::string& downloadDir, const std::string& outputDir,
                      const std::string& finalName);

// Moves each of the quant's files, at its repository path below downloadDir,
// to outputDir under that base name, in Files order, printing a line per
// file, and marks each moved file with its digest in fileHashes (as
// finalizeModel does). Stops at the first failure: "file <name> not found in
// <dir>" or the error of moveFile; files moved before it stay moved.
Status keepSplitFiles(const Quant& quant, const std::string& downloadDir, const std::string& outputDir,
                      const FileHashes& fileHashes = {});

}  // namespace tavix::finalize
