// The one conversion of the kernel's file status into FileStatus, shared by
// the Linux file services.
#pragma once

#include <sys/stat.h>

#include "platform/file_system.h"

inline FileStatus to_file_status(const struct stat& st) {
  FileStatus out;
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.symlink = S_ISLNK(st.st_mode);
  out.size = static_cast<std::int64_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  return out;
}
