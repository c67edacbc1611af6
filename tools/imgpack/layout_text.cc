// SPDX-License-Identifier: Apache-2.0
#include "layout_text.h"

#include <cstdint>
#include <cstring>

#include "files.h"

namespace {
constexpr uint64_t kMaxLayoutFile = 1 << 20;
constexpr const char *kSparePrefix = "spare=";

// The newline is missing because lines are cut at it beforehand; '\r' is here so that files with
// CRLF line ends parse the same.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) i++;
    // Blanks at the end of a line leave `start` at its end, and no empty word is added for them.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Leading zeros are fine; a value past 32 bits is not.
bool parse_address(const std::string &word, uint32_t *address) {
  // The prefix is skipped only when something follows it. A bare "0x" is therefore read as digits
  // and fails at the 'x'.
  size_t i = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') ? 2 : 0;
  if (i == word.size()) return false;
  uint64_t v = 0;
  for (; i < word.size(); i++) {
    int d = hex_digit(word[i]);
    if (d < 0) return false;
    v = v * 16 + uint64_t(d);
    // Testing after each digit keeps v below 2^32 before the next multiplication, so no length of
    // input can overflow the 64 bits. "100000000" fails at its ninth digit, while "00080000" gives
    // 0x80000.
    if (v > UINT32_MAX) return false;
  }
  *address = uint32_t(v);
  return true;
}

namespace {

// "" for a blank or comment line, else why the line is not "NAME ADDRESS".
std::string parse_line(const std::string &line, std::vector<layout_region> *regions, bool *added) {
  // Without a '#', find() returns npos and substr() takes the whole line.
  std::vector<std::string> words = split_words(line.substr(0, line.find('#')));
  *added = false;
  if (words.empty()) return "";
  if (words.size() == 1) return "expected NAME ADDRESS, found only \"" + words[0] + "\"";
  // A third word counts as the spare only with its prefix: "kernel 80000 0x1" is refused at "0x1",
  // and "kernel 80000 spare=1 x" at "x".
  bool has_spare = words.size() >= 3 && words[2].starts_with(kSparePrefix);
  if (words.size() > (has_spare ? 3u : 2u))
    return "unexpected \"" + words[has_spare ? 3 : 2] + "\" after the address";
  uint32_t address, spare = 0;
  if (!parse_address(words[1], &address))
    return "bad address \"" + words[1] + "\" (expected up to 8 hex digits, 0x optional)";
  // "spare=" with nothing after it is refused too, because parse_address() rejects an empty word.
  if (has_spare && !parse_address(words[2].substr(strlen(kSparePrefix)), &spare))
    return "bad spare word \"" + words[2] + "\" (expected up to 8 hex digits, 0x optional)";
  // The region is added only once every word has parsed, so a bad line leaves the list as it was.
  regions->push_back({words[0], address, spare});
  *added = true;
  return "";
}

// The packer's own rules, applied to the table so far: the first line that
// breaks them is the line reported.
std::string check_table_so_far(const std::vector<layout_region> &regions) {
  // The packed table is thrown away; only the verdict is wanted here.
  bytes table;
  std::string why;
  return pack_layout_table(regions, &table, &why) == 0 ? "" : why;
}

std::string where(const std::string &file_name, size_t line) {
  return file_name + ":" + std::to_string(line) + ": ";
}
}  // namespace

int parse_layout_text(const std::string &text, const std::string &file_name,
                      std::vector<layout_region> *regions, std::string *err) {
  regions->clear();
  size_t line_no = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    line_no++;
    bool added;
    std::string why = parse_line(text.substr(at, end - at), regions, &added);
    // The table is checked only after a line that added a region, so a comment or blank line
    // cannot be blamed for one above it.
    if (why.empty() && added) why = check_table_so_far(*regions);
    if (!why.empty()) return *err = where(file_name, line_no) + why, -1;
    // For a last line without a newline this goes one past the size, which still ends the loop.
    at = end + 1;
  }
  if (regions->empty()) return *err = file_name + ": no regions", -1;
  return 0;
}

int load_layout_file(const std::string &path, std::vector<layout_region> *regions, bytes *table,
                     std::string *err) {
  bytes raw;
  if (read_input(path, input_label("the layout", path), kMaxLayoutFile, &raw, err) != 0) return -1;
  std::string text(raw.begin(), raw.end());
  if (parse_layout_text(text, path, regions, err) != 0) return -1;
  // The table is packed once more because the checks made line by line did not keep theirs.
  return pack_layout_table(*regions, table, err);
}
