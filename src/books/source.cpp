// Finding, loading and reading the installed manuals.
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "assets/assets.h"
#include "books/books.h"
#include "knowledge/knowledge.h"

namespace qd::books {

namespace fs = std::filesystem;

namespace {

// Marks an encrypted file in a manuals folder: read_manual_file decrypts files that start with
// these four bytes and returns others as they are.
constexpr std::string_view kMagic = "QDE1";

// The whole file, or "Cannot read {path}: {error}".
Result<std::string> read_whole(const fs::path& path) {
  auto fail = [&path](int code) { return err("Cannot read " + path.string() + ": " + std::strerror(code)); };
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(errno);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means end of file or an error, and ferror below tells which. A 150,000-byte
    // file arrives as 65,536, 65,536 and 18,928 bytes; one of exactly 65,536 bytes takes a second
    // read that returns 0.
    if (n < sizeof buf) break;
  }
  // Taken before fclose, which may overwrite errno.
  const int code = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (code != 0) return fail(code);
  return out;
}

// Owns the zip handle, so every early return in unpack closes the archive. Copying is deleted
// because two owners would discard the same handle twice.
class ZipArchive {
 public:
  ZipArchive() = default;
  ~ZipArchive() {
    // Closes without writing anything back, which fits an archive opened read-only.
    if (za_ != nullptr) zip_discard(za_);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // The archive reads straight from the caller's buffer, since the 0 passed to
  // zip_source_buffer_create leaves ownership with the caller. The bytes must therefore outlive
  // this object and stay unchanged.
  Status open(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (src != nullptr) {
      za_ = zip_open_from_source(src, ZIP_RDONLY, &error);
      // A successful open takes over the source; after a failed one it is still ours to free.
      if (za_ == nullptr) zip_source_free(src);
    }
    // The text is copied out before zip_error_fini, which releases the storage it may point into.
    std::string msg = za_ == nullptr ? zip_error_strerror(&error) : "";
    zip_error_fini(&error);
    if (za_ == nullptr) return err(std::move(msg));
    return ok_status();
  }
  zip_t* get() { return za_; }

 private:
  zip_t* za_ = nullptr;
};

std::string invalid_pack(std::string_view error) { return "Invalid " + std::string(kPackName) + ": " + std::string(error); }

// One entry's whole content, the reader checking its CRC-32 and size.
Result<std::string> read_entry(zip_t* za, zip_uint64_t index, zip_uint64_t size) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (f == nullptr) return err(std::string(zip_error_strerror(zip_get_error(za))));
  std::string out(static_cast<size_t>(size), '\0');
  // zip_fread may return fewer bytes than asked, so the loop continues from done. With a declared
  // size of 10, reads of 7 and then 0 end as "shorter than its declared size". A size of 0 skips
  // the loop and goes to the final read.
  size_t done = 0;
  std::string failure;
  while (done < out.size()) {
    zip_int64_t n = zip_fread(f, out.data() + done, out.size() - done);
    if (n < 0) {
      failure = zip_error_strerror(zip_file_get_error(f));
      break;
    }
    if (n == 0) {
      failure = "entry shorter than its declared size";
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (failure.empty()) {
    // One more read reaches the end, where the reader compares the CRC-32.
    char extra = 0;
    zip_int64_t n = zip_fread(f, &extra, 1);
    if (n < 0) failure = zip_error_strerror(zip_file_get_error(f));
    if (n > 0) failure = "entry longer than its declared size";
  }
  zip_fclose(f);
  // Partial content is dropped: the caller gets the whole entry or an error.
  if (!failure.empty()) return err(std::move(failure));
  return out;
}

// Reads every entry into memory up front, so the result no longer needs the archive or the plain
// bytes. One unreadable entry fails the whole pack.
Result<PackSource> unpack(const std::string& plain) {
  ZipArchive archive;
  Status opened = archive.open(plain);
  if (!opened.ok()) return err(invalid_pack(opened.error()));
  zip_t* za = archive.get();
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return err(invalid_pack(zip_error_strerror(zip_get_error(za))));
  PackSource pack;
  pack.entries.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Stored names are UTF-8 when they say so or are valid as such, else CP437.
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
    if (name == nullptr) return err(invalid_pack(zip_error_strerror(zip_get_error(za))));
    zip_stat_t st;
    zip_stat_init(&st);
    // The size must be known here because read_entry allocates its buffer from it and checks the
    // content against it.
    if (zip_stat_index(za, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return err(invalid_pack(zip_error_strerror(zip_get_error(za))));
    }
    auto content = read_entry(za, index, st.size);
    if (!content.ok()) return err(invalid_pack(content.error()));
    // If two entries share a name, the one with the higher index replaces the earlier one.
    pack.entries.insert_or_assign(std::string(name), std::move(*content));
  }
  return pack;
}

Result<ManualsSource> load_pack(const fs::path& path) {
  auto blob = read_whole(path);
  if (!blob.ok()) return err(std::move(blob).error());
  auto plain = decrypt_asset(*blob);
  if (!plain.ok()) return err("Cannot decrypt the manuals: " + plain.error());
  // Keeps the decrypted bytes alive while unpack reads from them; they are freed when this
  // function returns.
  std::string bytes = std::move(plain).value();
  auto pack = unpack(bytes);
  if (!pack.ok()) return err(std::move(pack).error());
  return ManualsSource(std::move(pack).value());
}

}  // namespace

Result<ManualsSource> load_manuals_source(const std::vector<fs::path>& runtime_dirs) {
  // A pack anywhere wins over a books folder anywhere, also an earlier one.
  if (auto dir = find_runtime_dir(runtime_dirs, kPackName)) return load_pack(*dir / std::string(kPackName));
  // A folder counts as installed only if it holds index.json. Its files are not read here but on
  // each read_manual_file call.
  if (auto dir = find_runtime_dir(runtime_dirs, std::string(kFolderName) + "/index.json")) {
    return ManualsSource(FolderSource{*dir / std::string(kFolderName)});
  }
  return err("The QUORIN manuals are not installed.");
}

Result<std::string> read_manual_file(const ManualsSource& source, std::string_view name) {
  if (const auto* pack = std::get_if<PackSource>(&source)) {
    // Pack names match exactly, and nothing touches the disk, so the path check below is needed
    // for folders only.
    auto it = pack->entries.find(std::string(name));
    if (it == pack->entries.end()) return err(std::string(name) + " is not in the manuals");
    return it->second;
  }
  const auto& folder = std::get<FolderSource>(source);
  // Names come from index.json, book files and the page: none may lead out
  // of the folder. '\' is judged as a separator, as another system reads it.
  std::string judged(name);
  for (char& c : judged) {
    if (c == '\\') c = '/';
  }
  // Only the check uses the rewritten copy: "a\..\b" is judged as "a/../b", while the file is
  // opened under the name as given.
  if (path_refused(judged)) return err(std::string(name) + " is not in the manuals");
  auto bytes = read_whole(folder.dir / std::string(name));
  if (!bytes.ok()) return bytes;
  // Each file is judged on its own, so one folder may mix encrypted and plain files. One shorter
  // than four bytes is returned as read.
  if (bytes->size() >= kMagic.size() && std::string_view(*bytes).substr(0, kMagic.size()) == kMagic) {
    return decrypt_asset(*bytes);
  }
  return bytes;
}

// read_manual_file returns raw bytes without checking their encoding; callers that need text come
// through here.
Result<std::string> chapter_text(const ManualsSource& source, std::string_view name) {
  auto bytes = read_manual_file(source, name);
  if (!bytes.ok()) return bytes;
  if (!is_valid_utf8(*bytes)) return err(std::string(name) + " is not UTF-8");
  return bytes;
}

// ---- The one-time cell -----------------------------------------------------------

struct Manuals::Cell {
  std::once_flag once;
  // Set after a failed load too: it tells that the attempt is over, not that the manuals are
  // there.
  std::atomic<bool> filled{false};
  std::optional<ManualsSource> source;
  std::string error;
};

Manuals::Manuals(EnabledFn enabled, DirsFn runtime_dirs)
    : enabled_(std::move(enabled)), runtime_dirs_(std::move(runtime_dirs)), cell_(std::make_unique<Cell>()) {}
Manuals::~Manuals() = default;

// Asked afresh on each call; without a function the manuals count as disabled.
bool Manuals::enabled() const { return enabled_ && enabled_(); }

// The first caller loads and concurrent callers wait for it. Success or failure is then kept, so
// manuals installed after a failed load are not noticed by this object. The returned pointer leads
// into the cell and is valid as long as this Manuals lives.
Result<const ManualsSource*> Manuals::source() {
  Cell& c = *cell_;
  std::call_once(c.once, [this, &c] {
    auto loaded = load_manuals_source(runtime_dirs_ ? runtime_dirs_() : std::vector<fs::path>{});
    if (loaded.ok()) {
      c.source.emplace(std::move(loaded).value());
    } else {
      c.error = std::move(loaded).error();
    }
    // Stored last, so a thread that sees true through the acquire load in loaded() also sees the
    // finished source or error.
    c.filled.store(true, std::memory_order_release);
  });
  if (!c.source) return err(c.error);
  return static_cast<const ManualsSource*>(&*c.source);
}

// Never starts or waits for a load, unlike source().
bool Manuals::loaded() const { return cell_->filled.load(std::memory_order_acquire); }

Manuals& process_manuals() {
  // Lives until the process ends; books_search may still run on a worker
  // while the main thread leaves.
  static Manuals* manuals = new Manuals([] { return manuals_enabled(); }, [] { return runtime_dir_candidates(); });
  return *manuals;
}

}  // namespace qd::books
