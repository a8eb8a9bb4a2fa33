// The LZO library's safe LZO1X decompressor alone, on the body of one
// LZO1X package, from memory to memory: prints the seconds the call took.
//   lzo_decompress PACKAGE
#include <lzo/lzo1x.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: lzo_decompress PACKAGE\n", stderr);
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
  const std::uint32_t size = file[8] | file[9] << 8 | file[10] << 16 | static_cast<std::uint32_t>(file[11]) << 24;
  std::vector<unsigned char> out(std::size_t{size} + 16);
  lzo_uint produced = out.size();
  const auto start = std::chrono::steady_clock::now();
  const int result = lzo1x_decompress_safe(file.data() + 12, file.size() - 12, out.data(), &produced, nullptr);
  const auto stop = std::chrono::steady_clock::now();
  if ((result != LZO_E_OK && result != LZO_E_INPUT_NOT_CONSUMED) || produced != size) {
    std::fprintf(stderr, "lzo_decompress: failed (%d)\n", result);
    return 1;
  }
  std::printf("%.3f\n", std::chrono::duration<double>(stop - start).count());
  return 0;
}
