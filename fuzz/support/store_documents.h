// What the document fuzz targets share: an application handle whose data folder lies in the
// process's private temporary folder, a way to put a document in place as another program would,
// and the cleanup that keeps one input's files from steering the next.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/app.h"
#include "common/json.h"

namespace velkor::fuzz {

// One handle per process. Its runtime folder is `store_runtime_dir()`. The first call also swaps
// in document file calls that skip the flush to disk: the writes are the same, only durability
// (which a fuzzer does not need) is given up, so a run costs microseconds instead of a disk sync.
const app::App& store_app();
std::filesystem::path store_runtime_dir();
// A second handle with a data folder of its own, for a target that needs documents elsewhere.
const app::App& other_store_app();

// Replaces `path` by exactly `bytes`, by rename like every writer of the documents, so the file's
// stamp (device, inode, size, time) is never one a cache of this process could still know.
void put_document(const std::filesystem::path& path, std::string_view bytes);

// Removes a document (for a run that starts with none) and every backup and temporary file left
// in the runtime folder.
void remove_document(const std::filesystem::path& path);
void remove_leftovers();

// The whole file's bytes; empty when there is none.
std::string file_bytes(const std::filesystem::path& path);

// Whether the value's text parses again, that is whether a document holding it could be read.
bool readable_when_written(const Json& value);

// The error every document writer answers for a value nested deeper than the reader accepts.
inline constexpr std::string_view kTooDeepToWrite = "Failed to serialize JSON: recursion limit exceeded";

// Equality of two documents as they read on disk, with both written out for a failure report.
void check_same_document(const Json& a, const Json& b, std::string_view what);

}  // namespace velkor::fuzz
