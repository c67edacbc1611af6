// SPDX-License-Identifier: Apache-2.0
#include "create.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "assess.h"
#include "cli.h"
#include "control/sequence.h"
#include "files.h"
#include "layout_text.h"
#include "manifest.h"
#include "staging.h"

using namespace imgfmt;

// Builds a firmware image from its part files and writes it to the output path. create_command
// parses and checks the options, then gets the image bytes either from build_image or, with
// --from, from a manifest. build_image loads the layout, reads the sections, checks the total
// size, packs, and runs the result through the burner's own inspection. The output is replaced
// only after all of that has succeeded. The order of these names matters: a file's index here is
// its piece's index in the bundle, and extract writes the pieces under the same names.
const char *const kBundlePieceFiles[kBundlePieces] = {
    "flash_info.bin", "hw_setting.bin", "u_boot.bin", "u_env.bin", "flash_layout.bin", "u_logo.bin",
};

namespace {
// The chain walk needs every section to start below 2 GiB; the parts of a
// flash image are far smaller, so a part this large is a wrong file.
constexpr uint64_t kMaxPart = 1u << 30;
// The limit on each part does not bound their sum: a kernel and a rootfs of 1 GiB each come to
// 2147483648 bytes, one more than this allows.
constexpr uint64_t kMaxPayload = INT32_MAX;
// A default name is chosen after check_name has returned early on the empty option, so nothing
// checks it; it must stay different from kFullImageName.
constexpr const char *kRegularImageName = "firmware_r";

std::string check_kind(const create_options &o) {
  if (o.full && (o.bundle_dir.empty() || o.rescue.empty()))
    return "--full needs --bundle-dir and --rescue";
  // Parts that a regular image has no place for are refused, not dropped, so a forgotten --full
  // does not quietly produce the wrong kind.
  if (!o.full && !o.bundle_dir.empty()) return "--bundle-dir is only for a full image (--full)";
  if (!o.full && !o.rescue.empty()) return "--rescue is only for a full image (--full)";
  return "";
}

// The burner tells a full image from a regular one by this name alone.
std::string check_name(const create_options &o) {
  if (o.name.empty()) return "";
  if (o.name.size() > kNameSize)
    return "name \"" + o.name + "\" is longer than " + std::to_string(kNameSize) + " bytes";
  // The length test above guarantees that these kNameSize bytes cover the whole name. A longer
  // name such as "firmware_f2" differs where the shorter one ends and does not count as full.
  bool named_full = strncmp(o.name.c_str(), kFullImageName, kNameSize) == 0;
  if (o.full && !named_full)
    return "a full image must be named " + std::string(kFullImageName) +
           ": the burner would read it as a regular one";
  if (!o.full && named_full)
    return "a regular image must not be named " + std::string(kFullImageName) +
           ": the burner would read it as a full one";
  return "";
}

}  // namespace

// Looks only at the option values and opens no file. build_image calls it again, so its other
// callers get the same checks.
std::string check_create_options(const create_options &o) {
  if (o.out.empty()) return "no output file given";
  if (!o.from.empty()) {
    // Each field except out and from has to be listed here; a new option left out would be
    // silently ignored together with --from.
    bool others = !o.layout.empty() || !o.kernel.empty() || !o.rootfs.empty() || !o.nvram.empty() ||
                  !o.bundle_dir.empty() || !o.rescue.empty() || !o.name.empty() || o.full;
    return others ? "--from takes no other option: the manifest names every part" : "";
  }
  if (o.layout.empty()) return "--layout is required";
  if (o.kernel.empty()) return "--kernel is required";
  if (o.rootfs.empty()) return "--rootfs is required";
  std::string why = check_kind(o);
  // The name is checked only once the kind is consistent, because its rule depends on whether the
  // image is full.
  return why.empty() ? check_name(o) : why;
}

namespace {

// An empty region would make the burner refuse the image.
int read_part_at(int start, const std::string &path, const std::string &label, bool may_be_empty,
                 bytes *out, std::string *err) {
  if (read_input_at(start, path, label, kMaxPart, out, err) != 0) return -1;
  if (!may_be_empty && out->empty()) return *err = label + " is empty", -1;
  return 0;
}

int read_part(const char *part, const std::string &path, bool may_be_empty, bytes *out,
              std::string *err) {
  return read_part_at(AT_FDCWD, path, input_label(part, path), may_be_empty, out, err);
}

// The pieces are read from the directory as it was found, whatever its name
// leads to by then.
int read_bundle(const std::string &dir, bytes *bundle, std::string *err) {
  // Slot i receives file i of kBundlePieceFiles, which gives pack_bundle the pieces in directory
  // order.
  std::array<bytes, kBundlePieces> pieces;
  int fd = open_input_dir_at(AT_FDCWD, dir, input_label("the bundle directory", dir), err);
  if (fd < 0) return -1;
  int result = 0;
  for (size_t i = 0; result == 0 && i < kBundlePieces; i++)
    result = read_part_at(fd, kBundlePieceFiles[i],
                          input_label("the bundle piece", dir + "/" + kBundlePieceFiles[i]), false,
                          &pieces[i], err);
  // The loop stops at the first failure without returning, so this one close serves both outcomes
  // and err keeps the message of the piece that failed.
  close(fd);
  if (result != 0) return -1;
  *bundle = pack_bundle(pieces);
  return 0;
}

int read_sections(const create_options &o, image_parts *p, std::string *err) {
  if (read_part("the kernel", o.kernel, false, &p->kernel, err) != 0) return -1;
  if (read_part("the rootfs", o.rootfs, false, &p->rootfs_r, err) != 0) return -1;
  // A missing nvram stays an empty section; it is the one part that may also be an empty file.
  if (!o.nvram.empty() && read_part("the nvram", o.nvram, true, &p->nvram, err) != 0) return -1;
  if (!o.full) return 0;
  if (read_part("the rescue", o.rescue, false, &p->rescue, err) != 0) return -1;
  return read_bundle(o.bundle_dir, &p->bundle, err);
}

// Each section is preceded by a 4-byte word, and the bundle's word is there even in a regular
// image. A 100-byte kernel and a 200-byte rootfs without nvram give kLayoutSize + 16 + 300. The
// sum has to follow what pack_image lays out.
uint64_t payload_size(const image_parts &p) {
  uint64_t n = kLayoutSize + 4 + p.bundle.size() + 4 + p.nvram.size() + 4 + p.kernel.size() + 4 +
               p.rootfs_r.size();
  return p.full ? n + 4 + p.rescue.size() : n;
}

bool has_region(const std::vector<layout_region> &regions, const char *name) {
  for (const layout_region &r : regions)
    if (r.name == name) return true;
  return false;
}

std::string missing_regions(const create_options &o, const std::vector<layout_region> &regions) {
  std::string out;
  // The names come from the burner's own sequence for this kind of image, so the warnings follow
  // any change made to it.
  const burn_sequence &seq = sequence_for(o.full);
  for (int s = 0; s < seq.step_count; s++)
    for (int i = 0; i < seq.steps[s].region_count; i++)
      if (!has_region(regions, seq.steps[s].regions[i].name))
        out += o.layout + ": no region \"" + seq.steps[s].regions[i].name +
               "\"; imgwrite would refuse this image\n";
  return out;
}

// The packer and the burner share one format definition; reading the result
// back through the burner's walk catches a part that breaks it.
int self_check(const bytes &image, std::string *err) {
  image_info info;
  char why[160];
  if (inspect_image(image.data(), image.size(), &info, why, sizeof why) == IMAGE_OK) return 0;
  return *err = "the packed image does not pass the burner's checks: " + std::string(why), -1;
}

// Each spec sets exactly one of the two pointers, and take_option uses the flag whenever it is not
// null.
int parse_create_args(int argc, char **argv, create_options *o, bool *help, std::string *err) {
  std::vector<std::string> positional;
  std::vector<option_spec> specs = {
      {"--layout", &o->layout, nullptr},
      {"--kernel", &o->kernel, nullptr},
      {"--rootfs", &o->rootfs, nullptr},
      {"--nvram", &o->nvram, nullptr},
      {"--bundle-dir", &o->bundle_dir, nullptr},
      {"--rescue", &o->rescue, nullptr},
      {"--name", &o->name, nullptr},
      {"--full", nullptr, &o->full},
      {"--from", &o->from, nullptr},
  };
  if (parse_options(argc, argv, specs, &positional, help, err) != 0) return -1;
  if (positional.size() > 1) return *err = "unexpected argument " + positional[1], -1;
  // A missing OUT is no error here; check_create_options reports it later, so "create --help"
  // works without one.
  if (!positional.empty()) o->out = positional[0];
  return 0;
}

// The kind and name are read back from the image because with --from the options hold neither:
// o.full is false and o.name is empty.
void print_summary(const create_options &o, const bytes &image) {
  image_info info;
  char why[8];
  inspect_image(image.data(), image.size(), &info, why, sizeof why);
  printf("imgpack: wrote %s: %s image \"%s\", %zu bytes, payload 0x%x, crc 0x%04x\n", o.out.c_str(),
         info.full ? "full" : "regular", info.name, image.size(), info.payload_length,
         info.stored_crc);
}
}  // namespace

// On -1 the contents of image must not be used: a failed self_check leaves the rejected bytes in
// it.
int build_image(const create_options &o, bytes *image, std::string *warnings, std::string *err) {
  *err = check_create_options(o);
  if (!err->empty()) return -1;
  image_parts p{};
  p.full = o.full;
  p.name = o.name.empty() ? (o.full ? kFullImageName : kRegularImageName) : o.name;
  std::vector<layout_region> regions;
  if (load_layout_file(o.layout, &regions, &p.layout_table, err) != 0) return -1;
  if (read_sections(o, &p, err) != 0) return -1;
  // Tested before packing, so an oversized set of parts is never assembled into an image.
  if (payload_size(p) > kMaxPayload) return *err = "the parts make an image over 2 GiB", -1;
  *warnings = missing_regions(o, regions);
  *image = pack_image(p);
  return self_check(*image, err);
}

int create_command(int argc, char **argv) {
  create_options o;
  bool help = false;
  std::string err, warnings;
  if (parse_create_args(argc, argv, &o, &help, &err) != 0) return usage_error("create", err);
  // Help comes after parsing but before the check for required options, which a bare "create
  // --help" would fail.
  if (help) return print_create_help(), kExitOk;
  err = check_create_options(o);
  if (!err.empty()) return usage_error("create", err);
  bytes image;
  int built = o.from.empty() ? build_image(o, &image, &warnings, &err)
                             : build_from_manifest(o.from, &image, &warnings, &err);
  if (built != 0) return print_error(err), kExitFailed;
  // Missing regions are only warnings: the image is still written and the status is still kExitOk.
  // If the build fails, they are not printed.
  fputs(warnings.c_str(), stderr);
  if (replace_file(o.out, image, &err) != 0) return print_error(err), kExitFailed;
  print_summary(o, image);
  return kExitOk;
}
