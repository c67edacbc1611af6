// SPDX-License-Identifier: Apache-2.0
#include "image_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "files.h"
#include "image/format.h"

namespace {
// The buffer is taken with malloc, which reports a lack of memory as a null
// result rather than ending the process.
int read_body(int fd, const std::string &path, image_file *img, std::string *err) {
  // Without this test the cast below would cut the size down where size_t has 32 bits: 4294967312
  // bytes would become 16.
  if (img->file_size > SIZE_MAX)
    return *err = path + " (" + std::to_string(img->file_size) +
                  " bytes) is larger than this machine can address",
           -1;
  img->size = size_t(img->file_size);
  // malloc(0) may return null, which the next test would take for a lack of memory, so at least
  // one byte is asked for.
  img->data = static_cast<uint8_t *>(malloc(img->size ? img->size : 1));
  if (!img->data)
    return *err = "not enough memory to read " + path + " (" + std::to_string(img->file_size) +
                  " bytes)",
           -1;
  uint8_t extra;
  if (lseek(fd, 0, SEEK_SET) != 0 || !read_all(fd, img->data, img->size))
    return fail(err, "cannot read", path);
  if (read(fd, &extra, 1) != 0) return *err = path + " changed while it was read", -1;
  return 0;
}

int measure_and_read(int fd, const std::string &path, image_file *img, std::string *err) {
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(err, "cannot read", path);
  if (!S_ISREG(st.st_mode)) return *err = "not a regular file: " + path, -1;
  img->file_size = uint64_t(st.st_size);
  uint8_t word[4];
  ssize_t got = pread(fd, word, sizeof word, 0);
  if (got < 0) return fail(err, "cannot read", path);
  // The 0 merely fills the field for a short file; the next line tests `got` again so that it is
  // not judged as a real first word.
  img->first_word = got == ssize_t(sizeof word) ? get_le32(word) : 0;
  img->length_ok = got == ssize_t(sizeof word) && image_length_ok(img->file_size, img->first_word);
  // A failed length rule is a verdict and not an error: the result is 0 and data stays null.
  return img->length_ok ? read_body(fd, path, img, err) : 0;
}
}  // namespace

// The struct is reset without freeing what it held, so an image loaded earlier must be released
// before the struct is reused.
int load_image(const std::string &path, image_file *img, std::string *err) {
  *img = image_file{};
  int fd = open_input_at(AT_FDCWD, path, input_label("the image", path), nullptr, err);
  if (fd < 0) return -1;
  int result = measure_and_read(fd, path, img, err);
  close(fd);
  // A read that failed halfway leaves a buffer behind, which is freed here.
  if (result != 0) release_image(img);
  return result;
}

// Clearing the pointer makes a second call harmless. The size on disk, the first word and the
// verdict are kept.
void release_image(image_file *img) {
  free(img->data);
  img->data = nullptr;
  img->size = 0;
}
