// velmora-key-check [--published] [--raw-key OUT] FILE: run by the build,
// at configure time, on each publisher key file before it is built into
// the programs. It applies the programs' own rules (the key file text of
// src/patch/key_text.cpp and the trust check of tools/keys/), so a file the
// build accepts is one every program reads. Prints the key's 64
// hexadecimal digits, and with --raw-key writes its 32 bytes to OUT, from
// which the build takes the key id; or prints the problem, naming the
// file, on standard error with exit status 1; never the file's text.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "keys/key_file_trust.h"
#include "patch/key_text.h"

int main(int argc, char** argv) {
  // --published: a key published on purpose, whose owner does not matter.
  bool published = false;
  const char* rawOut = nullptr;
  int next = 1;
  for (; next < argc - 1; ++next) {
    const std::string option = argv[next];
    if (option == "--published") {
      published = true;
    } else if (option == "--raw-key" && next + 1 < argc - 1) {
      rawOut = argv[++next];
    } else {
      break;
    }
  }
  if (next != argc - 1) {
    std::fprintf(stderr,
                 "usage: velmora-key-check [--published] [--raw-key OUT] PUBLIC_KEY_FILE\n");
    return 2;
  }
  const char* file = argv[next];
  const std::filesystem::path path = file;
  if (const std::optional<std::string> problem = velmora::tool::KeyFileTrustProblem(path);
      problem && !published) {
    std::fprintf(stderr, "'%s' %s\n", file, problem->c_str());
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text;
  text.resize(velmora::kMaxKeyFileSize + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || !in.eof()) {
    std::fprintf(stderr, in.bad() ? "cannot read '%s'\n" : "'%s' is not a key file (too long)\n",
                 file);
    return 1;
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::string problem;
  const auto key = velmora::ParseKeyText(text, velmora::KeyKind::kPublic, &problem);
  if (!key) {
    if (problem == "this is a secret key file, not a public key file") {
      problem += " (give the public key file, keygen's second file; never build a secret key in)";
    }
    if (problem == "more than one key line") {
      problem += " (give each key a file of its own, listed with ';' in VELMORA_PUBLISHER_KEYS)";
    }
    std::fprintf(stderr, "'%s': %s\n", file, problem.c_str());
    return 1;
  }
  if (rawOut != nullptr) {
    std::ofstream out(rawOut, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(key->data()),
              static_cast<std::streamsize>(key->size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write '%s'\n", rawOut);
      return 1;
    }
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t byte : *key) std::printf("%c%c", kDigits[byte >> 4], kDigits[byte & 15]);
  std::printf("\n");
  return 0;
}
