// The call log: bounded, never following links, never failing a call.
#include "urt_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>

namespace vexa::clser {
namespace {

std::mutex& LogLock() {
  static std::mutex* m = new std::mutex;  // used from calls made during exit too
  return *m;
}

// Moves a full log aside. Only regular files are renamed or replaced.
void Rotate() {
  struct stat st;
  if (lstat(kUrtLogName, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < kUrtLogLimit) return;
  struct stat old;
  if (lstat(kUrtLogPrevious, &old) == 0 && !S_ISREG(old.st_mode)) return;
  rename(kUrtLogName, kUrtLogPrevious);
}

}  // namespace

UrtLog::UrtLog() : hold_(LogLock()) {
  Rotate();
  // No links followed, no blocking on a FIFO, nothing but a regular file written.
  int fd = open(kUrtLogName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st;
  // A log that could not be rotated is not let grow without end.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) >= 2 * kUrtLogLimit) {
    close(fd);
    return;
  }
  file_ = fdopen(fd, "a");
  if (!file_) close(fd);
}

UrtLog::~UrtLog() {
  if (file_) fclose(file_);
}

void UrtLog::Header(bool timeOnly) {
  if (!file_) return;
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[32];
  if (!timeOnly) {
    strftime(text, sizeof text, "%m/%d/%y", &local);
    fprintf(file_, "OS date:\t%s\t\n", text);
  }
  strftime(text, sizeof text, "%H:%M:%S", &local);
  fprintf(file_, "OS time:\t%s\t", text);
}

void UrtLog::Print(const char* format, ...) {
  if (!file_) return;
  va_list args;
  va_start(args, format);
  vfprintf(file_, format, args);
  va_end(args);
}

}  // namespace vexa::clser
