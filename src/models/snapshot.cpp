#include "models/snapshot.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "models/id_manager.hpp"
#include "models/types/analysis.hpp"
#include "storage/cancel.hpp"
#include "storage/mapper.hpp"
#include "storage/record_json.hpp"
#include "utils/allocator.hpp"
#include "utils/memory_budget.hpp"

namespace models {

namespace {

// The fourteen lists in export order: JSON key and member. Everything that walks the lists
// (load, persist, both JSON directions) goes through this one walk so the order cannot drift.
template <class Fn>
void ForEachList(Fn&& fn) {
#define TOLVANE_VISIT_LIST_(Type, Member, key, ...) fn(std::string_view(key), &TolvaneProject::Member);
  TOLVANE_RECORD_KINDS(TOLVANE_VISIT_LIST_, TOLVANE_VISIT_LIST_)
#undef TOLVANE_VISIT_LIST_
}

#define TOLVANE_LIST_KEY_(Type, Member, key, ...) std::string_view(key),
constexpr std::array kListKeys = {TOLVANE_RECORD_KINDS(TOLVANE_LIST_KEY_, TOLVANE_LIST_KEY_)};
#undef TOLVANE_LIST_KEY_

int ListIndex(std::string_view key) {
  for (std::size_t i = 0; i < kListKeys.size(); ++i) {
    if (kListKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Calls fn(key, member) for the list at that index.
template <class Fn>
void WithList(int index, Fn&& fn) {
  int i = 0;
  ForEachList([&](std::string_view key, auto member) {
    if (i++ == index) fn(key, member);
  });
}

template <class M>
using ElementOf = typename std::remove_cvref_t<
    decltype(std::declval<TolvaneProject&>().*std::declval<M>())>::value_type::value_type;

// The record as a snapshot shows it: its stored fields, with a brenk's "highlights" null and a
// metadata key without "metadata_overview" whatever the record holds in memory.
template <class T>
void WriteSnapshotRecord(json::Writer& w, const T& rec) {
  if constexpr (std::is_same_v<T, types::Brenk>) {
    w.BeginObject();
    storage::WriteJSONFields(w, rec);
    w.Key("highlights");
    w.Null();
    w.EndObject();
  } else if constexpr (std::is_same_v<T, types::SourceMetadataKey>) {
    w.BeginObject();
    storage::WriteJSONFields(w, rec);
    w.EndObject();
  } else {
    rec.WriteJSON(w);
  }
}

template <class T, class WriteOne>
void WriteList(json::Writer& w, const std::optional<std::vector<T>>& list, WriteOne&& one) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& rec : *list) one(w, rec);
  w.EndArray();
}

template <class T>
void WriteVector(json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& rec : list) rec.WriteJSON(w);
  w.EndArray();
}

storage::Error ListError(std::string_view key, std::size_t index, const storage::Error& err) {
  return storage::Error("\"" + std::string(key) + "\"[" + std::to_string(index) +
                        "]: " + err.Message());
}

// Adds one decoded element to the list; the element's own reader judges its types.
template <class T>
storage::Result<void> AddElement(std::vector<T>& list, std::string_view key,
                           const boost::json::value& v) {
  auto rec = T::FromJSON(v);
  if (!rec) return ListError(key, list.size(), rec.error());
  list.push_back(std::move(*rec));
  return {};
}

// --- Persist ---

// The request was given up: its client has left.
storage::Result<void> NotGivenUp() {
  if (storage::Cancelled()) return storage::Error("the request was given up: its client has left");
  return {};
}

template <class T>
storage::Result<void> InsertCollection(storage::Executor& tx, const std::vector<T>& recs, bool stoppable) {
  const storage::Table<T>& table = T::Schema();
  const storage::TableMeta& meta = table.Meta();
  if (meta.primary_key < 0) return storage::InsertMany<T>(tx, recs, stoppable);

  // An identifier beyond the largest one could never be addressed by a client again.
  for (const T& r : recs) {
    auto key = table.Key(r);
    if (key && !IsClientID(*key)) {
      return storage::Error(meta.name + " holds the identifier " + std::to_string(*key) +
                                ", which is not a 32-bit integer",
                            storage::Error::Code::kInvalid);
    }
  }

  auto is_unnumbered = [&table](const T& r) {
    auto key = table.Key(r);
    return key && *key == 0;
  };
  if (std::none_of(recs.begin(), recs.end(), is_unnumbered)) return storage::InsertMany<T>(tx, recs, stoppable);

  // Records without identifier are numbered after every identifier of the table, once the
  // numbered ones are in, so that none of them can take an identifier the snapshot holds. The
  // numbers are given here rather than by the engine: a PostgreSQL sequence knows nothing of
  // the identifiers inserted explicitly.
  // The numbered ones go in as runs of the snapshot's own records, and the others are numbered
  // on copies made a batch at a time: a large collection is not held twice.
  const std::span<const T> all(recs);
  for (std::size_t i = 0; i < all.size();) {
    std::size_t end = i;
    while (end < all.size() && !is_unnumbered(all[end])) ++end;
    if (end > i) {
      if (auto err = storage::InsertMany<T>(tx, all.subspan(i, end - i), stoppable); !err.ok()) return err;
    }
    i = end + 1;
  }
  const std::string key_column = storage::QuoteIdent(meta.OrderColumn());
  auto max = tx.QueryScalar("SELECT MAX(" + key_column + ") FROM " +
                            storage::QuoteIdent(meta.name));
  if (!max) return max.error();
  std::int64_t next = std::max<std::int64_t>(max->AsInt().value_or(0), 0) + 1;
  const auto unnumbered_count = static_cast<std::int64_t>(std::count_if(recs.begin(), recs.end(), is_unnumbered));
  if (next > kMaxID - unnumbered_count + 1) {
    return storage::Error("no identifier left in " + meta.name, storage::Error::Code::kInvalid);
  }
  constexpr std::size_t kBatch = 4096;
  std::vector<T> batch;
  batch.reserve(std::min(kBatch, recs.size()));
  for (const T& r : recs) {
    if (!is_unnumbered(r)) continue;
    table.SetKey(batch.emplace_back(r), next++);
    if (batch.size() == kBatch) {
      if (auto err = storage::InsertMany<T>(tx, batch, stoppable); !err.ok()) return err;
      batch.clear();
    }
  }
  return storage::InsertMany<T>(tx, batch, stoppable);
}

// --- Streaming decoder ---

// Counts the elements of each list with a quick pass over the text (strings skipped, nothing
// decoded). Only a hint for allocation: a key written with escapes, or text that is no JSON,
// just gives smaller counts.
std::array<std::size_t, kListKeys.size()> CountElements(std::string_view text, int base = 0) {
  std::array<std::size_t, kListKeys.size()> counts{};
  int depth = 0;
  int list = -1;
  std::string_view last_string;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p++;
    switch (c) {
      case '"': {
        const char* start = p;
        while (p < end && *p != '"') p += (*p == '\\') ? 2 : 1;
        if (depth == base + 1) last_string = std::string_view(start, static_cast<std::size_t>(std::min(p, end) - start));
        ++p;
        break;
      }
      case ':':
        if (depth == base + 1) list = ListIndex(last_string);
        break;
      case '{':
      case '[':
        if (depth == base + 2 && list >= 0) ++counts[static_cast<std::size_t>(list)];
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        break;
      default:
        break;
    }
  }
  return counts;
}

// The sizes the parser accepts for a handler's document: as large as the library's own
// containers can hold.
struct ParserLimits {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
};

// Receives the elements of one list while the document is read.
class ListSink {
 public:
  virtual ~ListSink() = default;
  // The list becomes empty: its key came (again) with an array, or with null.
  virtual void Reset() = 0;
  virtual void Reserve(std::size_t n) = 0;
  // True when elements can be read field by field; false when they must be read as a whole
  // (records with nested lists: brenks and metadata keys, few in any project).
  virtual bool Streams() const = 0;
  virtual void Begin() = 0;
  // The column of a JSON key of the element, -1 for a key the record does not have.
  virtual int Column(std::string_view key) const = 0;
  virtual storage::Result<void> Set(int column, const boost::json::value& v) = 0;
  virtual storage::Result<void> SetText(int column, std::string_view text) = 0;
  virtual void End() = 0;
  virtual storage::Result<void> AddTree(const boost::json::value& v) = 0;
};

template <class T>
class Sink final : public ListSink {
 public:
  Sink(std::optional<std::vector<T>>& list, std::string_view key) : list_(list), key_(key) {}

  void Reset() override { list_.emplace(); }
  void Reserve(std::size_t n) override { list_->reserve(n); }
  bool Streams() const override { return !storage::HasExtraJSON<T>; }
  void Begin() override { current_ = T{}; }
  int Column(std::string_view key) const override {
    const auto& columns = T::Schema().Meta().columns;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].json_key == key) return static_cast<int>(i);
    }
    return -1;
  }
  // The same reading of a value as the record's own strict reader.
  storage::Result<void> Set(int column, const boost::json::value& v) override {
    const auto i = static_cast<std::size_t>(column);
    return Store(i, storage::detail::ReadJSONValue(T::Schema().Meta().columns[i], v));
  }
  storage::Result<void> SetText(int column, std::string_view text) override {
    const auto i = static_cast<std::size_t>(column);
    return Store(i, storage::detail::ReadJSONText(T::Schema().Meta().columns[i], text));
  }
  void End() override {
    list_->push_back(std::move(current_));
    // The records read so far count against the process's memory budget.
    if ((list_->size() & 4095) == 0) utils::MemoryClaim::PollCurrent();
  }
  storage::Result<void> AddTree(const boost::json::value& v) override {
    utils::MemoryClaim::PollCurrent();
    auto added = AddElement(*list_, key_, v);
    // A brenk's highlights (a report lists them with it) are checked but neither stored nor
    // written in a snapshot: not kept for the whole import either.
    if constexpr (std::is_same_v<T, types::Brenk>) {
      if (added.ok()) list_->back().Highlights.reset();
    }
    return added;
  }

 private:
  storage::Result<void> Store(std::size_t i, const storage::Result<storage::ValueRef>& value) {
    if (!value) return ListError(key_, list_->size(), value.error());
    T::Schema().Set(current_, i, *value);
    return {};
  }

  std::optional<std::vector<T>>& list_;
  std::string_view key_;
  T current_{};
};

// Reads the snapshot document event by event, straight into the records: no tree of the
// document is built, so decoding a large project needs little more memory than its records.
// Elements of brenks and metadata keys (and anything that is no object) are built as a small
// tree each and handed to the record's strict reader.
class SnapshotHandler : public ParserLimits {
 public:
  SnapshotHandler() {
    ForEachList([this](std::string_view key, auto member) {
      using T = ElementOf<decltype(member)>;
      sinks_.push_back(std::make_unique<Sink<T>>(project.*member, key));
      sinks_.back()->Reset();
    });
  }

  TolvaneProject project;
  storage::Result<void> error;
  // Expected element count of each list, so that each is allocated once: growing a large list
  // step by step moves every record several times and touches twice the memory.
  std::array<std::size_t, kListKeys.size()> sizes{};

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code& ec) { return BeginContainer(true, ec); }
  bool on_array_begin(boost::system::error_code& ec) { return BeginContainer(false, ec); }
  bool on_object_end(std::size_t n, boost::system::error_code& ec) {
    return EndContainer(true, n, ec);
  }
  bool on_array_end(std::size_t n, boost::system::error_code& ec) {
    return EndContainer(false, n, ec);
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (mode_ == Mode::kTree) {
      stack_.push_chars(s);
    } else if (depth_ == 1 || (mode_ == Mode::kFields && depth_ == 3)) {
      key_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (mode_ == Mode::kTree) {
      stack_.push_key(s);
    } else if (depth_ == 1) {
      list_ = ListIndex(Whole(s));
      key_.clear();
    } else if (mode_ == Mode::kFields && depth_ == 3) {
      field_ = sinks_[static_cast<std::size_t>(list_)]->Column(Whole(s));
      key_.clear();
    }
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (mode_ == Mode::kTree) {
      stack_.push_chars(s);
    } else if (InField()) {
      text_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (InField()) {
      std::string_view whole = text_.empty() ? std::string_view(s.data(), s.size())
                                             : (text_.append(s.data(), s.size()), text_);
      storage::Result<void> err = CurrentSink().SetText(field_, whole);
      text_.clear();
      if (!err.ok()) return Fail(std::move(err).error(), ec);
      return true;
    }
    return Scalar([&] { stack_.push_string(s); }, false, ec);
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t v, boost::json::string_view, boost::system::error_code& ec) {
    if (InField()) return SetField(boost::json::value(v), ec);
    return Scalar([&] { stack_.push_int64(v); }, false, ec);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::system::error_code& ec) {
    if (InField()) return SetField(boost::json::value(v), ec);
    return Scalar([&] { stack_.push_uint64(v); }, false, ec);
  }
  bool on_double(double v, boost::json::string_view, boost::system::error_code& ec) {
    if (InField()) return SetField(boost::json::value(v), ec);
    return Scalar([&] { stack_.push_double(v); }, false, ec);
  }
  bool on_bool(bool v, boost::system::error_code& ec) {
    if (InField()) return SetField(boost::json::value(v), ec);
    return Scalar([&] { stack_.push_bool(v); }, false, ec);
  }
  bool on_null(boost::system::error_code& ec) {
    if (InField()) return SetField(boost::json::value(nullptr), ec);
    return Scalar([&] { stack_.push_null(); }, true, ec);
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  enum class Mode {
    kOutside,  // not inside a list element
    kFields,   // inside an element read field by field (depth 3 is its own level)
    kTree,     // building an element as a tree
  };

  // The whole key: the parts seen before, then the last one.
  std::string_view Whole(boost::json::string_view last) {
    if (key_.empty()) return {last.data(), last.size()};
    key_.append(last.data(), last.size());
    return key_;
  }
  // A value of a known field of an element being read field by field.
  bool InField() const { return mode_ == Mode::kFields && depth_ == 3 && field_ >= 0; }

  bool Fail(storage::Error err, boost::system::error_code& ec) {
    error = std::move(err);
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }
  storage::Error NotAnArray() const {
    return storage::Error("\"" + std::string(kListKeys[static_cast<std::size_t>(list_)]) +
                          "\": expected an array");
  }
  ListSink& CurrentSink() { return *sinks_[static_cast<std::size_t>(list_)]; }

  bool SetField(const boost::json::value& v, boost::system::error_code& ec) {
    if (auto err = CurrentSink().Set(field_, v); !err.ok()) return Fail(std::move(err).error(), ec);
    return true;
  }

  bool BeginContainer(bool object, boost::system::error_code& ec) {
    if (depth_ == 0) {
      if (!object) return Fail(storage::Error("a project snapshot must be a JSON object"), ec);
    } else if (depth_ == 1 && list_ >= 0) {
      if (object) return Fail(NotAnArray(), ec);
      in_list_ = true;
      CurrentSink().Reset();
      CurrentSink().Reserve(sizes[static_cast<std::size_t>(list_)]);
    } else if (depth_ == 2 && in_list_) {
      if (object && CurrentSink().Streams()) {
        mode_ = Mode::kFields;
        field_ = -1;
        CurrentSink().Begin();
      } else {
        StartTree();
      }
    } else if (InField()) {
      // a list or object where the record wants a plain value: the reader names the type
      boost::json::value shape = object ? boost::json::value(boost::json::object())
                                        : boost::json::value(boost::json::array());
      return SetField(shape, ec);
    }
    ++depth_;
    return true;
  }

  bool EndContainer(bool object, std::size_t n, boost::system::error_code& ec) {
    --depth_;
    if (mode_ == Mode::kTree) {
      if (object) {
        stack_.push_object(n);
      } else {
        stack_.push_array(n);
      }
      if (depth_ == 2) return FinishTree(ec);
    } else if (mode_ == Mode::kFields) {
      if (depth_ == 2) {
        CurrentSink().End();
        mode_ = Mode::kOutside;
      }
    } else if (depth_ == 1) {
      in_list_ = false;
    }
    return true;
  }

  template <class Push>
  bool Scalar(Push&& push, bool is_null, boost::system::error_code& ec) {
    if (mode_ == Mode::kTree) {
      push();
      return true;
    }
    if (depth_ == 0) return Fail(storage::Error("a project snapshot must be a JSON object"), ec);
    if (depth_ == 1 && list_ >= 0) {
      // null stands for an empty collection, as a missing key does
      if (!is_null) return Fail(NotAnArray(), ec);
      CurrentSink().Reset();
      return true;
    }
    if (depth_ == 2 && in_list_) {  // an element that is no object: its reader refuses it
      StartTree();
      push();
      return FinishTree(ec);
    }
    return true;  // under a key this decoder does not know
  }

  void StartTree() {
    // A fresh arena for each element: one that is only released keeps the size its blocks had
    // grown to and goes on doubling it, element after element, until an allocation fails.
    arena_.reset();
    arena_.emplace(buffer_, sizeof buffer_);
    stack_.reset(boost::json::storage_ptr(&*arena_));
    mode_ = Mode::kTree;
  }

  bool FinishTree(boost::system::error_code& ec) {
    mode_ = Mode::kOutside;
    storage::Result<void> err;
    {
      boost::json::value v = stack_.release();
      err = CurrentSink().AddTree(v);
    }
    stack_.reset();
    arena_.reset();
    if (!err.ok()) return Fail(std::move(err).error(), ec);
    return true;
  }

  std::vector<std::unique_ptr<ListSink>> sinks_;
  int depth_ = 0;         // containers open around the current event
  int list_ = -1;         // the list of the current top-level key; -1 for other keys
  bool in_list_ = false;  // inside the array of a known list
  Mode mode_ = Mode::kOutside;
  int field_ = -1;        // the column of the current key of an element read field by field
  std::string key_;       // parts of a key split across input buffers
  std::string text_;      // parts of a string value split across input buffers
  alignas(std::max_align_t) unsigned char buffer_[8192];
  std::optional<boost::json::monotonic_resource> arena_;  // of the element read as a tree
  boost::json::value_stack stack_;
};


// --- Streaming export ---

// Text written to a file through a buffer, with a way back to an earlier position (a list whose
// read fails midway is written as null instead of its first rows).
class FileText {
 public:
  explicit FileText(std::FILE* f) : f_(f) {}
  std::string& Buf() { return buf_; }
  std::size_t Position() const { return flushed_ + buf_.size(); }
  void MaybeFlush() {
    if (buf_.size() >= kFlushAt) Flush();
  }
  void Flush() {
    if (!buf_.empty() && ok_ && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) ok_ = false;
    flushed_ += buf_.size();
    buf_.clear();
  }
  // Drops everything after pos.
  void Rewind(std::size_t pos) {
    if (pos >= flushed_) {
      buf_.resize(pos - flushed_);
      return;
    }
    buf_.clear();
    if (std::fflush(f_) != 0 || ::ftruncate(::fileno(f_), static_cast<off_t>(pos)) != 0 ||
        ::fseeko(f_, static_cast<off_t>(pos), SEEK_SET) != 0) {
      ok_ = false;
    }
    flushed_ = pos;
  }
  storage::Result<void> Finish() {
    Flush();
    if (ok_ && std::fflush(f_) != 0) ok_ = false;
    if (!ok_) return storage::Error(std::string("unable to write the document: ") + std::strerror(errno));
    return {};
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;
  std::FILE* f_;
  std::string buf_;
  std::size_t flushed_ = 0;
  bool ok_ = true;
};

// Writes each row as its record's snapshot JSON as soon as the engine hands it over.
template <class T>
class WriteRows final : public storage::RowHandler {
 public:
  WriteRows(json::Writer& w, FileText& out) : w_(w), out_(out) {}
  void Columns(std::span<const std::string_view> names) override {
    map_ = storage::detail::ColumnMap(T::Schema().Meta(), names);
  }
  void Row(std::span<const storage::ValueRef> cells) override {
    const storage::Table<T>& t = T::Schema();
    T rec{};
    for (std::size_t i = 0; i < map_.size(); ++i) {
      if (map_[i] >= 0) t.Set(rec, i, cells[static_cast<std::size_t>(map_[i])]);
    }
    WriteSnapshotRecord(w_, rec);
    out_.MaybeFlush();
  }

 private:
  json::Writer& w_;
  FileText& out_;
  std::vector<int> map_;
};

// A read the service stopped, with the list it was reading.
storage::Error Stopped(std::string_view key, const storage::Error& e) {
  return storage::Error("unable to read " + std::string(key) + ": " + e.Message(), e.GetCode());
}

// The fourteen lists as TolvaneProject::WriteJSON writes them after Load, read and written a row
// at a time by the same statements as Load. A stopped read ends it with its error.
storage::Result<void> ExportProject(storage::Executor& db, json::Writer& w, FileText& out) {
  storage::Result<void> stopped;
  w.BeginObject();
  ForEachList([&](std::string_view key, auto member) {
    if (!stopped.ok()) return;
    using T = ElementOf<decltype(member)>;
    std::string_view from = std::is_same_v<T, types::Highlight> ? "v_highlight" : "";
    w.Key(key);
    const std::size_t start = out.Position();
    json::Writer list(out.Buf());
    list.BeginArray();
    WriteRows<T> rows(list, out);
    storage::Values args;
    auto sql = storage::detail::SelectText(T::Schema().Meta(), from, {}, {}, false, args);
    storage::Result<void> err = sql ? db.EachRow(*sql, storage::Refs(args), rows) : storage::Result<void>(sql.error());
    if (!err.ok() && StoppedByService(err.error())) {
      stopped = Stopped(key, err.error());
    } else if (!err.ok()) {
      out.Rewind(start);
      w.Raw("null");
    } else {
      list.EndArray();
      w.Raw("");  // the list was the key's value
    }
  });
  if (!stopped.ok()) return stopped;
  w.EndObject();
  return {};
}

// --- Import request ---

// Reads an object document, handing the value of one key to a snapshot decoder and building the
// values of a few other keys as trees; every other value is skipped.
class EnvelopeHandler : public ParserLimits {
 public:
  std::string_view snapshot_key;
  std::span<const std::string_view> keep;
  std::array<std::size_t, kListKeys.size()> sizes{};
  SnapshotEnvelope result;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return Open(true);
  }
  bool on_array_begin(boost::system::error_code& ec) {
    if (depth_ == 0) return NotAnObject(ec);
    return Open(false);
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    if (value_ == Value::kNone) {  // the document's own end
      depth_ = 0;
      return true;
    }
    return Close(true, n);
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) { return Close(false, n); }

  bool on_key_part(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
    if (value_ == Value::kNone) {
      key_.append(s.data(), s.size());
      return true;
    }
    if (value_ == Value::kSnapshot) return Forward([&](auto& h) { return h.on_key_part(s, n, inner_); });
    if (value_ == Value::kKept) stack_.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
    if (value_ == Value::kNone) {
      key_.append(s.data(), s.size());
      StartValue();
      key_.clear();
      return true;
    }
    if (value_ == Value::kSnapshot) return Forward([&](auto& h) { return h.on_key(s, n, inner_); });
    if (value_ == Value::kKept) stack_.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
    if (value_ == Value::kSnapshot) return Forward([&](auto& h) { return h.on_string_part(s, n, inner_); });
    if (value_ == Value::kKept) stack_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
    return Scalar([&](auto& h) { return h.on_string(s, n, inner_); }, [&] { stack_.push_string(s); }, false);
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t v, boost::json::string_view s, boost::system::error_code&) {
    return Scalar([&](auto& h) { return h.on_int64(v, s, inner_); }, [&] { stack_.push_int64(v); }, false);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view s, boost::system::error_code&) {
    return Scalar([&](auto& h) { return h.on_uint64(v, s, inner_); }, [&] { stack_.push_uint64(v); }, false);
  }
  bool on_double(double v, boost::json::string_view s, boost::system::error_code&) {
    return Scalar([&](auto& h) { return h.on_double(v, s, inner_); }, [&] { stack_.push_double(v); }, false);
  }
  bool on_bool(bool v, boost::system::error_code&) {
    return Scalar([&](auto& h) { return h.on_bool(v, inner_); }, [&] { stack_.push_bool(v); }, false);
  }
  bool on_null(boost::system::error_code&) {
    return Scalar([&](auto& h) { return h.on_null(inner_); }, [&] { stack_.push_null(); }, true);
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  enum class Value { kNone, kSnapshot, kKept, kSkipped };

  bool NotAnObject(boost::system::error_code& ec) {
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  void StartValue() {
    nesting_ = 0;
    if (key_ == snapshot_key) {
      value_ = Value::kSnapshot;
      snapshot_.emplace();
      snapshot_->sizes = sizes;
      snapshot_failed_ = false;
      return;
    }
    for (std::string_view k : keep) {
      if (key_ == k) {
        value_ = Value::kKept;
        kept_key_ = key_;
        stack_.reset();
        return;
      }
    }
    value_ = Value::kSkipped;
  }

  // A decoder failure is kept as the snapshot's verdict; the rest of its value is skipped and
  // the envelope read on.
  template <class Call>
  bool Forward(Call&& call) {
    if (snapshot_failed_) return true;
    if (!call(*snapshot_)) snapshot_failed_ = true;
    inner_ = {};
    return true;
  }

  bool Open(bool object) {
    if (value_ == Value::kSnapshot) {
      Forward([&](auto& h) { return object ? h.on_object_begin(inner_) : h.on_array_begin(inner_); });
    }
    ++nesting_;
    return true;
  }

  bool Close(bool object, std::size_t n) {
    --nesting_;
    if (value_ == Value::kSnapshot) {
      Forward([&](auto& h) { return object ? h.on_object_end(n, inner_) : h.on_array_end(n, inner_); });
    } else if (value_ == Value::kKept) {
      if (object) {
        stack_.push_object(n);
      } else {
        stack_.push_array(n);
      }
    }
    if (nesting_ == 0) EndValue();
    return true;
  }

  template <class Call, class Push>
  bool Scalar(Call&& call, Push&& push, bool is_null) {
    if (value_ == Value::kNone) return true;
    if (value_ == Value::kSnapshot) {
      if (nesting_ == 0 && is_null) {
        snapshot_.reset();  // null stands for a missing snapshot
        value_ = Value::kNone;
        result.project.reset();
        return true;
      }
      Forward(call);
    } else if (value_ == Value::kKept) {
      push();
    }
    if (nesting_ == 0) EndValue();
    return true;
  }

  void EndValue() {
    if (value_ == Value::kSnapshot) {
      if (snapshot_failed_ || !snapshot_->error.ok()) {
        storage::Error err = !snapshot_->error.ok() ? snapshot_->error.error() : storage::Error("invalid snapshot");
        result.project.emplace(std::move(err));
      } else {
        result.project.emplace(std::move(snapshot_->project));
      }
      snapshot_.reset();
    } else if (value_ == Value::kKept) {
      result.fields[kept_key_] = stack_.release();
    }
    value_ = Value::kNone;
  }

  int depth_ = 0;    // 1 inside the document's object
  int nesting_ = 0;  // containers open inside the current value
  Value value_ = Value::kNone;
  std::string key_;
  std::string kept_key_;
  std::optional<SnapshotHandler> snapshot_;
  bool snapshot_failed_ = false;
  boost::system::error_code inner_;  // the decoder's own verdicts; the envelope reads on
  boost::json::value_stack stack_;
};

}  // namespace

// --- TolvaneProject ---

bool StoppedByService(const storage::Error& e) {
  // The engine's bounds on a project file (its time, one value's size) fail as invalid input.
  return storage::Cancelled() || e.GetCode() == storage::Error::Code::kInvalid;
}

storage::Result<void> TolvaneProject::Load(storage::Executor& db) {
  utils::HugePageScope huge_pages;
  storage::Result<void> first;
  bool stopped = false;
  ForEachList([&](std::string_view key, auto member) {
    if (stopped) return;
    using T = ElementOf<decltype(member)>;
    // highlights through the view, so that each carries its brenk's color
    std::string_view from = std::is_same_v<T, types::Highlight> ? "v_highlight" : "";
    // The table's row count (a quick count on both engines) sizes the list at once.
    auto count = storage::Count<T>(db);
    auto rows = storage::Find<T>(db, {}, {}, from,
                                 count ? static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)) : 0);
    utils::MemoryClaim::PollCurrent();
    if (rows) {
      this->*member = std::move(*rows);
      return;
    }
    (this->*member).reset();
    if (StoppedByService(rows.error())) {
      stopped = true;
      first = Stopped(key, rows.error());
    } else if (first.ok()) {
      first = storage::Error("unable to read " + std::string(key) + ": " + rows.error().Message(),
                             rows.error().GetCode());
    }
  });
  return first;
}

storage::Result<void> TolvaneProject::Persist(storage::Connection& db, bool stoppable) const {
  utils::HugePageScope huge_pages;
  auto tx = db.Begin();
  if (!tx) return tx.error();
  storage::Result<void> err;
  ForEachList([&](std::string_view key, auto member) {
    const auto& list = this->*member;
    if (!err.ok() || !list || list->empty()) return;
    utils::MemoryClaim::PollCurrent();
    if (auto e = InsertCollection(*tx, *list, stoppable); !e.ok()) {
      err = storage::Error("unable to store " + std::string(key) + ": " + e.error().Message(),
                           e.error().GetCode());
    }
  });
  if (err.ok() && stoppable && storage::Cancelled()) err = storage::Error(std::string(storage::kInsertStopped));
  if (!err.ok()) {
    (void)tx->Rollback();  // its own failure changes nothing: the insert's is the one to report
    return err;
  }
  return tx->Commit();
}

storage::Result<void> TolvaneProject::Copy(storage::Executor& source, storage::Connection& target) {
  utils::HugePageScope huge_pages;
  auto tx = target.Begin();
  if (!tx) return tx.error();
  storage::Result<void> err;
  ForEachList([&](std::string_view key, auto member) {
    if (!err.ok()) return;
    using T = ElementOf<decltype(member)>;
    std::string_view from = std::is_same_v<T, types::Highlight> ? "v_highlight" : "";
    auto count = storage::Count<T>(source);
    auto rows = storage::Find<T>(source, {}, {}, from,
                                 count ? static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)) : 0);
    if (!rows) {
      err = storage::Error("unable to read " + std::string(key) + ": " + rows.error().Message(), rows.error().GetCode());
      return;
    }
    if (rows->empty()) return;
    if (auto e = InsertCollection(*tx, *rows, true); !e.ok()) {
      err = storage::Error("unable to store " + std::string(key) + ": " + e.error().Message(), e.error().GetCode());
    }
  });
  // The last look before the copy becomes the project's: a client gone by now hears of nothing.
  if (err.ok() && storage::Cancelled()) err = storage::Error(std::string(storage::kInsertStopped));
  if (!err.ok()) {
    (void)tx->Rollback();
    return err;
  }
  return tx->Commit();
}

bool TolvaneProject::Complete() const {
  bool all = true;
  ForEachList([&](std::string_view, auto member) { all = all && (this->*member).has_value(); });
  return all;
}

std::size_t TolvaneProject::RecordCount() const {
  std::size_t n = 0;
  ForEachList([&](std::string_view, auto member) {
    if (const auto& list = this->*member) n += list->size();
  });
  return n;
}

void TolvaneProject::WriteJSON(json::Writer& w) const {
  utils::HugePageScope huge_pages;
  w.BeginObject();
  ForEachList([&](std::string_view key, auto member) {
    w.Key(key);
    WriteList(w, this->*member, [](json::Writer& out, const auto& rec) {
      WriteSnapshotRecord(out, rec);
    });
  });
  w.EndObject();
}

std::string TolvaneProject::ToJSON() const {
  utils::HugePageScope huge_pages;
  std::string out;
  // Untouched reserved pages cost no memory; a generous guess saves copying a large text.
  out.reserve(1024 + RecordCount() * 256);
  json::Writer w(out);
  WriteJSON(w);
  return out;
}

storage::Result<TolvaneProject> TolvaneProject::FromJSON(const boost::json::value& v) {
  utils::HugePageScope huge_pages;
  const boost::json::object* obj = v.if_object();
  if (!obj) return storage::Error("a project snapshot must be a JSON object");
  TolvaneProject out;
  storage::Result<void> err;
  ForEachList([&](std::string_view key, auto member) {
    auto& list = (out.*member).emplace();
    if (!err.ok()) return;
    auto it = obj->find(key);
    if (it == obj->end() || it->value().is_null()) return;
    const boost::json::array* arr = it->value().if_array();
    if (!arr) {
      err = storage::Error("\"" + std::string(key) + "\": expected an array");
      return;
    }
    list.reserve(arr->size());
    for (const boost::json::value& item : *arr) {
      if (err = AddElement(list, key, item); !err.ok()) return;
    }
  });
  if (!err.ok()) return std::move(err).error();
  return out;
}

storage::Result<TolvaneProject> TolvaneProject::Parse(std::string_view text) {
  utils::HugePageScope huge_pages;
  boost::json::basic_parser<SnapshotHandler> parser{boost::json::parse_options{}};
  parser.handler().sizes = CountElements(text);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!parser.handler().error.ok()) return parser.handler().error.error();
  if (ec) return storage::Error("invalid JSON: " + ec.message());
  if (used < text.size()) return storage::Error("invalid JSON: extra data after the document");
  return std::move(parser.handler().project);
}

storage::Result<void> TolvaneProject::Export(storage::Executor& db, std::FILE* out) {
  utils::HugePageScope huge_pages;
  FileText text(out);
  json::Writer w(text.Buf());
  if (auto exported = ExportProject(db, w, text); !exported.ok()) return exported;
  return text.Finish();
}

namespace {

bool OnlyJSONSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Reads the document in slices; after each, `consumed(position)` learns how far the parser has
// read (it keeps what it still needs of a split token itself).
template <class Consumed>
SnapshotEnvelope ReadEnvelope(std::string_view text, std::string_view snapshot_key,
                              std::span<const std::string_view> keep, Consumed&& consumed) {
  utils::HugePageScope huge_pages;
  constexpr std::size_t kSlice = 8 << 20;
  boost::json::basic_parser<EnvelopeHandler> parser{boost::json::parse_options{}};
  parser.handler().snapshot_key = snapshot_key;
  parser.handler().keep = keep;
  parser.handler().sizes = CountElements(text, 1);
  boost::system::error_code ec;
  std::size_t pos = 0;
  while (pos < text.size() && !parser.done()) {
    const std::size_t n = std::min(kSlice, text.size() - pos);
    std::size_t used = parser.write_some(true, text.data() + pos, n, ec);
    if (ec) return {};
    pos += used;
    consumed(pos);
    if (used < n) break;  // the document ended inside this slice
  }
  if (!parser.done()) {
    parser.write_some(false, nullptr, 0, ec);
    if (ec || !parser.done()) return {};
  }
  if (!OnlyJSONSpace(text.substr(pos))) return {};
  SnapshotEnvelope out = std::move(parser.handler().result);
  out.valid = true;
  return out;
}

}  // namespace

SnapshotEnvelope ParseSnapshotEnvelope(std::string_view text, std::string_view snapshot_key,
                                       std::span<const std::string_view> keep) {
  return ReadEnvelope(text, snapshot_key, keep, [](std::size_t) {});
}

SnapshotEnvelope ConsumeSnapshotEnvelope(std::string& text, std::string_view snapshot_key,
                                         std::span<const std::string_view> keep) {
  // Whole pages of the text that the parser has passed are handed back to the system as it
  // goes, so that a large request does not hold its text and its records at once. The text is
  // not read again and is freed at the end.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(text.data());
  std::uintptr_t released = (base + page - 1) / page * page;
  SnapshotEnvelope out = ReadEnvelope(text, snapshot_key, keep, [&](std::size_t pos) {
    const std::uintptr_t upto = (base + pos) / page * page;
    if (upto > released) {
      (void)::madvise(reinterpret_cast<void*>(released), upto - released, MADV_DONTNEED);
      released = upto;
    }
  });
  std::string().swap(text);
  return out;
}

// --- TolvaneProjectWithReportData ---

storage::Result<void> TolvaneProjectWithReportData::Load(storage::Executor& db) {
  utils::HugePageScope huge_pages;
  // A list that cannot be read is written as null.
  if (auto loaded = Project.Load(db); !loaded.ok() && StoppedByService(loaded.error())) return loaded;
  HighlightsCoverageByAuthor = types::HighlightsCoverageByAuthor(db);
  HighlightsCoverageByBrenk = types::HighlightsCoverageByBrenk(db);
  HighlightsCoverageByBrenkAndAuthor = types::HighlightsCoverageByBrenkAndAuthor(db);
  BrenksWithOverlaps = types::BrenkIDListForBrenksWithOverlaps(db);
  // No criterion: every brenk with all its highlights, whatever the engine.
  BrenksWithHighlights = types::BrenksWithHighlightsAndCritera(db, false, "", "", "", -1);
  utils::MemoryClaim::PollCurrent();
  SourceMetadataKeysWithOverview = types::SourceMetadataKeysWithOverview(db);
  // The analyses give up their reads without a word: one given up midway is empty.
  return NotGivenUp();
}

void TolvaneProjectWithReportData::WriteJSON(json::Writer& w) const {
  utils::HugePageScope huge_pages;
  w.BeginObject();
  w.Key("project");
  Project.WriteJSON(w);
  w.Key("highlights_coverage_by_author");
  WriteVector(w, HighlightsCoverageByAuthor);
  w.Key("highlights_coverage_by_brenk");
  WriteVector(w, HighlightsCoverageByBrenk);
  w.Key("highlights_coverage_by_brenk_and_author");
  WriteVector(w, HighlightsCoverageByBrenkAndAuthor);
  w.Key("brenks_with_overlaps");
  w.BeginArray();
  for (std::int64_t id : BrenksWithOverlaps) w.Int(id);
  w.EndArray();
  w.Key("brenks_with_highlights");
  WriteList(w, BrenksWithHighlights,
            [](json::Writer& out, const types::Brenk& b) { b.WriteJSON(out); });
  w.Key("source_metadata_keys_with_overview");
  WriteVector(w, SourceMetadataKeysWithOverview);
  w.EndObject();
}

storage::Result<void> TolvaneProjectWithReportData::Export(storage::Executor& db, std::FILE* out) {
  utils::HugePageScope huge_pages;
  FileText text(out);
  json::Writer w(text.Buf());
  w.BeginObject();
  w.Key("project");
  if (auto exported = ExportProject(db, w, text); !exported.ok()) return exported;
  // Each analysis is loaded, written and dropped before the next.
  w.Key("highlights_coverage_by_author");
  WriteVector(w, types::HighlightsCoverageByAuthor(db));
  w.Key("highlights_coverage_by_brenk");
  WriteVector(w, types::HighlightsCoverageByBrenk(db));
  w.Key("highlights_coverage_by_brenk_and_author");
  WriteVector(w, types::HighlightsCoverageByBrenkAndAuthor(db));
  w.Key("brenks_with_overlaps");
  w.BeginArray();
  for (std::int64_t id : types::BrenkIDListForBrenksWithOverlaps(db)) w.Int(id);
  w.EndArray();
  text.MaybeFlush();
  w.Key("brenks_with_highlights");
  {
    std::optional<std::vector<types::Brenk>> brenks = types::BrenksWithHighlightsAndCritera(db, false, "", "", "", -1);
    utils::MemoryClaim::PollCurrent();  // every highlight of the project, held at once
    WriteList(w, brenks, [&text](json::Writer& o, const types::Brenk& b) {
      b.WriteJSON(o);
      text.MaybeFlush();
    });
  }
  w.Key("source_metadata_keys_with_overview");
  WriteVector(w, types::SourceMetadataKeysWithOverview(db));
  w.EndObject();
  if (auto whole = NotGivenUp(); !whole.ok()) return whole;  // as Load
  return text.Finish();
}

std::string TolvaneProjectWithReportData::ToJSON() const {
  utils::HugePageScope huge_pages;
  std::string out;
  std::size_t highlights = 0;
  if (BrenksWithHighlights) {
    for (const types::Brenk& b : *BrenksWithHighlights) {
      highlights += b.Highlights ? b.Highlights->size() : 0;
    }
  }
  out.reserve(1024 + (Project.RecordCount() + highlights) * 256);
  json::Writer w(out);
  WriteJSON(w);
  return out;
}

}  // namespace models
