/*
 * Provides C++ input and output streams over POSIX descriptors, with the errno of the first
 * failure kept for the caller. InputFile and OutputFile open the descriptor and pass it to a
 * FileBuffer, which does the reading, writing and seeking in blocks of up to 64 KiB. Written data
 * reaches the system when the buffer fills, on a flush or on close. Call OutputFile::close and
 * check its result, because the destructor flushes as well but has nowhere to report a failure.
 */
#include "platform/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace tavo::platform {

namespace internal {

// A buffered stream over one descriptor, read or written (never both).
class FileBuffer : public std::streambuf {
 public:
  // A failed open is recorded here: error_ is declared before buffer_, so errno is read before the
  // vector allocates. The empty get area makes the first read go to underflow.
  FileBuffer(UniqueFd fd, bool output)
      : fd_(std::move(fd)), output_(output), error_(fd_.valid() ? 0 : errno), buffer_(kSize) {
    if (output_) {
      setp(buffer_.data(), buffer_.data() + buffer_.size());
    } else {
      setg(buffer_.data(), buffer_.data(), buffer_.data());
    }
  }
  ~FileBuffer() override { close(); }

  bool is_open() const { return fd_.valid(); }
  int error() const { return error_; }

  // False when a flush or any earlier read or write failed, and also when nothing is open, so a
  // second call returns false. The descriptor is released in either case.
  bool close() {
    if (!fd_.valid()) return false;
    bool ok = !output_ || sync() == 0;
    ok = !failed_ && ok;
    fd_.reset();
    return ok;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!fd_.valid() || output_) return traits_type::eof();
    ssize_t n;
    do {
      n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    // End of file is not a failure; only a negative result marks the buffer as failed.
    if (n <= 0) {
      if (n < 0) fail(errno);
      return traits_type::eof();
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

  // Called when the put area is full: the 65537th character first sends the 65536 before it, then
  // goes to the start of the emptied buffer.
  int_type overflow(int_type c) override {
    if (!output_ || !flush_buffer()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override { return !output_ || flush_buffer() ? 0 : -1; }

  // Input only: a file read twice (digest first, then sent) is rewound, not opened again,
  // so both passes see the same file even if the name is renamed away in between.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    if (output_ || !fd_.valid()) return pos_type(off_type(-1));
    int whence = SEEK_SET;
    if (dir == std::ios_base::cur) {
      // For example, after a first fill of 65536 bytes with 100 taken, seeking by 0 from the
      // current place gives 0 - 65436, and the descriptor moves from 65536 back to 100.
      off -= egptr() - gptr();  // bytes read ahead into the buffer but not yet taken
      whence = SEEK_CUR;
    } else if (dir == std::ios_base::end) {
      whence = SEEK_END;
    }
    off_t at = ::lseek(fd_.get(), static_cast<off_t>(off), whence);
    if (at < 0) return pos_type(off_type(-1));
    // Drops the bytes read ahead, which belong to the old position; the next read fills the buffer
    // from the new one.
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return pos_type(static_cast<off_type>(at));
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  static constexpr size_t kSize = 64 * 1024;

  bool flush_buffer() {
    // After a failure nothing more is written: the put area still holds bytes that may have gone
    // out in part, and another try would send them twice.
    if (!fd_.valid() || failed_) return false;
    const char* p = pbase();
    while (p < pptr()) {
      ssize_t n = ::write(fd_.get(), p, static_cast<size_t>(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(n < 0 ? errno : EIO);
        return false;
      }
      p += n;
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return true;
  }

  void fail(int error) {
    failed_ = true;
    if (error_ == 0) error_ = error;
  }

  UniqueFd fd_;
  bool output_;
  bool failed_ = false;
  int error_ = 0;  // the first failure's errno
  std::vector<char> buffer_;
};

}  // namespace internal

InputFile::InputFile(const std::filesystem::path& path)
    : std::istream(nullptr),
      buffer_(std::make_unique<internal::FileBuffer>(
          UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), /*output=*/false)) {
  // The base starts with no buffer, since buffer_ is built after it. rdbuf also clears the
  // stream's state, so failbit can only be set afterwards.
  rdbuf(buffer_.get());
  if (!buffer_->is_open()) setstate(std::ios::failbit);
}

InputFile::~InputFile() = default;

bool InputFile::is_open() const { return buffer_->is_open(); }

// The permissions apply only when the open creates the file, and the umask is taken off them. Any
// mode other than kAppend empties an existing file at once.
OutputFile::OutputFile(const std::filesystem::path& path, Mode mode,
                       std::filesystem::perms permissions)
    : std::ostream(nullptr),
      buffer_(std::make_unique<internal::FileBuffer>(
          UniqueFd(::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC | (mode == kAppend ? O_APPEND : O_TRUNC),
                          static_cast<mode_t>(permissions))),
          /*output=*/true)) {
  rdbuf(buffer_.get());
  if (!buffer_->is_open()) setstate(std::ios::failbit);
}

OutputFile::~OutputFile() = default;

bool OutputFile::is_open() const { return buffer_->is_open(); }

std::string OutputFile::error() const {
  int error = buffer_->error();
  return error == 0 ? std::string() : std::strerror(error);
}

bool OutputFile::close() {
  bool ok = buffer_->close();
  if (!ok) setstate(std::ios::failbit);
  return ok;
}

}  // namespace tavo::platform
