// Writes the end-to-end fixtures, each built from named parts by the project's
// own packer and then mutated: make_images OUTDIR
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "image_builder.h"
#include "temp_dir.h"

namespace {
bytes kernel_length_past_payload() {
  image_parts p = regular_parts();
  bytes img = pack_image(p);
  size_t at = 1032 + 4 + p.nvram.size();
  set_le32(img, at, uint32_t(p.kernel.size() + 4 + p.rootfs_r.size() + 1));
  seal_image(img);
  return img;
}

const std::map<std::string, std::function<bytes()>> kImages = {
    {"regular.bin", [] { return pack_image(regular_parts()); }},
    {"full.bin", [] { return pack_image(full_parts()); }},
    {"bad_crc.bin",
     [] {
       bytes b = pack_image(regular_parts());
       b[b.size() - 16] ^= 0x5A;
       return b;
     }},
    {"bad_length.bin",
     [] {
       bytes b = pack_image(regular_parts());
       b.push_back(0);
       return b;
     }},
    {"broken_chain.bin", kernel_length_past_payload},
};
}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_images OUTDIR\n");
    return 2;
  }
  for (auto &[name, make] : kImages) write_file(std::string(argv[1]) + "/" + name, make());
  return 0;
}
