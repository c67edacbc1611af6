// SPDX-License-Identifier: Apache-2.0
#include "extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "create.h"
#include "files.h"
#include "image_file.h"
#include "layout_text.h"
#include "manifest.h"
#include "staging.h"

using namespace imgfmt;

namespace {
// The faults that leave no whole image to take apart.
bool blocks_extract(problem_kind k, bool ignore_crc) {
  switch (k) {
    case PROBLEM_LENGTH:
    case PROBLEM_CHAIN:
    case PROBLEM_BUNDLE_HEADER:
    case PROBLEM_PIECE_OUTSIDE:
      return true;
    case PROBLEM_CRC:
      return !ignore_crc;
    default:
      return false;
  }
}

std::string hex32(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08x", v);  // NOLINT(cert-err33-c): at most 10 characters into 11 bytes
  return b;
}

void add_bytes(std::vector<part_out> *files, const std::string &name, const uint8_t *data,
               size_t size) {
  files->push_back({name, data, size, ""});
}

void add_text(std::vector<part_out> *files, const std::string &name, const std::string &text) {
  files->push_back({name, nullptr, 0, text});
}

// Names are at most 255 characters, as the burner reads them.
std::string layout_text_of(const layout_run &run) {
  std::string text =
      "# The image's layout table: region name and flash address (hex), and the\n"
      "# entry's unused second word where it is not 0.\n";
  for (const table_entry &e : run.entries) {
    text += e.name + std::string(e.name.size() < 16 ? 16 - e.name.size() : 1, ' ');
    text += hex32(e.address);
    if (e.spare) text += "  spare=" + hex32(e.spare);
    text += "\n";
  }
  return text;
}

// The table bytes after the entries, without the zeros that padding restores.
size_t tail_length(const uint8_t *table, uint32_t run_end) {
  size_t n = kLayoutSize;
  while (n > run_end && table[n - 1] == 0) n--;
  return n - run_end;
}

// A layout file is the form to edit; it is written only when it packs back
// into exactly this table. Names holding blanks, '#' or line ends, repeated
// names and names the burner cuts short do not, and keep the table as bytes.
bool layout_as_text(const uint8_t *table, const layout_run &run, std::string *text,
                    std::string *why) {
  *text = layout_text_of(run);
  std::vector<layout_region> regions;
  bytes packed, tail(table + run.end, table + run.end + tail_length(table, run.end));
  if (parse_layout_text(*text, part_file::kLayout, &regions, why) != 0) return false;
  if (pack_layout_with_tail(regions, tail, &packed, why) != 0) return false;
  if (memcmp(packed.data(), table, kLayoutSize) == 0) return true;
  *why = "its entries do not read back the same from a layout file";
  return false;
}

void plan_layout(const uint8_t *image, const assessment &a, std::vector<part_out> *files,
                 std::string *manifest, std::string *notes) {
  const uint8_t *table = image + kLayoutOffset;
  std::string text, why;
  if (!layout_as_text(table, a.layout, &text, &why)) {
    add_bytes(files, part_file::kLayoutTable, table, kLayoutSize);
    *manifest += std::string("layout-table ") + part_file::kLayoutTable + "\n";
    *notes += std::string("the layout table is kept as bytes in ") + part_file::kLayoutTable +
              ": " + why + "\n";
    return;
  }
  add_text(files, part_file::kLayout, text);
  *manifest += std::string("layout ") + part_file::kLayout + "\n";
  size_t tail = tail_length(table, a.layout.end);
  if (tail == 0) return;
  add_bytes(files, part_file::kLayoutTail, table + a.layout.end, tail);
  *manifest += std::string("layout-tail ") + part_file::kLayoutTail + "\n";
}

// Pieces laid one after the other behind the directory rebuild the bundle
// from the piece files; any other arrangement keeps the bundle whole.
bool bundle_from_pieces(const uint8_t *bundle, uint32_t length, const assessment &a) {
  std::array<bytes, kBundlePieces> pieces;
  for (size_t i = 0; i < kBundlePieces; i++)
    pieces[i].assign(bundle + a.pieces[i].offset, bundle + a.pieces[i].offset + a.pieces[i].length);
  bytes packed = pack_bundle(pieces);
  return packed.size() == length &&
         memcmp(packed.data() + kBundleDirectoryOffset, bundle + kBundleDirectoryOffset,
                length - kBundleDirectoryOffset) == 0;
}

void plan_bundle(const uint8_t *image, const assessment &a, std::vector<part_out> *files,
                 std::string *manifest, std::string *notes) {
  const uint8_t *bundle = image + a.info.bundle.offset;
  std::string dir = part_file::kBundleDir;
  for (size_t i = 0; i < kBundlePieces; i++)
    add_bytes(files, dir + "/" + kBundlePieceFiles[i], bundle + a.pieces[i].offset,
              a.pieces[i].length);
  *manifest += "bundle-dir " + dir + "\n";
  if (bundle_from_pieces(bundle, a.info.bundle.length, a)) {
    add_bytes(files, part_file::kBundleHeader, bundle, kBundleDirectoryOffset);
    *manifest += std::string("bundle-header ") + part_file::kBundleHeader + "\n";
    return;
  }
  add_bytes(files, part_file::kBundle, bundle, a.info.bundle.length);
  *manifest += std::string("bundle ") + part_file::kBundle + "\n";
  *notes += std::string("the bundle is kept whole in ") + part_file::kBundle +
            ": its pieces are not laid one after the other behind its directory, so a piece is "
            "changed there\n";
}

void plan_section(const uint8_t *image, const image_section &s, const char *key, const char *file,
                  std::vector<part_out> *files, std::string *manifest) {
  add_bytes(files, file, image + s.offset, s.length);
  *manifest += std::string(key) + " " + file + "\n";
}

void plan_trailer(const uint8_t *image, const assessment &a, std::vector<part_out> *files,
                  std::string *manifest) {
  const image_info &i = a.info;
  const image_section &last = i.full ? i.rescue : i.rootfs_r;
  uint32_t walked = last.offset + last.length, end = kLengthFieldSize + i.payload_length;
  if (walked < end) {
    add_bytes(files, part_file::kPayloadTail, image + walked, end - walked);
    *manifest += std::string("payload-tail ") + part_file::kPayloadTail + "\n";
  }
  const uint8_t *trailer = image + end;
  add_bytes(files, part_file::kTrailerAfterName, trailer + kNameSize, kTrailerAfterNameSize);
  add_bytes(files, part_file::kTrailerAfterCrc, trailer + kCrcTrailerOffset + 2,
            kTrailerAfterCrcSize);
  *manifest += std::string("trailer-after-name ") + part_file::kTrailerAfterName + "\n" +
               "trailer-after-crc " + part_file::kTrailerAfterCrc + "\n";
}
}  // namespace

void plan_parts(const uint8_t *image, const assessment &a, std::vector<part_out> *files,
                std::string *notes) {
  const image_info &i = a.info;
  files->clear();
  notes->clear();
  std::string manifest =
      "# The parts of an image, as imgpack extract wrote them. File names are\n"
      "# relative to this file; \"imgpack create OUT --from\" this file rebuilds\n"
      "# the image from them.\n";
  manifest += std::string("kind ") + (i.full ? "full" : "regular") + "\n";
  manifest += "name " + quote_name(image + kLengthFieldSize + i.payload_length) + "\n";
  plan_layout(image, a, files, &manifest, notes);
  if (i.full)
    plan_bundle(image, a, files, &manifest, notes);
  else
    manifest += "bundle-word " + hex32(i.bundle_word) + "\n";
  plan_section(image, i.nvram, "nvram", part_file::kNvram, files, &manifest);
  plan_section(image, i.kernel, "kernel", part_file::kKernel, files, &manifest);
  plan_section(image, i.rootfs_r, "rootfs", part_file::kRootfs, files, &manifest);
  if (i.full) plan_section(image, i.rescue, "rescue", part_file::kRescue, files, &manifest);
  plan_trailer(image, a, files, &manifest);
  add_text(files, part_file::kManifest, manifest);
}

namespace {
constexpr const char *kStagedParts = "parts";

// Part names are this program's own, at most one directory deep. Each file is
// made through the descriptor of its directory in the staging directory,
// this user's alone until the parts have been read back.
int write_part(int parts, const std::string &shown, const part_out &f, std::string *err) {
  size_t slash = f.name.find('/');
  std::string leaf = f.name, path = shown + "/" + f.name;
  int dir = parts;
  if (slash != std::string::npos) {
    std::string sub = f.name.substr(0, slash);
    leaf = f.name.substr(slash + 1);
    if (mkdirat(parts, sub.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(err, "cannot create", shown + "/" + sub);
    dir = openat(parts, sub.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return fail(err, "cannot open", shown + "/" + sub);
  }
  const uint8_t *data = f.data ? f.data : reinterpret_cast<const uint8_t *>(f.text.data());
  size_t size = f.data ? f.size : f.text.size();
  int result = write_file_at(dir, leaf.c_str(), data, size, 0600, path, err);
  if (dir != parts) close(dir);
  return result;
}

int give_mode_at(int parts, const std::string &name, int flags, mode_t mode) {
  int fd = openat(parts, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool ok = fd >= 0 && fchmod(fd, mode) == 0;
  if (fd >= 0) close(fd);
  return ok ? 0 : -1;
}

// The parts get their modes last: read back as root, a file others may write
// would be refused, and a umask that takes this user's own access away would
// stop the files going in.
int give_modes(int parts, const std::vector<part_out> &files, const std::string &shown,
               std::string *err) {
  for (const part_out &f : files)
    if (give_mode_at(parts, f.name, O_RDONLY, new_file_mode()) != 0)
      return fail(err, "cannot set the mode of", shown + "/" + f.name);
  for (const part_out &f : files) {
    size_t slash = f.name.find('/');
    if (slash == std::string::npos) continue;
    std::string sub = f.name.substr(0, slash);
    if (give_mode_at(parts, sub, O_RDONLY | O_DIRECTORY, new_dir_mode()) != 0)
      return fail(err, "cannot set the mode of", shown + "/" + sub);
  }
  return fchmod(parts, new_dir_mode()) == 0 ? 0 : fail(err, "cannot set the mode of", shown);
}

// Without --ignore-crc the rebuilt image must equal the original byte for
// byte; with it, everything but the CRC, which the rebuild makes right. The
// parts are read back from the staging directory, where only this user can
// change them.
bool rebuilds(const std::string &dir, const image_file &img, bool ignore_crc, std::string *err) {
  bytes again;
  std::string warnings;
  if (build_from_manifest(dir + "/" + part_file::kManifest, &again, &warnings, err) != 0)
    return false;
  size_t crc_at = img.size - 16;
  bool same = again.size() == img.size &&
              memcmp(again.data(), img.data, ignore_crc ? crc_at : img.size) == 0 &&
              memcmp(again.data() + crc_at + 2, img.data + crc_at + 2, 14) == 0;
  if (!same) *err = "the extracted parts do not rebuild the image; nothing written";
  return same;
}

// The parts go into a directory in the staging directory, which is moved onto
// DIR only when every file is written and the parts rebuild the image: a
// failed run leaves DIR as it was and nothing beside it.
int write_parts(const std::string &dir, const std::vector<part_out> &files, const image_file &img,
                bool ignore_crc, std::string *err) {
  destination d;
  staging_dir stage;
  if (resolve_destination(dir, &d, err) != 0 || check_empty_or_missing(d, err) != 0 ||
      stage.make(err) != 0)
    return -1;
  std::string shown = stage.path() + "/" + kStagedParts;
  if (mkdirat(stage.fd(), kStagedParts, 0700) != 0) return fail(err, "cannot create", shown);
  int parts = openat(stage.fd(), kStagedParts, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parts < 0) return fail(err, "cannot open", shown);
  int result = 0;
  for (size_t i = 0; result == 0 && i < files.size(); i++)
    result = write_part(parts, shown, files[i], err);
  if (result == 0 && !rebuilds(shown, img, ignore_crc, err)) result = -1;
  if (result == 0) result = give_modes(parts, files, shown, err);
  close(parts);
  if (result == 0)
    result = publish_tree(stage.fd(), kStagedParts, d, "cannot rename the new directory onto", err);
  return result;
}

int parse_extract_args(int argc, char **argv, std::string *image, std::string *dir,
                       bool *ignore_crc, bool *help, std::string *err) {
  std::vector<std::string> positional;
  if (parse_options(argc, argv, {{"--ignore-crc", nullptr, ignore_crc}}, &positional, help, err) !=
      0)
    return -1;
  if (*help) return 0;
  if (positional.size() < 2) return *err = "extract needs IMAGE and DIR", -1;
  if (positional.size() > 2) return *err = "unexpected argument " + positional[2], -1;
  *image = positional[0];
  *dir = positional[1];
  while (dir->size() > 1 && dir->back() == '/') dir->pop_back();
  return 0;
}

// 0 when the image can be taken apart whole; else every reason is printed.
int judge(const std::string &path, const image_file &img, bool ignore_crc, assessment *a) {
  if (img.length_ok)
    assess_image(img.data, img.size, nullptr, a);
  else
    assess_length_failure(img.file_size, img.first_word, a);
  int blocking = 0;
  for (const problem &p : a->problems) {
    if (!blocks_extract(p.kind, ignore_crc)) continue;
    print_error(path + ": " + p.text);
    blocking++;
  }
  if (blocking) print_error("cannot take " + path + " apart whole; nothing written");
  return blocking ? -1 : 0;
}

// Run as root, create --from refuses parts that another user could have
// changed since they were written: better said now than when they are used.
void warn_if_untrusted(const std::string &dir) {
  if (geteuid() != 0) return;
  std::string err;
  int fd = open_input_dir_at(AT_FDCWD, dir, input_label("the parts' directory", dir), &err);
  if (fd >= 0) close(fd);
  if (fd < 0 && input_refused())
    print_error("note: " + err + ": run as root, create --from refuses these parts there");
}

int extract_loaded(const std::string &path, const std::string &dir, const image_file &img,
                   bool ignore_crc) {
  assessment a;
  if (judge(path, img, ignore_crc, &a) != 0) return kExitFailed;
  if (ignore_crc && a.info.stored_crc != a.info.computed_crc)
    print_error("going on past the bad CRC (--ignore-crc): a rebuilt image gets the right one");
  std::vector<part_out> files;
  std::string notes, err;
  plan_parts(img.data, a, &files, &notes);
  if (write_parts(dir, files, img, ignore_crc, &err) != 0) return print_error(err), kExitFailed;
  for (size_t at = 0, end; (end = notes.find('\n', at)) != std::string::npos; at = end + 1)
    print_error("note: " + notes.substr(at, end - at));
  warn_if_untrusted(dir);
  printf(
      "imgpack: extracted %s into %s: %s image %s, %zu files; rebuild with\n"
      "  imgpack create OUT --from %s/%s\n",
      path.c_str(), dir.c_str(), a.info.full ? "full" : "regular",
      quote_name(img.data + kLengthFieldSize + a.info.payload_length).c_str(), files.size(),
      dir.c_str(), part_file::kManifest);
  return kExitOk;
}
}  // namespace

int extract_command(int argc, char **argv) {
  std::string image_path, dir, err;
  bool ignore_crc = false, help = false;
  if (parse_extract_args(argc, argv, &image_path, &dir, &ignore_crc, &help, &err) != 0)
    return usage_error("extract", err);
  if (help) return print_extract_help(), kExitOk;
  image_file img;
  if (load_image(image_path, &img, &err) != 0) return print_error(err), input_failure_status();
  int status = extract_loaded(image_path, dir, img, ignore_crc);
  release_image(&img);
  return status;
}
