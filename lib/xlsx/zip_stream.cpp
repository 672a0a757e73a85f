/*
 * Builds a ZIP archive strictly forwards, so finished bytes can leave before the archive is
 * complete. Calls go Begin, Write as often as needed, End, repeated for each member, then Finish
 * once; a call out of turn throws logic_error. Content passes through zlib into out_, which
 * TakeOutput empties, while written_ keeps counting and supplies the archive offsets. CRC and
 * sizes are known only at End, so they follow the data and are repeated in the directory that
 * Finish builds from members_.
 */
#include "xlsx/zip_stream.h"

#include <zlib.h>

#include <array>
#include <limits>
#include <stdexcept>

namespace xlsx {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kDataDescriptor = 0x08074b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint16_t kVersion = 20;        // 2.0: deflate
constexpr std::uint16_t kSizesFollow = 0x08;  // CRC and sizes are in the data descriptor
constexpr std::uint16_t kDeflated = 8;
// 1980-01-01 00:00, the first date the format holds: the same bytes for the same content.
constexpr std::uint16_t kDosTime = 0;
// Packed as year since 1980 from bit 9, month from bit 5, day in the low bits: 0, 1, 1 gives 33.
constexpr std::uint16_t kDosDate = (1 << 5) | 1;
constexpr std::size_t kChunk = 64 * 1024;

// Low byte first, as ZIP requires; bits above the sixteenth are dropped.
void Put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

// Throws rather than truncating, since these records have no ZIP64 form. 0x04034b50 goes out as 50
// 4b 03 04.
void Put32(std::string& out, std::uint64_t v) {
  if (v > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("zip: over 4 GiB");
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

}  // namespace

struct ZipStream::Deflater {
  z_stream z{};
  std::uint32_t crc = 0;
  std::uint64_t in = 0;
  std::uint64_t out = 0;

  explicit Deflater(int level) {
    // Raw deflate (negative window bits): the archive carries its own header and CRC.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("zip: deflate cannot start");
    }
  }
  ~Deflater() { deflateEnd(&z); }
  // zlib's internal state points back at its z_stream, so a copy would be unusable and would free
  // that state twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

ZipStream::ZipStream(int level) : level_(level) {}
ZipStream::~ZipStream() = default;

void ZipStream::Emit(std::string_view bytes) {
  out_.append(bytes);
  written_ += bytes.size();
}

void ZipStream::Begin(std::string name) {
  if (open_ || finished_) throw std::logic_error("zip: a member is open or the archive is finished");
  Member m;
  m.name = std::move(name);
  // Taken before the header is emitted, because the directory must point at the header's first
  // byte.
  m.offset = written_;
  std::string head;
  Put32(head, kLocalHeader);
  Put16(head, kVersion);
  Put16(head, kSizesFollow);
  Put16(head, kDeflated);
  Put16(head, kDosTime);
  Put16(head, kDosDate);
  Put32(head, 0);  // CRC, compressed and full size: in the data descriptor
  Put32(head, 0);
  Put32(head, 0);
  Put16(head, m.name.size());
  Put16(head, 0);  // no extra field
  head += m.name;
  Emit(head);
  members_.push_back(std::move(m));
  deflater_ = std::make_unique<Deflater>(level_);
  open_ = true;
}

void ZipStream::Deflate(std::string_view bytes, bool finish) {
  Deflater& d = *deflater_;
  // (zlib answers 0 for a null buffer, which would lose the CRC so far.)
  if (!bytes.empty()) {
    d.crc = static_cast<std::uint32_t>(
        crc32(d.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  }
  d.in += bytes.size();
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  d.z.avail_in = static_cast<uInt>(bytes.size());
  std::array<char, kChunk> buffer{};
  for (;;) {
    d.z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    d.z.avail_out = static_cast<uInt>(buffer.size());
    const int rc = deflate(&d.z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("zip: deflate failed");
    const std::size_t made = buffer.size() - d.z.avail_out;
    d.out += made;
    Emit(std::string_view(buffer.data(), made));
    // Without finish, a full buffer may mean zlib holds more output, so stop only when the input
    // is used up and room is left. With finish, only Z_STREAM_END proves the last block is out. An
    // extra round that makes no progress returns Z_BUF_ERROR and adds nothing.
    if (finish ? rc == Z_STREAM_END : d.z.avail_in == 0 && d.z.avail_out != 0) break;
  }
}

void ZipStream::Write(std::string_view bytes) {
  if (!open_) throw std::logic_error("zip: no member is open");
  // zlib counts in 32 bits: feed a large buffer in parts.
  constexpr std::size_t kMaxPart = std::size_t{1} << 30;
  // 2.5 GiB goes in as 1, 1 and 0.5 GiB; empty input never reaches zlib.
  while (!bytes.empty()) {
    const std::string_view part = bytes.substr(0, kMaxPart);
    Deflate(part, false);
    bytes.remove_prefix(part.size());
  }
}

void ZipStream::End() {
  if (!open_) throw std::logic_error("zip: no member is open");
  // Flushes what zlib still holds; a member without any Write also gets a valid, empty deflate
  // stream here.
  Deflate({}, true);
  Member& m = members_.back();
  // Copy the totals before the reset below destroys them.
  m.crc = deflater_->crc;
  m.compressed = deflater_->out;
  m.size = deflater_->in;
  deflater_.reset();
  open_ = false;
  std::string tail;
  Put32(tail, kDataDescriptor);
  Put32(tail, m.crc);
  Put32(tail, m.compressed);
  Put32(tail, m.size);
  Emit(tail);
}

void ZipStream::Finish() {
  if (open_ || finished_) throw std::logic_error("zip: a member is open or the archive is finished");
  const std::uint64_t start = written_;
  std::string dir;
  for (const Member& m : members_) {
    Put32(dir, kCentralHeader);
    Put16(dir, kVersion);  // made by: MS-DOS attributes, version 2.0
    Put16(dir, kVersion);
    Put16(dir, kSizesFollow);
    Put16(dir, kDeflated);
    Put16(dir, kDosTime);
    Put16(dir, kDosDate);
    Put32(dir, m.crc);
    Put32(dir, m.compressed);
    Put32(dir, m.size);
    Put16(dir, m.name.size());
    Put16(dir, 0);  // extra field
    Put16(dir, 0);  // comment
    Put16(dir, 0);  // disk
    Put16(dir, 0);  // internal attributes
    Put32(dir, 0);  // external attributes
    Put32(dir, m.offset);
    dir += m.name;
  }
  // Measured before the end record joins the same buffer, as the size covers directory entries
  // only.
  const std::uint64_t size = dir.size();
  Put32(dir, kEndOfDirectory);
  Put16(dir, 0);
  Put16(dir, 0);
  // The count field has 16 bits. Throwing here, before Emit, leaves the output untouched.
  if (members_.size() > 0xffff) throw std::length_error("zip: too many members");
  Put16(dir, members_.size());
  Put16(dir, members_.size());
  Put32(dir, size);
  Put32(dir, start);
  Put16(dir, 0);  // comment
  Emit(dir);
  finished_ = true;
}

// May be called between any two calls, even inside a member; written_ stays as it is so later
// offsets remain correct.
std::string ZipStream::TakeOutput() {
  std::string out;
  out.swap(out_);
  return out;
}

}  // namespace xlsx
