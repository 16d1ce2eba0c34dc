// The one conversion from the kernel's file status to FileStatus, shared by
// every Linux source that asks for a status.
#pragma once

#include <sys/stat.h>

#include "platform/file_system.h"

inline void fill_file_status(const struct stat& st, FileStatus& out) {
  out = FileStatus{};
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.symlink = S_ISLNK(st.st_mode);
  out.size = static_cast<std::int64_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.owner = st.st_uid;
  out.mode = st.st_mode & 07777;
}
