/*
 * Packs and unpacks zip archives through libzip, and compresses or decompresses single files
 * through zlib. Each public process_ function runs its worker inside with_status, which keeps the
 * status sender up around the work and turns exceptions into failed results; refusals found by the
 * workers themselves go through fail. Unzip makes two passes, one that checks and plans the
 * entries and one that writes them. Zip only queues its files: libzip reads them through
 * FileSource when zip_close runs, so a stop has to reach it by a cancel callback. Extraction, gzip
 * and gunzip poll killed once per block and write through PartialOutput, which removes an
 * unfinished file.
 */
#include "actions/archive_action.h"

#include <spdlog/spdlog.h>
#include <zip.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "actions/file_patterns.h"
#include "actions/generic_status_scope.h"
#include "common/encoding.h"
#include "platform/file_stream.h"
#include "platform/files.h"

namespace tavo::actions {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Also the step at which a stop can take effect: a 1 MiB source is compressed in four full blocks,
// with the kill flag polled before each.
constexpr size_t kBlockBytes = 256 * 1024;
// zlib's own default and that of the zip tool. libzip's "default" (0) is the slowest level,
// several times slower for a few per cent.
constexpr zip_uint32_t kDeflateLevel = 6;
// The unix file type bits of an entry made on a unix system, in the upper half of its external
// attributes.
constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixSymlink = 0120000;

// A missing field and a null one look the same to callers, while an empty string comes back as a
// value and has to be tested separately. Anything that is not a string becomes its JSON text, so a
// password given as the number 123 works as "123".
std::optional<std::string> text_field(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Room for about three paths, since a std::filesystem error can quote two of them beside its own
// text.
constexpr std::size_t kShownErrorBytes = 3 * kShownPathBytes;

// A path as messages and the log show it: whole up to the longest path a system takes; a
// record's field may be a megabyte long.
std::string shown(const fs::path& path) { return shortened(path.string(), kShownPathBytes); }

// The text is logged first and moved into the result afterwards; the other order would log an
// empty message.
ArchiveResult fail(std::string msg) {
  spdlog::error("{}", msg);
  return {.ok = false, .msg = std::move(msg)};
}

// Read from the shared status instance, so code deep inside a block loop can ask without being
// handed the sender.
bool killed() { return net::GenericStatusUpdate::instance().got_kill_from_server(); }

// Runs one archive operation with the status sender around it; any error becomes its message.
template <class Body>
ArchiveResult with_status(net::TavoApiService& api, const ActionRecord& record, Body body) {
  // Declared outside the try, so it still exists while the catch below builds and logs the
  // failure.
  GenericStatusScope status(api, record);
  try {
    return body();
  } catch (const std::exception& ex) {
    // A library's error text may hold paths from the record whole (std::filesystem's does).
    return fail(shortened(ex.what(), kShownErrorBytes));
  }
}

// The path of a file the action reads or writes: restricted, only its name in the work
// directory.
fs::path resolve(const std::string& given, bool restricted) {
  if (!restricted) return fs::path(given);
  // Every directory part is dropped: "../../a/b.txt" leaves "b.txt". A path such as "dir/" leaves
  // an empty name and ".." stays "..", and neither names a file in the work directory.
  fs::path name = fs::path(given).filename();
  if (name.empty() || name == "." || name == "..") {
    throw std::runtime_error("'" + shortened(given, kShownPathBytes) + "' does not name a file");
  }
  return fs::current_path() / name;
}

// zip_open reports only an integer, so a temporary error object is built around it to get the
// text.
std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The returned text belongs to the error object, so it is copied before zip_error_fini releases
  // it.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Discarding drops every unsaved change, so an early return from zip writes no archive. Keeping
// the changes takes an explicit zip_close, after which the pointer must be released.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// A file for libzip, read through a close-on-exec descriptor: the files packed by `zip` (read
// once, front to back) and the archive read by `unzip` (`seekable`).
struct FileSource {
  fs::path path;
  bool seekable = false;
  // Set only between the OPEN and CLOSE commands.
  std::unique_ptr<platform::InputFile> in;
  // The last failure, kept here until libzip fetches it with ZIP_SOURCE_ERROR.
  zip_error_t error;
  time_t mtime = 0;
  // Needed for seeks counted from the end; stays 0 when the file's facts cannot be read.
  zip_uint64_t size = 0;
  // Must move with every read and seek, because relative seeks are computed from it.
  zip_uint64_t position = 0;

  // libzip drives the source through this one function. A failing command records its cause in the
  // error field and returns -1; the meaning of other return values depends on the command.
  static zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* self = static_cast<FileSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        // Opened only when libzip asks, so the files zip has queued hold no descriptors while they
        // wait.
        self->in = std::make_unique<platform::InputFile>(self->path);
        self->position = 0;
        if (!*self->in) {
          zip_error_set(&self->error, ZIP_ER_OPEN, errno);
          return -1;
        }
        return 0;
      case ZIP_SOURCE_READ: {
        // Reaching the end gives a short read, which is not an error; only bad() is. The short
        // count, and finally 0, tells libzip that the content is over.
        self->in->read(static_cast<char*>(data), static_cast<std::streamsize>(length));
        if (self->in->bad()) {
          zip_error_set(&self->error, ZIP_ER_READ, errno);
          return -1;
        }
        self->position += static_cast<zip_uint64_t>(self->in->gcount());
        return self->in->gcount();
      }
      case ZIP_SOURCE_SEEK: {
        // The request is checked against the size and turned into an absolute offset: 22 bytes
        // back from the end of a 1000-byte file gives 978. A target outside the file yields -1
        // with the error already set.
        zip_int64_t to =
            zip_source_seek_compute_offset(self->position, self->size, data, length, &self->error);
        if (to < 0) return -1;
        // A read that ran into the end leaves the fail bit set, and seekg would then not move.
        self->in->clear();
        self->in->seekg(to);
        if (!*self->in) {
          zip_error_set(&self->error, ZIP_ER_SEEK, errno);
          return -1;
        }
        self->position = static_cast<zip_uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->position);
      case ZIP_SOURCE_CLOSE:
        self->in.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->mtime = self->mtime;
        st->valid |= ZIP_STAT_MTIME;
        // Packed files report no size, so libzip takes whatever the reads deliver until one
        // returns 0.
        if (self->seekable) {
          st->size = self->size;
          st->valid |= ZIP_STAT_SIZE;
        }
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, length);
      // Ends the life of the object; nothing may touch it afterwards. libzip sends this when it
      // drops the source, and our own code sends it when no source could be created.
      case ZIP_SOURCE_FREE:
        zip_error_fini(&self->error);
        delete self;
        return 0;
      // The list of commands ends at -1. Without SEEK and TELL, libzip treats the source as one it
      // can only read front to back.
      case ZIP_SOURCE_SUPPORTS:
        if (self->seekable) {
          return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, -1);
        }
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // The caller owns the result until a libzip source has been created around it. Unreadable file
  // facts are not reported here: size and time stay 0.
  static FileSource* make(const fs::path& path, bool seekable) {
    auto* source = new FileSource{.path = path, .seekable = seekable};
    zip_error_init(&source->error);
    std::error_code ec;
    if (auto facts = platform::file_facts(path, ec)) {
      source->size = facts->size;
      source->mtime = std::chrono::system_clock::to_time_t(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(facts->modified));
    }
    return source;
  }
};

// Opens an archive for reading through a FileSource.
zip_t* open_archive(const fs::path& path, std::string& error_text) {
  FileSource* state = FileSource::make(path, /*seekable=*/true);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&FileSource::callback, state, &error);
  // No source exists to own the state, so it is freed through its own callback.
  if (source == nullptr) {
    FileSource::callback(state, nullptr, 0, ZIP_SOURCE_FREE);
    error_text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  // Only a successful open hands the source to the archive. Here it is still ours, and freeing it
  // also frees the FileSource behind it.
  if (archive == nullptr) {
    zip_source_free(source);
    error_text = zip_error_strerror(&error);
  }
  zip_error_fini(&error);
  return archive;
}

// ---------------------------------------------------------------------- unzip

std::vector<std::string> split_entry_name(std::string_view name) {
  // Empty parts are kept: "/a" gives "" and "a", "dir/" gives "dir" and "". There is always at
  // least one part, even for an empty name.
  std::vector<std::string> parts;
  std::string part;
  for (char c : name) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(part));
      // A moved-from string has no guaranteed content, so it is emptied before the next part is
      // collected.
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(std::move(part));
  return parts;
}

bool is_link_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  // The upper half holds a unix mode only if the entry was made on unix. Attributes 0xA1FF0000
  // shift to 0120777, and the mask strips the permissions to leave 0120000, a link.
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixSymlink;
}

// The components of a safe entry name below the target directory ("." and empty ones gone).
std::vector<std::string> entry_components(std::string_view name) {
  // "./a//b/" becomes "a" and "b", and "./" becomes an empty list. A ".." would be kept, so names
  // must have passed unsafe_entry_reason first.
  std::vector<std::string> out;
  for (auto& part : split_entry_name(name)) {
    if (!part.empty() && part != ".") out.push_back(std::move(part));
  }
  return out;
}

// The first existing link on the way from `target` to the entry, if any.
std::optional<fs::path> link_on_the_way(const fs::path& target,
                                        const std::vector<std::string>& components) {
  // The target itself is not examined, so it may be a link. For "a/b" the walk looks at target/a
  // and then target/a/b, the last being the entry's own place.
  fs::path at = target;
  for (const auto& part : components) {
    at /= part;
    std::error_code ec;
    // symlink_status reports the link itself; status would follow it and hide it.
    auto type = fs::symlink_status(at, ec).type();
    if (type == fs::file_type::symlink) return at;
    // Nothing can exist below a missing component, so the rest need not be looked at.
    if (type == fs::file_type::not_found) return std::nullopt;
  }
  return std::nullopt;
}

// Only joins: callers put the quotes into the items.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// "cannot write <path>: <why>", the why as the file reports it.
std::string write_error(const fs::path& path, const platform::OutputFile& out) {
  std::string why = out.error();
  return "cannot write " + shown(path) + (why.empty() ? "" : ": " + why);
}

// An output file that did not get all of its content is removed when the writing fails, so
// that nothing half written is left where the whole output belongs.
class PartialOutput {
 public:
  // Keeps a reference, so the stream must outlive this object.
  explicit PartialOutput(platform::OutputFile& out, fs::path path)
      : out_(out), path_(std::move(path)) {}
  ~PartialOutput() {
    if (complete_) return;
    // Closed before the removal, since some systems refuse to delete an open file.
    out_.close();
    // Removal errors are swallowed because this may run while another exception unwinds, where a
    // second one would end the process.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  PartialOutput(const PartialOutput&) = delete;
  PartialOutput& operator=(const PartialOutput&) = delete;

  void write(const char* data, std::streamsize size) {
    out_.write(data, size);
    if (!out_) throw std::runtime_error(write_error(path_, out_));
  }
  // Every byte is on its way to the file, which is closed: it is kept.
  void close() {
    // Buffered bytes may fail only now, on a full disk for instance. The flag is set after a
    // successful close, so a failed one still leads to removal.
    if (!out_.close()) throw std::runtime_error(write_error(path_, out_));
    complete_ = true;
  }

 private:
  platform::OutputFile& out_;
  fs::path path_;
  bool complete_ = false;
};

void extract_entry(zip_t* archive, zip_uint64_t index, const fs::path& destination) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(archive, index, 0),
                                                        &zip_fclose);
  if (!in) throw std::runtime_error(zip_strerror(archive));
  platform::OutputFile out(destination);
  if (!out) throw std::runtime_error(write_error(destination, out));
  // Created only once the file is open, so a destination that could not be opened is not deleted.
  PartialOutput written(out, destination);
  std::vector<char> block(kBlockBytes);
  while (true) {
    if (killed()) throw std::runtime_error("stopped on the server's request");
    zip_int64_t got = zip_fread(in.get(), block.data(), block.size());
    // libzip compares the checksum when an entry ends, so damage may show only after all bytes
    // were written; the guard then removes the file.
    if (got < 0) throw std::runtime_error(zip_file_strerror(in.get()));
    if (got == 0) break;
    written.write(block.data(), static_cast<std::streamsize>(got));
  }
  written.close();
}

// An entry that fails during the second pass ends the action, while entries already unpacked stay
// where they are.
ArchiveResult unzip(const json& action_config) {
  auto source_text = text_field(action_config, "sourceFile");
  if (!source_text || source_text->empty()) return fail("sourceFile is required");
  fs::path source(*source_text);
  std::error_code ec;
  if (!fs::exists(source, ec)) return fail("sourceFile does not exist");
  std::string target_text = text_field(action_config, "destinationDirectory").value_or("");
  fs::path target = target_text.empty() ? fs::current_path() : fs::path(target_text);
  if (!fs::exists(target, ec)) {
    fs::create_directories(target, ec);
    if (ec) return fail("destinationDirectory cannot be made: " + ec.message());
  }
  if (!fs::is_regular_file(source, ec)) return fail("sourceFile is not a file");
  if (!fs::is_directory(target, ec)) return fail("destinationDirectory is not a directory");
  // Judged by name alone and with case, so "a.ZIP" is turned down.
  if (!source.filename().string().ends_with(".zip")) return fail("sourceFile is not a zip file");
  if (!platform::is_writable_directory(target)) return fail("destinationDirectory is not writable");

  std::string open_error;
  ZipPtr archive(open_archive(source, open_error));
  if (!archive) return fail(open_error);
  // Entry names are readable without the password, so a wrong one shows only when an entry is
  // opened or read.
  if (auto password = text_field(action_config, "password"); password && !password->empty()) {
    zip_set_default_password(archive.get(), password->c_str());
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);

  // Every entry is checked before the first is written, so a refused archive leaves nothing.
  std::vector<std::string> refused;
  // Index and components of each accepted entry; the second pass builds its paths from these
  // instead of splitting the name again.
  std::vector<std::pair<zip_uint64_t, std::vector<std::string>>> plan;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (raw == nullptr) return fail(zip_strerror(archive.get()));
    std::string name(raw);
    // Refusals are collected rather than returned at once, so that the message can name every one
    // of them.
    if (auto reason = unsafe_entry_reason(name)) {
      refused.push_back("'" + name + "' (" + *reason + ")");
      continue;
    }
    if (is_link_entry(archive.get(), index)) {
      refused.push_back("'" + name + "' (symbolic link)");
      continue;
    }
    auto components = entry_components(name);
    if (auto link = link_on_the_way(target, components)) {
      refused.push_back("'" + name + "' (would be written through the link " + link->string() +
                        ")");
      continue;
    }
    // A name such as "./" stands for the target itself: there is nothing to write, and it does not
    // count towards progress.
    if (!components.empty()) plan.emplace_back(index, std::move(components));
  }
  if (!refused.empty()) {
    return fail("sourceFile " + shown(source) +
                " holds entries that are not unpacked: " + quoted_list(refused));
  }

  auto& status = net::GenericStatusUpdate::instance();
  zip_int64_t done = 0;
  for (const auto& [index, components] : plan) {
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    // The components have lost the trailing slash that marks a directory, so the raw name is asked
    // again.
    const bool directory = std::string_view(raw).ends_with('/');
    fs::path destination = target;
    for (const auto& part : components) destination /= part;
    // Checked again right before writing: a directory made meanwhile could have become a link.
    if (auto link = link_on_the_way(target, components)) {
      return fail("entry '" + std::string(raw) + "' would be written through the link " +
                  link->string());
    }
    if (directory) {
      fs::create_directories(destination);
    } else {
      // An archive may hold "a/b.txt" without an entry for "a/", so parents are made as needed.
      fs::create_directories(destination.parent_path());
      extract_entry(archive.get(), index, destination);
    }
    // Progress counts entries, not bytes: the second of four reports 2 of 4, whatever their sizes.
    status.update_progress(++done, static_cast<std::int64_t>(plan.size()));
  }
  spdlog::info("unpacked {} entries of {} into {}", plan.size(), shown(source), shown(target));
  return {.ok = true};
}

// ---------------------------------------------------------------------- zip

bool same_file(const fs::path& a, const fs::path& b) {
  // Comparing normalised paths also works while the archive does not exist yet.
  std::error_code ec;
  if (fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec) && !ec) return true;
  // Two hard links have different paths but are one file, which only this comparison of existing
  // files finds.
  return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

bool is_regular(const fs::path& path) {
  // Follows links, so a link to a file counts as one; an error counts as no.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Entry name -> file, for one source as the action describes it.
void collect_source(const fs::path& source, const fs::path& archive,
                    std::map<std::string, fs::path>& entries) {
  fs::path pattern = source.is_absolute() ? source : fs::current_path() / source;
  fs::path base = pattern_base(pattern);
  size_t before = entries.size();
  auto add = [&](const fs::path& file) {
    if (same_file(file, archive)) {
      spdlog::info("{} is the archive being written; not packed into itself", shown(file));
      return;
    }
    // Names are relative to the base and use forward slashes: with base /data, /data/logs/a.txt is
    // stored as logs/a.txt. If two sources yield the same name, the later file replaces the
    // earlier.
    entries[file.lexically_relative(base).generic_string()] = file;
  };
  for (const auto& match : expand_path_pattern(pattern)) {
    std::error_code ec;
    if (fs::is_directory(match, ec)) {
      // Only regular files are added, so an empty directory leaves no trace in the archive. The
      // iterator does not descend into linked directories by default.
      for (fs::recursive_directory_iterator it(match, ec), end; !ec && it != end;
           it.increment(ec)) {
        if (is_regular(it->path())) add(it->path());
      }
    } else if (is_regular(match)) {
      add(match);
    }
  }
  if (entries.size() == before) spdlog::warn("zip: source {} adds no file", shown(source));
}

// libzip writes no file for an archive without entries; an empty archive is the end record
// alone.
void write_empty_archive(const fs::path& path) {
  // The 18 bytes after the signature are zero-initialised, which reads as no entries and no
  // comment.
  static const char kEndOfCentralDirectory[22] = {'P', 'K', 5, 6};
  platform::OutputFile out(path);
  out.write(kEndOfCentralDirectory, sizeof kEndOfCentralDirectory);
  if (!out.close()) throw std::runtime_error("cannot write " + shown(path));
}

// A non-zero answer makes zip_close give up and report a failure.
int cancel_on_kill(zip_t*, void*) { return killed() ? 1 : 0; }

ArchiveResult zip(const json& action_config, bool restricted) {
  auto archive_text = text_field(action_config, "zipFile");
  if (!archive_text || archive_text->empty()) return fail("zipFile is required");
  auto sources = action_config.find("sources");
  if (sources == action_config.end() || sources->is_null() ||
      (sources->is_array() && sources->empty()) ||
      (sources->is_string() && sources->get<std::string>().empty())) {
    return fail("sources is required");
  }
  fs::path archive = resolve(*archive_text, restricted);
  auto overwrite = action_config.find("overwrite");
  // Only false or a number equal to 0 forbids replacing; a missing field, null or a string allows
  // it.
  bool may_replace = overwrite == action_config.end() ||
                     !((overwrite->is_boolean() && !overwrite->get<bool>()) ||
                       (overwrite->is_number() && overwrite->get<double>() == 0));
  std::error_code ec;
  if (!may_replace && fs::exists(archive, ec)) {
    return fail("zipFile " + shown(archive) + " already exists");
  }

  std::vector<std::string> given;
  if (sources->is_array()) {
    for (const auto& s : *sources) given.push_back(s.is_string() ? s.get<std::string>() : s.dump());
  } else {
    given.push_back(sources->is_string() ? sources->get<std::string>() : sources->dump());
  }
  std::map<std::string, fs::path> entries;
  for (const auto& source : given) {
    // Restricted sources are single files: no wildcard or directory is expanded. An unusable one
    // is skipped with a warning and does not fail the action.
    if (restricted) {
      fs::path file;
      try {
        file = resolve(source, true);
      } catch (const std::exception& ex) {
        spdlog::warn("zip: {}; skipped", ex.what());
        continue;
      }
      if (!is_regular(file) || same_file(file, archive)) {
        spdlog::warn("zip: {} is not a file; skipped", shown(file));
        continue;
      }
      entries[file.filename().string()] = file;
    } else {
      collect_source(source, archive, entries);
    }
  }

  int error = 0;
  // libzip opens the archive it replaces and the temporary file it writes beside it with
  // O_CLOEXEC itself (libzip 1.7.3 as linked here), so writing needs no source of our own.
  ZipPtr out(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!out) return fail(zip_error_text(error));
  // Has to be in place before zip_close, where the reading and compressing happen.
  zip_register_cancel_callback_with_state(out.get(), &cancel_on_kill, nullptr, nullptr);
  // The map is sorted by name, so the entry order does not depend on the order of the sources.
  for (const auto& [name, file] : entries) {
    FileSource* state = FileSource::make(file, /*seekable=*/false);
    zip_source_t* source = zip_source_function(out.get(), &FileSource::callback, state);
    if (source == nullptr) {
      FileSource::callback(state, nullptr, 0, ZIP_SOURCE_FREE);
      return fail(zip_strerror(out.get()));
    }
    zip_int64_t index =
        zip_file_add(out.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // The archive takes over the source only on success; after a failure it must be freed here.
    if (index < 0) {
      zip_source_free(source);
      return fail(zip_strerror(out.get()));
    }
    zip_set_file_compression(out.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                             kDeflateLevel);
  }
  if (entries.empty()) {
    // The handle is dropped before the same path is written by hand.
    out.reset();
    write_empty_archive(archive);
  } else if (zip_close(out.get()) != 0) {
    // A failed close leaves the handle valid: its error text can be read, and ZipPtr then discards
    // it.
    return fail(zip_strerror(out.get()));
  } else {
    // A successful close has freed the handle, so letting ZipPtr discard it would free it twice.
    out.release();  // closed
  }
  spdlog::info("packed {} files into {}", entries.size(), shown(archive));
  return {.ok = true};
}

// ---------------------------------------------------------------------- gzip, gunzip

ArchiveResult check_source(const fs::path& source) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return fail("sourceFile " + shown(source) + " does not exist");
  if (!fs::is_regular_file(source, ec)) return fail("sourceFile is not a file");
  return {.ok = true};
}

struct Streams {
  platform::InputFile in;
  platform::OutputFile out;
  fs::path source, destination;
  // Declared after the stream it refers to, so it is destroyed first and can still close that
  // stream. Optional because it may only start guarding once the output is open.
  std::optional<PartialOutput> written;

  Streams(const fs::path& from, const fs::path& to)
      : in(from), out(to), source(from), destination(to) {
    if (!in) throw std::runtime_error("cannot read " + shown(source));
    if (!out) throw std::runtime_error(write_error(destination, out));
    written.emplace(out, destination);
  }
  // The next block of the source; empty at its end.
  std::streamsize read(std::vector<char>& block) {
    if (killed()) throw std::runtime_error("stopped on the server's request");
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.bad()) throw std::runtime_error("cannot read " + shown(source));
    return in.gcount();
  }
  void write(const std::vector<char>& block, size_t size) {
    written->write(block.data(), static_cast<std::streamsize>(size));
  }
  void close() { written->close(); }
};

void compress_file(const fs::path& source, const fs::path& destination) {
  Streams files(source, destination);
  z_stream z{};
  // 15 + 16: the largest window, with the gzip wrapper.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib: cannot start compression");
  }
  // Frees zlib's state on every way out, including exceptions from reading and writing.
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, &deflateEnd);
  std::vector<char> input(kBlockBytes), output(kBlockBytes);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    std::streamsize got = files.read(input);
    // The end is known only from an empty read. A 600 KiB source gives blocks of 256, 256 and 88
    // KiB, then an empty one that finishes the stream; an empty source goes straight to finishing
    // and still yields a valid gzip file.
    flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(got);
    // A completely filled output buffer means zlib may hold more, so it is called again until it
    // leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(output.data());
      z.avail_out = static_cast<uInt>(output.size());
      // Z_BUF_ERROR is let through: it only says there was nothing left to do, as when the
      // previous call filled the buffer exactly.
      if (deflate(&z, flush) == Z_STREAM_ERROR) throw std::runtime_error("zlib: deflate failed");
      files.write(output, output.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  files.close();
}

void decompress_file(const fs::path& source, const fs::path& destination) {
  Streams files(source, destination);
  z_stream z{};
  // 15 + 32: the largest window, gzip or zlib wrapper recognised by its header.
  if (inflateInit2(&z, 15 + 32) != Z_OK) throw std::runtime_error("zlib: cannot start");
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, &inflateEnd);
  std::vector<char> input(kBlockBytes), output(kBlockBytes);
  bool any_input = false;
  bool member_ended = false;
  while (true) {
    // Input may be left over when the output buffer filled up or a member ended, and it must be
    // used before more is read.
    if (z.avail_in == 0) {
      std::streamsize got = files.read(input);
      if (got == 0) {
        // Running out of input is right after a finished member or in an empty file, which unpacks
        // to an empty one. Anywhere else the data was cut short.
        if (any_input && !member_ended) {
          throw std::runtime_error("Compressed file ended before the end-of-stream marker");
        }
        break;
      }
      any_input = true;
      z.next_in = reinterpret_cast<Bytef*>(input.data());
      z.avail_in = static_cast<uInt>(got);
    }
    // Another member follows the one that ended: its content is appended.
    if (member_ended) {
      // The reset keeps the unread input, which is where the next member begins. It waits until
      // there is more input, so that the end of the file after a member still counts as a proper
      // end.
      inflateReset(&z);
      member_ended = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(output.data());
    z.avail_out = static_cast<uInt>(output.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      member_ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw std::runtime_error(std::string("zlib: ") + (z.msg ? z.msg : "invalid data"));
    }
    files.write(output, output.size() - z.avail_out);
  }
  files.close();
}

ArchiveResult gzip(const json& action_config, bool restricted) {
  auto source_text = text_field(action_config, "sourceFile");
  if (!source_text || source_text->empty()) return fail("sourceFile is required");
  std::string destination_text =
      text_field(action_config, "destinationFile").value_or(*source_text + ".gz");
  // An empty destination is treated like a missing one.
  if (destination_text.empty()) destination_text = *source_text + ".gz";
  fs::path source = resolve(*source_text, restricted);
  fs::path destination = resolve(destination_text, restricted);
  // Checked before compress_file opens the destination, so a missing source does not touch it.
  if (auto checked = check_source(source); !checked.ok) return checked;
  compress_file(source, destination);
  return {.ok = true};
}

ArchiveResult gunzip(const json& action_config, bool restricted) {
  auto source_text = text_field(action_config, "sourceFile");
  if (!source_text || source_text->empty()) return fail("sourceFile is required");
  std::string destination_text = text_field(action_config, "destinationFile").value_or("");
  if (destination_text.empty()) {
    // Without a destination the name is derived by cutting the suffix: "a.txt.gz" gives "a.txt".
    // With no such suffix there is nothing to derive it from.
    if (!source_text->ends_with(".gz")) return fail("destinationFile is required");
    destination_text = source_text->substr(0, source_text->size() - 3);
  }
  fs::path source = resolve(*source_text, restricted);
  fs::path destination = resolve(destination_text, restricted);
  if (auto checked = check_source(source); !checked.ok) return checked;
  decompress_file(source, destination);
  return {.ok = true};
}

}  // namespace

std::optional<std::string> unsafe_entry_reason(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name.find('\0') != std::string_view::npos) return "NUL in the name";
  if (name.front() == '/' || name.front() == '\\') return "absolute path";
  // Catches "C:\x" and also "C:x", which is relative to a drive. The cast matters because isalpha
  // is undefined for negative char values.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    return "absolute path";
  }
  // Only a whole ".." component counts: "a..b" passes, while "a/../b" is refused even though it
  // would end up inside the target.
  for (const auto& part : split_entry_name(name)) {
    if (part == "..") return "climbs out of the target directory";
  }
  return std::nullopt;
}

ArchiveResult process_unzip(net::TavoApiService& api, const ActionRecord& record,
                            const fs::path& agent_root) {
  // Capturing by reference is enough, because with_status runs the body before it returns.
  return with_status(api, record, [&] { return unzip(record.json); });
}

ArchiveResult process_zip(net::TavoApiService& api, const ActionRecord& record,
                          const fs::path& agent_root, bool restricted) {
  return with_status(api, record, [&] { return zip(record.json, restricted); });
}

ArchiveResult process_gzip(net::TavoApiService& api, const ActionRecord& record,
                           const fs::path& agent_root, bool restricted) {
  return with_status(api, record, [&] { return gzip(record.json, restricted); });
}

// The restricted flag applies to the source and the destination alike, after a missing destination
// has been derived from the source text.
ArchiveResult process_gunzip(net::TavoApiService& api, const ActionRecord& record,
                             const fs::path& agent_root, bool restricted) {
  return with_status(api, record, [&] { return gunzip(record.json, restricted); });
}

}  // namespace tavo::actions
