/*
 * Turns the package file into a KnowledgePackage held in memory. The bytes are decrypted if
 * sealed, opened as a zip archive in memory, and split into the manifest and the chunk database.
 * SQLite opens the database by path, so it is written to a temporary file in the cache folder,
 * read row by row and deleted again. The manifest must be accepted before that file is written,
 * and its embedding dimension decides which stored vectors are kept. Most steps report failure as
 * a Result or Status whose text is passed up with a prefix naming the step.
 */
#include "knowledge/package.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "knowledge/knowledge.h"
#include "knowledge/search_index.h"
#include "knowledge/unicode.h"
#include "platform/platform.h"

#ifndef QD_KNOWLEDGE_NO_ASSETS
#include "assets/assets.h"
#endif

namespace fs = std::filesystem;

namespace qd::knowledge {

namespace {

// The format value as a string literal, so that a near miss ("Brantle-qkb",
// a trailing space) is visible in the message.
std::string quoted_literal(std::string_view s) {
  // Works on code points rather than bytes, so that visible non-ASCII characters stay readable
  // while control characters are escaped.
  std::string out = "\"";
  for (char32_t cp : to_u32(s)) {
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

// Owns the open archive and the source it reads from memory.
class Archive {
 public:
  ~Archive() {
    // Discarding closes the archive without writing anything and also releases the source, which
    // the archive took over when it was opened.
    if (za_ != nullptr) zip_discard(za_);
  }
  Status open(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 means that libzip does not free the buffer. It reads from `bytes` in place, so the
    // string must outlive the archive and must not change meanwhile.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (src == nullptr) {
      std::string msg = zip_error_strerror(&error);
      zip_error_fini(&error);
      return err(msg);
    }
    za_ = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (za_ == nullptr) {
      // A failed open leaves the source with the caller, so it has to be freed here; after a
      // successful open it must not be.
      zip_source_free(src);
      std::string msg = zip_error_strerror(&error);
      zip_error_fini(&error);
      return err(msg);
    }
    zip_error_fini(&error);
    return {};
  }
  zip_t* get() { return za_; }

 private:
  zip_t* za_ = nullptr;
};

std::string zip_message(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// Unpacks one entry completely into memory. The text tells a missing entry ("The qkb has no ...")
// from one that is present but cannot be read ("Cannot unpack ...").
Result<std::string> read_package_entry(zip_t* za, const char* name) {
  zip_int64_t index = zip_name_locate(za, name, ZIP_FL_ENC_RAW);
  if (index < 0) return err("The qkb has no " + std::string(name) + ": " + zip_message(za));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return err("Cannot unpack " + std::string(name) + ": " + zip_message(za));
  }
  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) return err("Cannot unpack " + std::string(name) + ": " + zip_message(za));
  std::string out;
  char buf[65536];
  // The loop runs to the end of the data instead of relying on the size recorded in the archive;
  // st is only used to see that the entry can be described.
  while (true) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      // The message is copied before the close, which frees the file handle that holds the error.
      std::string msg = zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      return err("Cannot unpack " + std::string(name) + ": " + msg);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Closing can still report an error, so the data is returned only after it succeeds.
  int rc = zip_fclose(f);
  if (rc != 0) return err("Cannot unpack " + std::string(name) + ": " + zip_error_strerror(zip_get_error(za)));
  return out;
}

bool process_alive(long pid) {
  // For kill(), zero and negative values address process groups rather than a single process.
  if (pid <= 0) return false;
  // Signal 0 sends nothing and only checks that the process exists. EPERM means that it exists but
  // belongs to another user, so it counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// kb-{pid}-{length}.tmp written by a process that no longer runs (its load
// died before it could delete the copy).
bool is_stale_copy(const std::string& name) {
  if (!starts_with(name, "kb-") || !ends_with(name, ".tmp")) return false;
  std::string_view mid(name);
  // Removes "kb-" and ".tmp", 7 characters in all. The two cannot overlap, so the subtraction
  // never goes below zero. "kb-4312-90112.tmp" leaves "4312-90112", with the dash at position 4.
  mid = mid.substr(3, mid.size() - 7);
  size_t dash = mid.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  std::string pid_text(mid.substr(0, dash));
  std::string_view len_text = mid.substr(dash + 1);
  // Nine digits fit in a long on any platform, so std::stol below cannot throw for being out of
  // range.
  if (len_text.empty() || pid_text.size() > 9) return false;
  for (char c : pid_text) if (c < '0' || c > '9') return false;
  // This also refuses a second dash: "kb-12-34-5.tmp" has the length text "34-5".
  for (char c : len_text) if (c < '0' || c > '9') return false;
  long pid = std::stol(pid_text);
  // Files with this process's own number are kept, since the process is plainly still running.
  return pid != static_cast<long>(::getpid()) && !process_alive(pid);
}

// Best effort: a folder that cannot be listed or a file that cannot be deleted is passed over in
// silence, and the load goes on.
void clear_leftovers(const fs::path& cache_dir) {
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return;
  for (const fs::directory_entry& e : it) {
    std::string name = to_valid_utf8(e.path().filename().string());
    // Names starting with "qkb-" are removed without a check of who wrote them; "kb-" copies go
    // only when their process has ended.
    if (!starts_with(name, "qkb-") && !is_stale_copy(name)) continue;
    std::error_code ec2;
    if (e.is_directory(ec2)) continue;
    ::unlink(e.path().c_str());
  }
}

Status write_file_bytes(const fs::path& p, std::string_view bytes) {
  // Mode 0600 gives a newly created file to the owner alone, and O_TRUNC empties one already there
  // under the same name.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      // errno is saved because close() may overwrite it.
      int e = errno;
      ::close(fd);
      return err(std::strerror(e));
    }
    // write() may take fewer bytes than asked; the next round continues from here.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return err(std::strerror(errno));
  return {};
}

// Deletes the copy and whatever SQLite put beside it.
void remove_copy(const fs::path& p) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((p.string() + suffix).c_str());
  }
}

std::string type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Must be called while the statement still stands on the row, as it reads the type of the current
// value. An integer in column 0 gives "Invalid column type Integer at index: 0", followed by the
// column's name.
std::string column_error(sqlite3_stmt* st, int col) {
  const char* name = sqlite3_column_name(st, col);
  return "Invalid column type " + type_name(sqlite3_column_type(st, col)) + " at index: " + std::to_string(col) +
         ", name: " + (name ? name : "?");
}

Result<std::string> text_column(sqlite3_stmt* st, int col) {
  // The type is tested first because sqlite3_column_text would convert a number to text, and the
  // mismatch would go unnoticed.
  if (sqlite3_column_type(st, col) != SQLITE_TEXT) return err(column_error(st, col));
  const unsigned char* p = sqlite3_column_text(st, col);
  // The byte count is asked for after the text, so it describes the UTF-8 form. Using it as the
  // length also keeps any NUL inside the value.
  int n = sqlite3_column_bytes(st, col);
  std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  if (!is_valid_utf8(s)) {
    const char* name = sqlite3_column_name(st, col);
    return err("Invalid UTF-8 text at index: " + std::to_string(col) + ", name: " + (name ? name : "?"));
  }
  return s;
}

Result<std::optional<std::string>> opt_text_column(sqlite3_stmt* st, int col) {
  // NULL is a valid, absent value here; any other type that is not text is still an error.
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text_column(st, col);
  if (!t.ok()) return err(std::move(t).error());
  return std::optional<std::string>(std::move(t).value());
}

// Columns: 0 text, 1 document_name, 2 chapter, 3 section, 4 source, 5 embedding.
Result<KnowledgeChunk> chunk_from_row(sqlite3_stmt* st, uint64_t dimension) {
  KnowledgeChunk c;
  int et = sqlite3_column_type(st, 5);
  if (et == SQLITE_BLOB) {
    const void* p = sqlite3_column_blob(st, 5);
    size_t n = static_cast<size_t>(sqlite3_column_bytes(st, 5));
    // The first test keeps 4 * dimension from wrapping around. With dimension 384 the blob must
    // have 1536 bytes; at another length the chunk is kept with an empty embedding.
    if (dimension <= SIZE_MAX / 4 && n == 4 * dimension) {
      c.embedding = embedding_from_blob(std::string_view(static_cast<const char*>(p), n));
    }
  } else if (et != SQLITE_NULL) {
    return err(column_error(st, 5));
  }
  auto text = text_column(st, 0);
  if (!text.ok()) return err(std::move(text).error());
  auto source = text_column(st, 4);
  if (!source.ok()) return err(std::move(source).error());
  auto doc = text_column(st, 1);
  if (!doc.ok()) return err(std::move(doc).error());
  auto chapter = opt_text_column(st, 2);
  if (!chapter.ok()) return err(std::move(chapter).error());
  auto section = opt_text_column(st, 3);
  if (!section.ok()) return err(std::move(section).error());

  c.text = std::move(text).value();
  c.text_lower = lower_text(c.text);
  // A stored name that starts with "$" is an unfilled placeholder, so the name is made from the
  // source path, which is why that column has to be read as well.
  c.document_name = begins_with_dollar(*doc) ? document_name_from_source(*source) : std::move(doc).value();
  c.chapter = present_heading(std::move(chapter).value());
  c.section = present_heading(std::move(section).value());
  return c;
}

Result<std::vector<KnowledgeChunk>> read_chunks(const fs::path& db_path, uint64_t dimension) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // SQLite can return a handle even when opening fails, and it must be closed; closing a null
    // handle does nothing.
    sqlite3_close(db);
    return err("Cannot open chunks.db: " + msg);
  }
  // The database comes from a file on disk: never let its schema run
  // functions or virtual tables with side effects.
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_stmt* st = nullptr;
  // The LEFT JOIN keeps chunks that have no vector. A chunk with two rows in vectors would come
  // out twice. There is no ORDER BY, so the order is the one SQLite happens to produce.
  rc = sqlite3_prepare_v2(db,
                          "SELECT c.text, c.document_name, c.chapter, c.section, c.source, v.embedding "
                          "FROM chunks c LEFT JOIN vectors v ON v.chunk_id = c.id",
                          -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return err("Unexpected chunks.db layout: " + msg);
  }
  std::vector<KnowledgeChunk> chunks;
  // Errors inside the loop are stored instead of returned, so that success and failure both pass
  // through the finalize and close below.
  std::optional<std::string> failure;
  while (true) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      failure = "Cannot read chunks: " + std::string(sqlite3_errmsg(db));
      break;
    }
    auto chunk = chunk_from_row(st, dimension);
    if (!chunk.ok()) {
      failure = "Cannot read chunks: " + chunk.error();
      break;
    }
    chunks.push_back(std::move(chunk).value());
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has one open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  // One bad row discards the whole list, so a caller never receives part of the chunks.
  if (failure) return err(*failure);
  return chunks;
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return err(std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the input stream is tested. An empty file sets the fail flag on ss, because nothing was
  // inserted, yet it is correctly returned as an empty string.
  if (in.bad()) return err(std::strerror(errno));
  return ss.str();
}

// Reads the fields without judging them; knowledge_package_from_bytes compares the format, so that
// an unknown one gets its own message.
Result<Manifest> manifest_from_json(std::string_view bytes) {
  auto node = json::parse_node(bytes);
  if (!node.ok()) return err(std::move(node).error());
  Manifest m;
  Status st = json::read_record(*node, "Manifest",
                                {
                                    {"format", true, [&](const json::Node& n) { return json::read_string(n, &m.format); }},
                                    {"version", true, [&](const json::Node& n) { return json::read_string(n, &m.version); }},
                                    {"embedding_model", true,
                                     [&](const json::Node& n) { return json::read_string(n, &m.embedding_model); }},
                                    {"embedding_dimension", true,
                                     [&](const json::Node& n) { return json::read_u64(n, &m.embedding_dimension); }},
                                });
  if (!st.ok()) return err(std::move(st).error());
  return m;
}

bool begins_with_dollar(std::string_view s) {
  std::string_view t = trim_unicode(s);
  return !t.empty() && t.front() == '$';
}

std::vector<float> embedding_from_blob(std::string_view bytes) {
  // Bytes left over after the last group of 4 are ignored: 10 bytes give 2 floats.
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
    // Building the value with shifts makes the result independent of the machine's byte order and
    // of alignment. The bytes 00 00 80 3F give 0x3F800000, which is 1.0.
    uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                 static_cast<uint32_t>(p[3]) << 24;
    std::memcpy(&out[i], &u, 4);
  }
  return out;
}

std::string document_name_from_source(std::string_view source) {
  // Both separators are accepted, whatever system the path came from. "docs/user-guide_v2.pdf"
  // becomes "user-guide_v2.pdf", then "user-guide_v2", and finally "user guide v2".
  size_t slash = source.find_last_of("/\\");
  std::string_view part = slash == std::string_view::npos ? source : source.substr(slash + 1);
  size_t dot = part.rfind('.');
  // Only the last extension is removed, so "a.tar.gz" gives "a.tar".
  if (dot != std::string_view::npos) part = part.substr(0, dot);
  std::string name(part);
  for (char& ch : name) {
    if (ch == '-' || ch == '_') ch = ' ';
  }
  return trim_unicode_copy(name);
}

std::optional<std::string> present_heading(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  // "None" is compared exactly, including case, so "none" is kept as a real heading.
  if (trim_unicode(*value).empty() || *value == "None" || begins_with_dollar(*value)) return std::nullopt;
  return value;
}

// Guards the model path, into which the manifest's text is joined: an accepted name cannot climb
// out with ".." or replace the path by being absolute.
bool is_plain_relative_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading, trailing or doubled slash gives an empty part, so "/a", "a/" and "a//b" are
    // refused while "a/b" passes.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string temp_chunks_name(int64_t pid, uint64_t length) {
  // is_stale_copy parses exactly this form, so the two must change together, or abandoned copies
  // would no longer be recognised.
  return "kb-" + std::to_string(pid) + "-" + std::to_string(length) + ".tmp";
}

Result<std::vector<KnowledgeChunk>> read_chunks_copy(const fs::path& copy, uint64_t embedding_dimension) {
  // read_chunks has closed its connection by the time it returns, and the chunks own their
  // strings, so the file is no longer needed on either outcome.
  auto chunks = read_chunks(copy, embedding_dimension);
  remove_copy(copy);
  return chunks;
}

Result<KnowledgePackage> open_knowledge_package(const fs::path& cache_dir, const std::vector<fs::path>& runtime_dirs) {
  // 1-2: find and read the package.
  std::optional<fs::path> dir = qd::find_runtime_dir(runtime_dirs, kPackageName);
  if (!dir) return err("The QUORIN knowledge base (" + std::string(kPackageName) + ") is not installed.");
  fs::path file = *dir / std::string(kPackageName);
  auto bytes = read_whole_file(file);
  if (!bytes.ok()) return err("Cannot read " + file.string() + ": " + bytes.error());
  // The folder that held the package is passed on, so the embedding model is looked for beside it
  // and not in the other candidates.
  return knowledge_package_from_bytes(std::move(bytes).value(), cache_dir, *dir);
}

Result<KnowledgePackage> knowledge_package_from_bytes(std::string content, const fs::path& cache_dir,
                                                      const fs::path& runtime_dir) {
  // 3: a sealed package.
  if (content.size() > 3 && content.compare(0, 4, "QDE1") == 0) {
#ifndef QD_KNOWLEDGE_NO_ASSETS
    auto plain = decrypt_asset(content);
    if (!plain.ok()) return err("Cannot decrypt the knowledge base: " + plain.error());
    // From here on a sealed package is handled like a plain one.
    content = std::move(plain).value();
#else
    return err("Cannot decrypt the knowledge base: this build cannot open sealed blobs");
#endif
  }

  // 4-5: the archive and its two entries, both read before parsing.
  std::string manifest_bytes;
  std::string chunks_db;
  {
    // The archive reads from `content` in place, so this block closes it before content is cleared
    // below.
    Archive archive;
    Status st = archive.open(content);
    if (!st.ok()) return err("The knowledge base is not a valid qkb: " + st.error());
    auto m = read_package_entry(archive.get(), "manifest.json");
    if (!m.ok()) return err(std::move(m).error());
    auto c = read_package_entry(archive.get(), "chunks.db");
    if (!c.ok()) return err(std::move(c).error());
    manifest_bytes = std::move(m).value();
    chunks_db = std::move(c).value();
  }
  // Clearing alone would keep the memory; shrinking asks for it back before the chunks are loaded.
  // The same is done with chunks_db further down.
  content.clear();
  content.shrink_to_fit();

  // 6-7: the manifest.
  auto manifest = manifest_from_json(manifest_bytes);
  if (!manifest.ok()) return err("Invalid qkb manifest: " + manifest.error());
  if (manifest->format != kPackageFormat) {
    return err("Unsupported knowledge base format " + quoted_literal(manifest->format));
  }

  // 8-10: the temporary copy of chunks.db.
  // In the data folder: the program's own, owner only by its own mode.
  if (Status made = platform::create_private_dir(cache_dir); !made.ok()) {
    return err("Cannot create " + cache_dir.string() + ": " + made.error());
  }
  // Runs once the folder is known to exist and before the new copy is written.
  clear_leftovers(cache_dir);
  fs::path copy = cache_dir / temp_chunks_name(static_cast<int64_t>(::getpid()), chunks_db.size());
  Status written = write_file_bytes(copy, chunks_db);
  if (!written.ok()) {
    // A failed write can leave a partial file behind.
    remove_copy(copy);
    return err("Cannot write " + copy.string() + ": " + written.error());
  }
  chunks_db.clear();
  chunks_db.shrink_to_fit();

  // 11-14: read every row, then delete the copy whatever happened.
  auto chunks = read_chunks_copy(copy, manifest->embedding_dimension);
  if (!chunks.ok()) return err(std::move(chunks).error());

  // 15-16.
  KnowledgePackage pkg;
  pkg.version = manifest->version;
  pkg.embedding_model = manifest->embedding_model;
  pkg.embedding_dimension = manifest->embedding_dimension;
  pkg.chunks = std::move(chunks).value();
  // The index is built from pkg.chunks, so the chunks must already have been moved into place.
  pkg.index = std::make_shared<const SearchIndex>(pkg.chunks);
  // A refused name or a missing model file is not an error: model_dir stays unset and the package
  // still loads.
  if (is_plain_relative_name(pkg.embedding_model)) {
    fs::path model_dir = runtime_dir / "models" / pkg.embedding_model;
    struct stat sb;
    // For the model name "a/b" this looks for models/a/b/onnx/model.onnx under the runtime folder.
    // Only this one file is checked; stat() follows symbolic links.
    if (::stat((model_dir / "onnx" / "model.onnx").c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
      pkg.model_dir = model_dir;
    }
  }
  return pkg;
}

}  // namespace qd::knowledge
