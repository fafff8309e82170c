/*
 * Turns named byte strings into a ustar stream and back. Writing checks each name and size, then
 * puts out a 512-byte header, the bytes and zero padding, and closes with two zero blocks. Reading
 * walks the same layout with one offset that moves from header to header and is held within the
 * stream before the next turn. Both directions share NameOk, Checksum and the size limit, so a
 * change to one of these alters what is written and what is accepted.
 */
#include "backup_archive.h"

#include <cstdio>
#include <cstring>

namespace nivo::host {
namespace {

constexpr size_t kBlock = 512;
// Larger than any settings file or database of the device.
constexpr uint64_t kMaxEntry = uint64_t{1} << 32;

// width - 1 octal digits and a NUL, as ustar writers do; the callers'
// values fit.
void Octal(char* field, size_t width, uint64_t value) {
  field[width - 1] = '\0';
  // Fills from the right, three bits at a time, so unused places become '0': width 8 with 0600
  // gives "0000600" and the NUL.
  for (size_t i = width - 1; i-- > 0; value >>= 3) {
    field[i] = static_cast<char>('0' + (value & 7));
  }
}

unsigned Checksum(char const* header) {
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    // The checksum field counts as eight spaces, whatever it holds. That lets the writer sum a
    // header before the field is filled and the reader sum it afterwards, with the same result.
    bool const in_field = i >= 148 && i < 156;
    sum += in_field ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum;
}

bool ParseOctal(char const* field, size_t width, uint64_t* value) {
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // Checked before the multiplication: a v up to UINT64_MAX / 8 still has room for one more
    // digit, a larger one would wrap.
    if (v > (UINT64_MAX >> 3)) return false;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  if (digits == 0) return false;
  // After the digits only NULs and spaces may follow, so "12x" is refused rather than read as 10.
  for (; i < width; ++i) {
    if (field[i] != '\0' && field[i] != ' ') return false;
  }
  *value = v;
  return true;
}

bool NameOk(std::string const& name) {
  // 99 bytes leave room for a NUL in the 100-byte name field; a field without one is read as 100
  // bytes and refused here.
  if (name.empty() || name.size() > 99 || name.front() == '/' ||
      name.back() == '/')
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string const part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

bool AllZero(std::string const& stream, size_t from) {
  for (size_t i = from; i < stream.size(); ++i) {
    if (stream[i] != '\0') return false;
  }
  return true;
}

}  // namespace

Result<std::string> WriteArchive(std::vector<ArchiveEntry> const& entries,
                                 int64_t mtime) {
  std::string out;
  for (ArchiveEntry const& entry : entries) {
    if (!NameOk(entry.name))
      return Status::Error("cannot archive the name " + entry.name);
    if (entry.bytes.size() >= kMaxEntry)
      return Status::Error(entry.name + " is too large to archive");
    char header[kBlock] = {};
    std::memcpy(header, entry.name.data(), entry.name.size());
    Octal(header + 100, 8, 0600);
    Octal(header + 108, 8, 0);
    Octal(header + 116, 8, 0);
    Octal(header + 124, 12, entry.bytes.size());
    Octal(header + 136, 12, static_cast<uint64_t>(mtime < 0 ? 0 : mtime));
    header[156] = '0';
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    // Six digits, NUL, space: the checksum's customary form.
    std::snprintf(header + 148, 8, "%06o", Checksum(header));
    header[155] = ' ';
    out.append(header, kBlock);
    out.append(entry.bytes);
    // The outer remainder turns a full block of padding into none: 700 bytes get 324 zeros, 1024
    // bytes get 0.
    out.append((kBlock - entry.bytes.size() % kBlock) % kBlock, '\0');
  }
  out.append(2 * kBlock, '\0');
  return out;
}

Result<std::vector<ArchiveEntry>> ReadArchive(std::string const& stream) {
  Status const damaged =
      Status::Error("the archive is damaged or not a backup");
  std::vector<ArchiveEntry> entries;
  size_t at = 0;
  for (;;) {
    // Holds because `at` is at most the stream's size here; otherwise the unsigned subtraction
    // would wrap. A stream that ends without a zero block is refused here too.
    if (stream.size() - at < kBlock) return damaged;
    char const* header = stream.data() + at;
    if (AllZero(std::string(header, kBlock), 0)) {
      // The end marker; what follows may only be padding.
      if (!AllZero(stream, at)) return damaged;
      return entries;
    }
    uint64_t size = 0;
    uint64_t sum = 0;
    if (std::memcmp(header + 257, "ustar", 5) != 0 ||
        !ParseOctal(header + 148, 8, &sum) || sum != Checksum(header) ||
        !ParseOctal(header + 124, 12, &size) || size >= kMaxEntry)
      return damaged;
    if (header[156] != '0' && header[156] != '\0')
      return Status::Error("the archive holds something other than files");
    if (header[345] != '\0')  // a ustar name prefix
      return Status::Error("the archive holds a name it may not");
    size_t const name_length = strnlen(header, 100);
    std::string name(header, name_length);
    if (!NameOk(name))
      return Status::Error("the archive holds a name it may not");
    at += kBlock;
    if (stream.size() - at < size) return damaged;
    entries.push_back({name, stream.substr(at, size)});
    at += size + (kBlock - size % kBlock) % kBlock;
    // Catches padding that is cut off, and keeps `at` in range for the next turn's subtraction.
    if (at > stream.size()) return damaged;
  }
}

}  // namespace nivo::host
