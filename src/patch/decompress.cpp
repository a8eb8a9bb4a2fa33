#include "patch/decompress.h"

#include <bzlib.h>
#include <lzo/lzo1x.h>

#include <climits>

namespace velmora {

bool LzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

DecompressStatus DecompressBzip2(const unsigned char* source, std::size_t sourceLength,
                                 unsigned char* destination, std::size_t capacity,
                                 std::size_t* produced) {
  *produced = 0;
  // The library counts in unsigned int. A destination larger than that can
  // only be offered in part; a body that big cannot decode to its size
  // anyway.
  unsigned int destinationLength =
      capacity > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(capacity);
  if (sourceLength > UINT_MAX) return DecompressStatus::kFailed;
  // The library's source pointer is not const but it does not write there.
  char* sourceBytes = reinterpret_cast<char*>(const_cast<unsigned char*>(source));
  const int result =
      BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(destination), &destinationLength,
                                 sourceBytes, static_cast<unsigned int>(sourceLength),
                                 /*small=*/0, /*verbosity=*/0);
  if (result != BZ_OK) return DecompressStatus::kFailed;
  *produced = destinationLength;
  return DecompressStatus::kOk;
}

DecompressStatus DecompressLzo1x(const unsigned char* source, std::size_t sourceLength,
                                 unsigned char* destination, std::size_t capacity,
                                 std::size_t* produced) {
  *produced = 0;
  if (!LzoReady()) return DecompressStatus::kFailed;
  lzo_uint outLength = capacity;
  const int result = lzo1x_decompress_safe(source, sourceLength, destination, &outLength,
                                           /*wrkmem=*/nullptr);
  if (result != LZO_E_OK && result != LZO_E_INPUT_NOT_CONSUMED) return DecompressStatus::kFailed;
  *produced = outLength;
  return DecompressStatus::kOk;
}

}  // namespace velmora
