#pragma once

// A ZIP archive written front to back, for a reply that sends it while it is being made: each
// member is deflated as its bytes come, and its CRC and sizes follow it in a data descriptor (and
// in the central directory at the end), so nothing is written twice or held whole.
//
//   ZipStream zip(1);
//   zip.Begin("a.txt");  zip.Write("hello");  zip.End();
//   zip.Finish();
//   send(zip.TakeOutput());  // may be called after every step
//
// No ZIP64: a member, or the archive, that would pass 4 GiB throws std::length_error.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xlsx {

class ZipStream {
 public:
  // `level`: zlib's compression level, 1 (fastest) to 9.
  explicit ZipStream(int level);
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;
  ~ZipStream();

  // Starts a member; the one before must have ended.
  void Begin(std::string name);
  void Write(std::string_view bytes);
  void End();
  // Writes the central directory; nothing may follow.
  void Finish();

  // The archive's bytes made since the last call.
  std::string TakeOutput();
  std::size_t OutputSize() const { return out_.size(); }

 private:
  struct Member {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  struct Deflater;
  void Deflate(std::string_view bytes, bool finish);
  void Emit(std::string_view bytes);

  int level_;
  std::unique_ptr<Deflater> deflater_;
  std::vector<Member> members_;
  bool open_ = false;
  bool finished_ = false;
  std::uint64_t written_ = 0;  // the archive's length so far
  std::string out_;
};

}  // namespace xlsx
