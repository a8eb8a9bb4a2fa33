// The LZO library's safe LZO1X decompressor alone, on the body of one
// LZO1X package, from memory to memory: prints the seconds the call took.
// With OUT, the floor of an apply: the package read whole, decompressed and
// the bytes written to OUT in pieces of 1 MiB (time it from outside).
//   lzo_decompress PACKAGE [OUT]
#include <lzo/lzo1x.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: lzo_decompress PACKAGE [OUT]\n", stderr);
    return 2;
  }
  if (lzo_init() != LZO_E_OK) return 1;
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) return 1;
  std::fseek(f, 0, SEEK_END);
  const long length = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  if (length < 12) return 1;
  std::vector<unsigned char> file(static_cast<std::size_t>(length));
  const bool read = std::fread(file.data(), 1, file.size(), f) == file.size();
  std::fclose(f);
  if (!read) return 1;
  const std::uint32_t size =
      file[8] | file[9] << 8 | file[10] << 16 | static_cast<std::uint32_t>(file[11]) << 24;
  // Not zeroed first, as the applier's buffer is not.
  const std::size_t capacity = std::size_t{size} + 16;
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
  unsigned char* out = buffer.get();
  lzo_uint produced = capacity;
  const auto start = std::chrono::steady_clock::now();
  const int result =
      lzo1x_decompress_safe(file.data() + 12, file.size() - 12, out, &produced, nullptr);
  const auto stop = std::chrono::steady_clock::now();
  if ((result != LZO_E_OK && result != LZO_E_INPUT_NOT_CONSUMED) || produced != size) {
    std::fprintf(stderr, "lzo_decompress: failed (%d)\n", result);
    return 1;
  }
  if (argc == 3) {
    std::FILE* out_file = std::fopen(argv[2], "wb");
    if (!out_file) return 1;
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    for (std::size_t at = 0; at < size; at += kPiece) {
      const std::size_t n = size - at < kPiece ? size - at : kPiece;
      if (std::fwrite(out + at, 1, n, out_file) != n) return 1;
    }
    if (std::fclose(out_file) != 0) return 1;
  }
  std::printf("%.3f\n", std::chrono::duration<double>(stop - start).count());
  return 0;
}
