// Makes UTF-8 the character set of the calling thread's locale for as long as
// a Utf8TextScope lives, so that libraries converting names by the current
// locale (the archive library does, for names stored as UTF-16) deliver
// UTF-8 whatever the process's locale is. Other threads are not affected;
// scopes nest. When no UTF-8 locale exists the thread's locale is left as it is.
#pragma once

class Utf8TextScope {
 public:
  Utf8TextScope();
  ~Utf8TextScope();
  Utf8TextScope(const Utf8TextScope&) = delete;
  Utf8TextScope& operator=(const Utf8TextScope&) = delete;

 private:
  void* previous_ = nullptr;
};
