/*
 * Supplies the Linux path and file helpers: status lookups, path string arithmetic, folder
 * creation and listing, whole-file reading, and writes and renames flushed so they survive a power
 * cut. Paths are byte strings used as they are, so conversion to and from UTF-8 is a plain copy.
 * write_file_atomic writes a uniquely named temporary file, fsyncs it, renames it over the target
 * and then fsyncs the folder. walk_folder visits a tree depth first through walk_one, passing
 * files and errors to the FolderWalk callbacks and stopping early once cancelled.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/linux/stat_conversion.h"
#include "platform/random.h"

NativePath to_native(std::string_view utf8) { return NativePath(utf8); }
std::string from_native(const NativePath& path) { return path; }

namespace {

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  // At most 1048576 bytes per call, so a 3.5 MiB buffer takes at least four writes; a zero-byte
  // write counts as failure.
  constexpr std::size_t kPiece = 1048576;
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n < kPiece ? n : kPiece);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

bool file_status(const NativePath& path, FileStatus& out, bool follow, int* err) {
  struct stat st {};
  // `follow` picks stat (the link's target) or lstat (the link itself); `err` is written only on
  // failure.
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (err) *err = errno;
    return false;
  }
  fill_file_status(st, out);
  return true;
}

bool is_real_directory(const NativePath& path) {
  FileStatus st;
  // Uses lstat, so a link to a folder is not a real directory.
  return file_status(path, st, /*follow=*/false) && st.directory;
}

bool path_exists(const NativePath& path) {
  FileStatus st;
  // Does not follow links, so a dangling link still exists.
  return file_status(path, st, /*follow=*/false);
}

std::string error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  return std::string(strerror_r(err, buf, sizeof buf));
}

NativePath join_path(const NativePath& base, std::string_view name) {
  // An absolute name replaces the base: join_path("/a", "/x") gives "/x", while "/a" or "/a/" with
  // "b" gives "/a/b", and an empty base gives just the name.
  if (!name.empty() && name.front() == '/') return NativePath(name);
  if (base.empty()) return NativePath(name);
  NativePath out = base;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

NativePath parent_path(const NativePath& path) {
  const auto slash = path.find_last_of('/');
  // "/a/b" gives "/a", "/a" gives "/", and "a" gives "" because it has no slash.
  if (slash == NativePath::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_name(const NativePath& path) {
  const auto slash = path.find_last_of('/');
  // A path without a slash is returned whole.
  return slash == NativePath::npos ? path : path.substr(slash + 1);
}

bool create_directories(const NativePath& path) {
  if (path.empty()) return false;
  if (is_real_directory(path)) return true;
  FileStatus st;
  // This check follows links, so a link to a folder also counts as done.
  if (file_status(path, st) && st.directory) return true;
  const NativePath parent = parent_path(path);
  // Recursion ends at "/" (its own parent) or at "" for a relative name; the parent's result is
  // ignored and the mkdir below reports failure.
  if (!parent.empty() && parent != path) create_directories(parent);
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  // EEXIST means another creator got there first, which is accepted only if the name is now a
  // folder.
  return errno == EEXIST && file_status(path, st) && st.directory;
}

bool sync_directory(const NativePath& dir) {
  // An empty path means the current folder; O_DIRECTORY makes this fail on anything else.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool write_file_atomic(const NativePath& target, std::string_view content) {
  return write_file_atomic(target, as_bytes(content));
}

bool write_file_atomic(const NativePath& target, ByteSpan content) {
  const NativePath parent = parent_path(target);
  if (!parent.empty() && !create_directories(parent)) return false;
  NativePath temp;
  int fd = -1;
  try {
    for (int attempt = 0; attempt < 32 && fd < 0; ++attempt) {
      // The temporary name sits next to the target, so the rename stays within one file system and
      // replaces the target in one step. Only EEXIST leads to another of the 32 tries.
      temp = target + ".tmp-" + random_hex(12);
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 && errno != EEXIST) return false;
    }
  } catch (...) {
    // random_hex may throw; that is turned into a plain failure.
    return false;
  }
  if (fd < 0) return false;
  bool ok = write_all(fd, content.data(), content.size());
  ok = ok && ::fsync(fd) == 0;
  // close runs even after a failed write or fsync, so the descriptor is never leaked.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The content is in place; flushing the folder makes the rename durable.
  sync_directory(parent);
  return true;
}

std::string read_whole_file(const NativePath& path) {
  // O_NONBLOCK keeps a FIFO from hanging the open; the S_ISREG check then rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Failure and an empty file both give an empty string.
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // A read error ends the loop and returns whatever was read before it.
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

bool remove_file(const NativePath& path) { return ::unlink(path.c_str()) == 0; }

bool rename_replace(const NativePath& from, const NativePath& to) {
  // Write-through: the moved file's data reaches the disk before the new name
  // does, so a power cut never leaves the target name on an empty or partial file.
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    // O_NOFOLLOW makes the open fail on a link, and any failed open just skips the flush; the
    // rename below still runs.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;  // EINVAL: a file that cannot be synced, such as a FIFO
    ::close(fd);
    if (!synced) return false;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  sync_directory(parent_path(to));
  const NativePath from_dir = parent_path(from);
  if (from_dir != parent_path(to)) sync_directory(from_dir);
  return true;
}

bool list_directory(const NativePath& dir, std::vector<DirEntry>& out, int* err) {
  out.clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (err) *err = errno;
    return false;
  }
  for (;;) {
    // errno is cleared before each readdir so that a null result with errno 0 means the end rather
    // than an error.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry entry;
    entry.name = e->d_name;
    FileStatus st;
    const NativePath full = join_path(dir, entry.name);
    // lstat decides `symlink` and stat decides `regular` and `directory`, so a dangling link is
    // listed as a link that is neither; an entry whose status fails is still listed.
    if (file_status(full, st, false)) entry.symlink = st.symlink;
    if (file_status(full, st, true)) {
      entry.regular = st.regular;
      entry.directory = st.directory;
    }
    out.push_back(std::move(entry));
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) {
    if (err) *err = e;
    return false;
  }
  return true;
}

namespace {

// Reads one folder's names, then closes it before descending, so the depth of
// the tree never costs open file handles.
void walk_one(const NativePath& dir, const FolderWalk& walk, bool& stop) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (walk.on_error) walk.on_error(dir, "Couldn't read folder: " + error_text(errno));
    return;
  }
  std::vector<std::string> names;
  // Remembers the last path handled so that an error while reading the listing is reported against
  // it.
  NativePath last = dir;
  int advance_error = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      advance_error = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    // `stop` is shared by every level of the recursion, so one cancellation unwinds the whole
    // walk.
    if (stop || (walk.cancelled && walk.cancelled())) {
      stop = true;
      return;
    }
    const NativePath full = join_path(dir, name);
    last = full;
    FileStatus lst;
    int err = 0;
    if (!file_status(full, lst, false, &err)) {
      if (err == ENOENT) continue;  // vanished since it was listed
      if (walk.on_error) walk.on_error(full, "Couldn't inspect path: " + error_text(err));
      continue;
    }
    // lstat said folder, so links to folders are never descended and cannot form loops; `descend`
    // may still veto a folder.
    if (lst.directory) {
      if (!walk.descend || walk.descend(full)) walk_one(full, walk, stop);
      continue;
    }
    FileStatus st = lst;
    if (lst.symlink && !file_status(full, st, true, &err)) {
      // A dangling or looping link names nothing to scan; a target that
      // cannot be reached (access denied, I/O error) is a file left unchecked.
      if (err != ENOENT && err != ENOTDIR && err != ELOOP && walk.on_error)
        walk.on_error(full, "Couldn't inspect path: " + error_text(err));
      continue;
    }
    // A link to a regular file is reported under the link's own path.
    if (st.regular && walk.on_file) walk.on_file(full);
  }
  if (advance_error != 0 && walk.on_error)
    walk.on_error(last, "Couldn't continue reading folder: " + error_text(advance_error));
}

}  // namespace

void walk_folder(const NativePath& root, const FolderWalk& walk) {
  bool stop = false;
  walk_one(root, walk, stop);
}
