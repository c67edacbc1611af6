// SPDX-License-Identifier: Apache-2.0
#include "manifest.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "assess.h"
#include "common/bytes.h"
#include "create.h"
#include "files.h"
#include "layout_text.h"

using namespace imgfmt;

namespace {
constexpr uint64_t kMaxManifest = 1 << 20;
constexpr uint64_t kMaxPart = 1u << 30;  // as for create: a part this large is a wrong file

// The manifest's values as written, before they are checked.
struct manifest_text {
  // An empty string means that the key was not given. That is unambiguous because take_line()
  // refuses a key without a value.
  std::string kind, name, bundle_word;
  std::string layout, layout_table, layout_tail;
  std::string bundle_dir, bundle_header, bundle;
  std::string nvram, kernel, rootfs, rescue;
  std::string payload_tail, after_name, after_crc;
};

// Ties a key to the member that holds its value, so that take_line() can store any of them with
// one assignment.
struct manifest_key {
  const char *key;
  std::string manifest_text::*value;
};

// A new key needs a member above and a row here; a key without a row is refused as unknown.
const manifest_key kKeys[] = {
    {"kind", &manifest_text::kind},
    {"name", &manifest_text::name},
    {"bundle-word", &manifest_text::bundle_word},
    {"layout", &manifest_text::layout},
    {"layout-table", &manifest_text::layout_table},
    {"layout-tail", &manifest_text::layout_tail},
    {"bundle-dir", &manifest_text::bundle_dir},
    {"bundle-header", &manifest_text::bundle_header},
    {"bundle", &manifest_text::bundle},
    {"nvram", &manifest_text::nvram},
    {"kernel", &manifest_text::kernel},
    {"rootfs", &manifest_text::rootfs},
    {"rescue", &manifest_text::rescue},
    {"payload-tail", &manifest_text::payload_tail},
    {"trailer-after-name", &manifest_text::after_name},
    {"trailer-after-crc", &manifest_text::after_crc},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// For a string of blanks the two ends meet and the result is empty.
std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && is_blank(s[a])) a++;
  while (b > a && is_blank(s[b - 1])) b--;
  return s.substr(a, b - a);
}

// "" when the line was taken, else why not.
std::string take_line(const std::string &raw, manifest_text *m, std::vector<std::string> *seen) {
  std::string line = trim(raw);
  // A '#' opens a comment only as the first character that is not blank. Later in a line it
  // belongs to the value, so a path may contain one, unlike in the layout file.
  if (line.empty() || line[0] == '#') return "";
  size_t gap = 0;
  while (gap < line.size() && !is_blank(line[gap])) gap++;
  // The key ends at the first blank and the rest of the line is the value, trimmed only at its
  // ends. Blanks inside a quoted name or a path therefore survive.
  std::string key = line.substr(0, gap), value = trim(line.substr(gap));
  for (const manifest_key &k : kKeys) {
    if (key != k.key) continue;
    // A repeated key is an error rather than an override, so neither of two conflicting values is
    // silently dropped.
    for (const std::string &s : *seen)
      if (s == key) return "\"" + key + "\" given twice";
    if (value.empty()) return "\"" + key + "\" has no value";
    seen->push_back(key);
    m->*k.value = value;
    return "";
  }
  return "unknown key \"" + key + "\"";
}

int parse_manifest(const std::string &text, const std::string &file, manifest_text *m,
                   std::string *err) {
  std::vector<std::string> seen;
  size_t line_no = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    line_no++;
    std::string why = take_line(text.substr(at, end - at), m, &seen);
    // The first bad line ends the parse, with its number counted from 1. Comment and blank lines
    // are counted too, so the number matches what an editor shows.
    if (!why.empty()) return *err = file + ":" + std::to_string(line_no) + ": " + why, -1;
    at = end + 1;
  }
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inverse of quote_name: "..." with \xHH, \\ and \" escapes.
bool unquote_name(const std::string &q, std::string *name) {
  // The length test keeps a lone quote from serving as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  name->clear();
  for (size_t i = 1; i + 1 < q.size(); i++) {
    // A quote inside the name must be escaped; a bare one would mean that text follows the closing
    // quote.
    if (q[i] == '"') return false;
    if (q[i] != '\\') {
      *name += q[i];
      continue;
    }
    // The bound keeps the escaped character in front of the closing quote. In "\" the backslash
    // has only that closing quote after it, so the name is refused.
    if (i + 2 < q.size() && (q[i + 1] == '\\' || q[i + 1] == '"')) {
      *name += q[++i];
      continue;
    }
    // Both digits and the closing quote must still follow the x. In "\x41", six characters long, i
    // is 1 and i + 4 is 5, the closing quote, so the escape fits and gives the byte 0x41.
    if (i + 4 >= q.size() || q[i + 1] != 'x') return false;
    int hi = hex_value(q[i + 2]), lo = hex_value(q[i + 3]);
    if (hi < 0 || lo < 0) return false;
    *name += char(hi * 16 + lo);
    // Steps over the x and the two digits; the loop's own increment steps over the backslash.
    i += 3;
  }
  // The limit applies to the decoded bytes, so sixteen \xHH escapes, 64 characters as written,
  // still fit.
  return name->size() <= kNameSize;
}

// Everything about the kind of image and its name that needs no file.
std::string check_kind(const manifest_text &m, image_parts *p) {
  if (m.kind != "full" && m.kind != "regular") return "kind must be full or regular";
  // check_bundle_keys(), read_sections() and payload_size() go by this flag, so this check has to
  // run before them.
  p->full = m.kind == "full";
  if (m.name.empty()) return "no name";
  if (!unquote_name(m.name, &p->name)) return "name must be \"...\" of at most 16 bytes";
  // The burner reads the name up to its first NUL, as strncmp does.
  bool named_full = strncmp(p->name.c_str(), kFullImageName, kNameSize) == 0;
  // Both mismatches are refused: a full image under another name, and a regular image under the
  // full image's name.
  if (p->full != named_full)
    return std::string("a ") + (p->full ? "full image must" : "regular image must not") +
           " be named " + kFullImageName;
  if (m.kernel.empty() || m.rootfs.empty()) return "kernel and rootfs are required";
  // The two tests are equal when both keys are given and when neither is, so one comparison
  // catches both mistakes.
  if (m.layout.empty() == m.layout_table.empty()) return "give one of layout and layout-table";
  if (!m.layout_table.empty() && !m.layout_tail.empty())
    return "layout-tail goes with layout, not with layout-table";
  return "";
}

std::string check_bundle_keys(const manifest_text &m, image_parts *p) {
  if (!p->full) {
    if (!m.bundle_dir.empty() || !m.bundle_header.empty() || !m.bundle.empty() || !m.rescue.empty())
      return "a regular image has no bundle-dir, bundle-header, bundle or rescue";
    p->bundle_word = 0;
    // The word is read as hexadecimal with or without 0x, so "10" means 16. When the key is absent
    // the 0 set above stays.
    if (!m.bundle_word.empty() && !parse_address(m.bundle_word, &p->bundle_word))
      return "bad bundle-word \"" + m.bundle_word + "\"";
    return "";
  }
  if (!m.bundle_word.empty()) return "a full image has no bundle-word: the bundle length is there";
  if (m.bundle_dir.empty() || m.rescue.empty()) return "a full image needs bundle-dir and rescue";
  // With a kept bundle the header bytes come out of that file, and a separate header would have no
  // effect.
  if (!m.bundle.empty() && !m.bundle_header.empty())
    return "bundle-header goes with bundle-dir alone: bundle holds its own header";
  return "";
}

// Every part is found from the directory the manifest was found in, held
// since: the parts of that manifest, whatever its directory's name leads to
// by then. An absolute value is resolved from / as any input.
struct part_reader {
  // Borrowed: whoever makes the reader closes the descriptor, and only after the last read through
  // it.
  int base;          // the manifest's directory
  std::string from;  // its path as given, for messages
  std::string *err;

  // Builds names for messages only. Files are opened through `base` with the value as written, so
  // a change to `from` cannot redirect a read.
  std::string path(const std::string &value) const {
    return value[0] == '/' ? value : from + "/" + value;
  }
  std::string label(const char *key, const std::string &value) const {
    return input_label(std::string("the manifest's ") + key, path(value));
  }
  // An absent value stands for an empty part.
  int read(const char *key, const std::string &value, bytes *out) const {
    out->clear();
    return value.empty() ? 0 : read_input_at(base, value, label(key, value), kMaxPart, out, err);
  }
  int read_exact(const char *key, const std::string &value, size_t size, const char *what,
                 bytes *out) const {
    // An absent value gives `size` zero bytes. After success the buffer has exactly that size
    // either way, which is what lets callers copy it without a test of their own.
    if (value.empty()) return out->assign(size, 0), 0;
    if (read(key, value, out) != 0) return -1;
    if (out->size() == size) return 0;
    return *err = path(value) + " holds " + std::to_string(out->size()) + " bytes, not the " +
                  std::to_string(size) + " of " + what,
           -1;
  }
};

int read_layout(const manifest_text &m, const part_reader &r, bytes *table) {
  // A table kept as bytes is taken as it is, without the packer's rules being applied to it.
  if (!m.layout_table.empty())
    return r.read_exact("layout-table", m.layout_table, kLayoutSize, "the layout table", table);
  bytes text, tail;
  std::vector<layout_region> regions;
  // The reads stop at the first failure, so the message is the one for that part.
  if (r.read("layout", m.layout, &text) != 0 || r.read("layout-tail", m.layout_tail, &tail) != 0)
    return -1;
  if (parse_layout_text(std::string(text.begin(), text.end()), r.path(m.layout), &regions, r.err) !=
      0)
    return -1;
  return pack_layout_with_tail(regions, tail, table, r.err);
}

// The pieces come from the bundle directory as it was found.
int read_pieces(const manifest_text &m, const part_reader &r,
                std::array<bytes, kBundlePieces> *pieces) {
  int dir = open_input_dir_at(r.base, m.bundle_dir, r.label("bundle-dir", m.bundle_dir), r.err);
  if (dir < 0) return -1;
  // A second reader, based on the bundle directory, looks up the fixed piece names there, while
  // its messages still show the path by way of the manifest.
  part_reader in{dir, r.path(m.bundle_dir), r.err};
  int result = 0;
  for (size_t i = 0; result == 0 && i < kBundlePieces; i++)
    result = in.read("bundle piece", kBundlePieceFiles[i], &(*pieces)[i]);
  // Reached after a failed piece as well, since the loop stops instead of returning.
  close(dir);
  return result;
}

// A bundle kept as it was is rebuilt from that file alone; a piece file that
// no longer matches its place in it would be an edit silently lost.
int check_pieces_in(const bytes &bundle, const std::array<bytes, kBundlePieces> &pieces,
                    const std::string &bundle_path, const part_reader &r) {
  // The loop below reads the directory entries without further tests, so the bundle must hold all
  // of them first.
  if (bundle.size() < kBundleHeaderSize)
    return *r.err = bundle_path + " is shorter than the bundle's header and directory", -1;
  for (size_t i = 0; i < kBundlePieces; i++) {
    // An entry takes 8 bytes, the offset and then the length, both little-endian; entry i starts 8
    // * i bytes into the directory.
    uint32_t off = get_le32(&bundle[kBundleDirectoryOffset + 8 * i]);
    uint32_t len = get_le32(&bundle[kBundleDirectoryOffset + 8 * i + 4]);
    // The sum is made in 64 bits. In 32 bits an offset of 0xffffffff with a length of 2 would wrap
    // to 1 and pass.
    if (uint64_t(off) + len > bundle.size())
      return *r.err = bundle_path + ": piece " + kBundlePieceNames[i] + " lies outside it", -1;
    if (pieces[i] != bytes(bundle.begin() + off, bundle.begin() + off + len))
      return *r.err = std::string(kBundlePieceFiles[i]) + " differs from its place in " +
                      bundle_path +
                      ", from which this bundle is rebuilt as it was (its pieces are not laid "
                      "one after the other): change the piece there",
             -1;
  }
  return 0;
}

int read_bundle(const manifest_text &m, const part_reader &r, bytes *bundle) {
  std::array<bytes, kBundlePieces> pieces;
  // The pieces are read even when a whole bundle is given, because they are then compared with it.
  if (read_pieces(m, r, &pieces) != 0) return -1;
  if (!m.bundle.empty())
    return r.read("bundle", m.bundle, bundle) != 0
               ? -1
               : check_pieces_in(*bundle, pieces, r.path(m.bundle), r);
  bytes header;
  if (r.read_exact("bundle-header", m.bundle_header, kBundleDirectoryOffset, "the bundle header",
                   &header) != 0)
    return -1;
  *bundle = pack_bundle(pieces);
  // The header is exactly as long as the space in front of the directory, so the copy leaves the
  // entries written by pack_bundle() alone. Without a header file those bytes become zero.
  memcpy(bundle->data(), header.data(), header.size());
  return 0;
}

int read_sections(const manifest_text &m, const part_reader &r, image_parts *p) {
  if (read_layout(m, r, &p->layout_table) != 0) return -1;
  if (r.read("nvram", m.nvram, &p->nvram) != 0 || r.read("kernel", m.kernel, &p->kernel) != 0 ||
      r.read("rootfs", m.rootfs, &p->rootfs_r) != 0 ||
      r.read("payload-tail", m.payload_tail, &p->payload_tail) != 0)
    return -1;
  // For a regular image rescue and bundle stay empty, as check_bundle_keys() has already refused
  // keys for them.
  if (!p->full) return 0;
  if (r.read("rescue", m.rescue, &p->rescue) != 0) return -1;
  return read_bundle(m, r, &p->bundle);
}

// Adds up the payload without the trailer. The 4 bytes ahead of the bundle count for a regular
// image too, where they hold the bundle word; those ahead of rescue count only for a full one.
uint64_t payload_size(const image_parts &p) {
  uint64_t n = kLayoutSize + 4 + p.bundle.size() + 4 + p.nvram.size() + 4 + p.kernel.size() + 4 +
               p.rootfs_r.size() + p.payload_tail.size();
  return p.full ? n + 4 + p.rescue.size() : n;
}

// The trailer bytes the burner does not read go in after packing: the CRC
// covers only the payload.
int pack_whole(const manifest_text &m, const part_reader &r, const image_parts &p, bytes *image) {
  bytes after_name, after_crc;
  if (r.read_exact("trailer-after-name", m.after_name, kTrailerAfterNameSize,
                   "the trailer after the name", &after_name) != 0 ||
      r.read_exact("trailer-after-crc", m.after_crc, kTrailerAfterCrcSize,
                   "the trailer after the CRC", &after_crc) != 0)
    return -1;
  // Tested before packing, so that parts which are too large together are refused before an image
  // is built from them.
  if (payload_size(p) > INT32_MAX) return *r.err = "the parts make an image over 2 GiB", -1;
  *image = pack_image(p);
  // The trailer is the last kTrailerSize bytes of the image, so it is found by counting back from
  // the end.
  uint8_t *trailer = image->data() + image->size() - kTrailerSize;
  memcpy(trailer + kNameSize, after_name.data(), after_name.size());
  // The 2 steps over the CRC itself, which pack_image() has already filled in and which must stay.
  memcpy(trailer + kCrcTrailerOffset + 2, after_crc.data(), after_crc.size());
  return 0;
}

// "out/manifest" gives "out", "/manifest" gives "/" and a plain "manifest" gives ".". The result
// is used in messages, while the parts are found through the held descriptor.
std::string directory_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int build_from_text(const bytes &raw, const std::string &path, int dir, bytes *image,
                    std::string *warnings, std::string *err) {
  manifest_text m;
  if (parse_manifest(std::string(raw.begin(), raw.end()), path, &m, err) != 0) return -1;
  image_parts p{};
  std::string why = check_kind(m, &p);
  // Runs only if the kind was accepted, because it depends on p.full.
  if (why.empty()) why = check_bundle_keys(m, &p);
  if (!why.empty()) return *err = path + ": " + why, -1;
  part_reader r{dir, directory_of(path), err};
  if (read_sections(m, r, &p) != 0 || pack_whole(m, r, p, image) != 0) return -1;
  assessment a;
  // The finished image goes through the same assessment as any other. Problems become warnings and
  // the result is still 0, so an image that the burner would refuse can be rebuilt all the same.
  assess_image(*image, nullptr, &a);
  warnings->clear();
  for (const problem &pr : a.problems) *warnings += "imgwrite would refuse it: " + pr.text + "\n";
  return 0;
}
}  // namespace

std::string quote_name(const uint8_t *field) {
  // Only NULs at the end of the field are padding to drop. One in the middle is kept and written
  // as \x00, so the bytes after it are not lost.
  size_t n = kNameSize;
  while (n > 0 && field[n - 1] == 0) n--;
  std::string q = "\"";
  for (size_t i = 0; i < n; i++) {
    // Held unsigned so that a byte such as 0xff prints as \xff in two digits. Quotes and
    // backslashes are written in the hex form as well, as \x22 and \x5c, which unquote_name()
    // reads back.
    uint8_t c = field[i];
    char b[8];
    // At most 4 characters into 5 bytes.
    // NOLINTNEXTLINE(cert-err33-c)
    snprintf(b, sizeof b, c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? "%c" : "\\x%02x", c);
    q += b;
  }
  return q + "\"";
}

int pack_layout_with_tail(const std::vector<layout_region> &regions, const bytes &tail,
                          bytes *table, std::string *err) {
  if (pack_layout_table(regions, table, err) != 0) return -1;
  size_t used = 0;
  // An entry takes its name, one byte and 8 more: "kernel" takes 6 + 1 + 8 = 15. With "rescue"
  // after it 30 bytes are used, which leaves 994 of the 1024 for a tail.
  for (const layout_region &r : regions) used += r.name.size() + 1 + 8;
  if (used + tail.size() > kLayoutSize)
    return *err = "the layout entries (" + std::to_string(used) + " bytes) and the table tail (" +
                  std::to_string(tail.size()) + " bytes) take more than 1024 bytes",
           -1;
  // The tail starts right behind the last entry, and the table keeps its size.
  if (!tail.empty()) memcpy(table->data() + used, tail.data(), tail.size());
  return 0;
}

int build_from_manifest(const std::string &path, bytes *image, std::string *warnings,
                        std::string *err) {
  // Receives the directory in which the manifest was found. It stays open until the parts have
  // been read, as they are opened relative to it.
  trusted_name where;
  int fd = open_input_at(AT_FDCWD, path, input_label("the manifest", path), &where, err);
  if (fd < 0) return -1;
  bytes raw;
  int result = read_open_file(fd, input_label("the manifest", path), kMaxManifest, &raw, err);
  close(fd);
  if (result == 0) result = build_from_text(raw, path, where.dir, image, warnings, err);
  // Closed after success and failure alike, once nothing reads through it any more.
  close(where.dir);
  return result;
}
