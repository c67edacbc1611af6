// SPDX-License-Identifier: Apache-2.0
// Writes the end-to-end fixtures, each built from named parts by the project's
// own packer and then mutated: make_images OUTDIR
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "image_builder.h"
#include "temp_dir.h"

namespace {
// Regions away from their partitions' starts: the address alone decides the
// device and the offset.
image_parts moved_parts() {
  image_parts p = regular_parts();
  p.layout_table = layout_of({{"kernel", 0x80000 + 0x200000, 0}, {"rootfs-r", 0x580000, 0}});
  return p;
}

bytes kernel_length_past_payload() {
  image_parts p = regular_parts();
  bytes img = pack_image(p);
  size_t at = 1032 + 4 + p.nvram.size();
  set_le32(img, at, uint32_t(p.kernel.size() + 4 + p.rootfs_r.size() + 1));
  seal_image(img);
  return img;
}

// A kernel of more than one run of the burner's checked reads.
image_parts big_kernel_parts() {
  image_parts p = regular_parts();
  p.kernel = pattern(150000, 77);
  return p;
}

const std::map<std::string, std::function<bytes()>> kImages = {
    {"big_kernel.bin", [] { return pack_image(big_kernel_parts()); }},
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
    {"other_map.bin",
     [] {
       image_parts p = regular_parts();
       p.layout_table = layout_of({{"kernel", 0x20000000, 0}, {"rootfs-r", 0x480000, 0}});
       return pack_image(p);
     }},
    {"moved.bin", [] { return pack_image(moved_parts()); }},
    {"across_boundary.bin",
     [] {
       image_parts p = regular_parts();
       p.layout_table = layout_of({{"kernel", 0x480000 - 0x800, 0}, {"rootfs-r", 0x480000, 0}});
       return pack_image(p);
     }},
    {"into_tag.bin",
     [] {
       image_parts p = regular_parts();
       p.layout_table = layout_of({{"kernel", 0x80000, 0}, {"rootfs-r", 0x480000 + 0x6FD800, 0}});
       return pack_image(p);
     }},
    {"broken_bundle.bin",
     [] {
       image_parts p = full_parts();
       set_le32(p.bundle, 24 + 8 * 2 + 4, 0x100000);  // u_boot runs past the bundle
       return pack_image(p);
     }},
};

// What the standard device's flash must hold after a good burn of these parts,
// worked out from the layout alone: each region at its address, the rest
// erased, and the rootfs size tag in the last page of mtd2.
const uint32_t kPartitionSizes[5] = {0x80000, 0x400000, 0x700000, 0x400000, 0x400000};

void place(std::vector<bytes> &flash, uint32_t address, const bytes &data) {
  uint32_t start = 0;
  for (int i = 0; i < 5; start += kPartitionSizes[i], i++) {
    if (address < start + kPartitionSizes[i]) {
      std::copy(data.begin(), data.end(), flash[i].begin() + (address - start));
      return;
    }
  }
}

// `kernel_bytes` of the kernel were written (all of it by default).
void write_expected_flash(const std::string &dir, const image_parts &p,
                          uint32_t kernel_at = 0x80000, uint32_t rootfs_at = 0x480000,
                          size_t kernel_bytes = SIZE_MAX) {
  std::vector<bytes> flash;
  for (uint32_t size : kPartitionSizes) flash.push_back(bytes(size, 0xFF));
  auto pieces = bundle_pieces();
  kernel_bytes = std::min(kernel_bytes, p.kernel.size());
  place(flash, kernel_at, bytes(p.kernel.begin(), p.kernel.begin() + long(kernel_bytes)));
  place(flash, rootfs_at, p.rootfs_r);
  if (p.full) {
    place(flash, 0xB80000, p.rescue);
    place(flash, 0x0, pieces[1]);
    place(flash, 0x20000, pieces[2]);
    place(flash, 0x40000, pieces[3]);
    place(flash, 0x60000, pieces[4]);
  }
  set_le32(flash[2], 0x6FF800 + 2044, uint32_t(p.rootfs_r.size()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 5; i++) write_file(dir + "/mtd" + std::to_string(i) + ".bin", flash[i]);
  for (int i = 0; i < 5; i++) {
    std::string erased = dir + "/../erased/mtd" + std::to_string(i) + ".bin";
    std::filesystem::create_directories(dir + "/../erased");
    write_file(erased, bytes(kPartitionSizes[i], 0xFF));
  }
}
}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_images OUTDIR\n");
    return 2;
  }
  std::string out = argv[1];
  for (auto &[name, make] : kImages) write_file(out + "/" + name, make());
  write_expected_flash(out + "/flash/regular", regular_parts());
  write_expected_flash(out + "/flash/full", full_parts());
  write_expected_flash(out + "/flash/moved", moved_parts(), 0x280000, 0x580000);
  // A kernel refused from its first run on, or from its second.
  write_expected_flash(out + "/flash/regular_without_kernel", regular_parts(), 0x80000, 0x480000,
                       0);
  write_expected_flash(out + "/flash/big_kernel_first_run", big_kernel_parts(), 0x80000, 0x480000,
                       0x10000);
  return 0;
}
