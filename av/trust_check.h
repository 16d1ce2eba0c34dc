// Whether a file is exempt from AI detections: signed by a trusted publisher,
// or part of the operating system. Pure queries.
#pragma once

#include <string>

#include "platform/file_system.h"

namespace av {

// True when the file's signature verifies; *publisher then holds the signer's
// name (may be empty). With `expected`, only that file version is vouched for:
// the file checked must be it before and after the check.
bool is_signed_by_trusted_publisher(const NativePath& path, std::string& publisher,
                                    const FileStatus* expected = nullptr);
// True when the file's canonical path (links, "." and ".." resolved, a relative
// path taken from the working folder) lies strictly below an operating-system
// or program folder, compared component by component, so every spelling of one
// file gets the same answer. With `expected`, the file at that canonical path
// must be that file version, so a name swapped for a link earns nothing.
bool is_operating_system_file(const NativePath& path, const FileStatus* expected = nullptr);

}  // namespace av
