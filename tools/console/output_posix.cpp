/*
 * Ordinary text goes through stdio with a flush after each write, a handler's text straight to the
 * descriptor.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "console/output.h"

namespace velmora::tool {

namespace {

void WriteStream(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void WriteOut(std::string_view text) { WriteStream(stdout, text); }
void WriteErr(std::string_view text) { WriteStream(stderr, text); }

void WriteErrFromHandler(std::string_view text) {
  while (!text.empty()) {
    // write() may take only part of the text, so the loop goes on with the rest.
    const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace velmora::tool
