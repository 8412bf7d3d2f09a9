// A shared object preloaded into a test program in place of the C library's
// syslog: every record is appended to the file PELKUSB_SYSLOG_CAPTURE names,
// as "<priority> <length>:<text>\n", so that a test reads back exactly the
// records the program sent, embedded line ends included.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void Capture(int priority, const char *format, va_list arguments) {
  const char *path = std::getenv("PELKUSB_SYSLOG_CAPTURE");
  if (path == nullptr) return;
  char text[8192];
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  if (length < 0) return;
  std::FILE *file = std::fopen(path, "ab");
  if (file == nullptr) return;
  std::fprintf(file, "%d %d:%s\n", priority, length, text);
  std::fclose(file);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void syslog(int priority, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Capture(priority, format, arguments);
  va_end(arguments);
}

// What syslog becomes in a program built with _FORTIFY_SOURCE.
extern "C" __attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Capture(priority, format, arguments);
  va_end(arguments);
}
