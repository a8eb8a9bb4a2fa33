// download_file URL OUT: one download through the updater's downloader
// (src/platform/download*.cpp), written to OUT in the pieces it arrives in
// and hashed on the way by the updater's background hasher
// (src/feed/feed_hash.cpp), as the updater fetches a package; prints the
// hash. The benchmark's stand-in for the update's download step.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "feed/feed_hash.h"
#include "platform/download.h"

namespace {

class FileSink final : public velmora::platform::DownloadSink {
 public:
  explicit FileSink(int fd) : m_fd(fd) {}
  bool Start(const velmora::platform::DownloadStart&) override { return true; }
  bool Write(const void* data, std::size_t size) override {
    m_hasher.Add(data, size);
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t written = write(m_fd, bytes, size);
      if (written <= 0) return false;
      bytes += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }
  std::string Hash() { return velmora::HashText(m_hasher.Finish()); }

 private:
  int m_fd;
  velmora::BackgroundHasher m_hasher;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: download_file URL OUT\n");
    return 2;
  }
  const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  FileSink sink(fd);
  velmora::platform::Downloader downloader;
  velmora::platform::DownloadRequest request;
  request.url = argv[1];
  const velmora::platform::DownloadResult result = downloader.Get(request, sink);
  const std::string hash = sink.Hash();
  close(fd);
  if (result.outcome != velmora::platform::DownloadOutcome::kDone) {
    std::fprintf(stderr, "download_file: %s\n", result.detail.c_str());
    return 1;
  }
  std::printf("%s\n", hash.c_str());
  return 0;
}
