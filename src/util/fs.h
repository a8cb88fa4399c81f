// Files: whole-file reads and crash-safe replacement.
#pragma once

#include <string>
#include <sys/types.h>

#include <boost/json/value.hpp>

#include "util/error.h"

namespace tq {

// The whole file. A failure reads "<path>: <strerror>" and keeps the errno
// (ENOENT for a missing file).
Result<std::string> readFile(const std::string& path);

// Replaces the file at path with data so that readers and a crash at any
// moment see either the old or the new content, never a mix:
//  1. create ".<base>.<random digits>" exclusively in the same folder;
//  2. set its mode to `mode`;
//  3. when running as root and path exists, give it path's owner and group
//     (files of the unprivileged service stay its own when root edits them;
//     a failure here is ignored);
//  4. write, fsync, close; rename onto path; fsync the folder so the
//     rename itself survives a power cut.
// On failure the temporary file is removed and path is untouched.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The value as indented JSON (indentedJSON) written with writeFileAtomic.
Status writeFileAtomic(const std::string& path, const boost::json::value& value, mode_t mode);

}  // namespace tq
