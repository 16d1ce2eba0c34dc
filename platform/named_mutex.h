// A cross-process ownership marker: the first process to claim a name holds
// it until it releases it or exits (however it exits, the operating system
// lets go). Never waited on: a claim succeeds or fails at once. Claiming needs
// only read access to the marker: a marker file this process cannot write
// (left by an administrator's run, or in a read-only folder) still works.
#pragma once

#include <string>

#include "platform/file_system.h"

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Claims the marker kept at `lock_path` (created when missing and the
  // folder allows it). True when this object now holds it, including when it
  // held it already. False when another process holds it, or when the marker
  // cannot be opened at all; `unusable()` then says why in one sentence.
  bool try_claim(const NativePath& lock_path);
  bool held() const { return fd_ >= 0; }
  // Empty after a claim that reached the marker (whatever its outcome).
  const std::string& unusable() const { return unusable_; }
  void release();

 private:
  int fd_ = -1;
  std::string unusable_;
};
