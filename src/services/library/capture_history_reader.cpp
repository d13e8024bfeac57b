// Reading capture-history.json: a SAX pass over nlohmann's tokenizer that checks
// every rule as the tokens arrive, so a damaged file fails with a line and column,
// duplicate keys are caught (a DOM would keep one silently), and nesting is bounded
// by our own depth count instead of the stack.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_json.h"
#include "services/library/capture_entry_fields.h"
#include "services/library/capture_history_store.h"

namespace pixtrove {
namespace {

using capture_fields::Field;
using capture_fields::kFields;
using capture_fields::Kind;

// Deeper than anything the history holds; unknown members may nest up to here.
constexpr std::size_t kMaxDepth = 128;

// A character iterator that tells the reader how far the tokenizer has read, so a
// rule broken by a token can be reported at that token.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The tokenizer copies its iterators, so each copy writes to the one shared cursor rather than
  // keeping a count of its own.
  CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  // The cursor moves past a byte once it is consumed. The tokenizer must read one character beyond
  // a number to see that it ended, so an error at a number can point one column further than its
  // last digit.
  CountingIterator& operator++() {
    *cursor_ = ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

// What a token is, for "invalid type" messages.
struct Token {
  // nlohmann reports an integer without a minus sign as unsigned and one with it as signed, so
  // Signed here means a negative number. An integer too large for 64 bits arrives as a float.
  enum Type { Null, Bool, Signed, Unsigned, Float, String, Object, Array } type;
  std::string describe() const {
    switch (type) {
      case Null: return "null";
      case Bool: return "boolean";
      case Signed: return "integer";
      case Unsigned: return "integer";
      case Float: return "floating point";
      case String: return "string";
      case Object: return "map";
      case Array: return "sequence";
    }
    return "value";
  }
};

// Store expects the whole history, as an object or a two-element list; EntryList expects a bare
// list of entries. Only the root value is treated differently.
enum class Mode { Store, EntryList };

// A state machine over a stack of open containers. Each value asks next_slot() what it stands for
// and is then stored, opened as a frame, ignored or refused; returning false stops the parse. A
// failed parse may leave some entries behind, so store() and entries() are of use only after
// run_reader reports no error.
class HistoryReader {
 public:
  HistoryReader(Mode mode, const char* begin) : mode_(mode), begin_(begin), cursor_(begin) {}

  // The iterators write through this address during the parse, so the reader must not be moved or
  // destroyed while it runs.
  const char** cursor() { return &cursor_; }
  CaptureHistoryStore& store() { return store_; }
  std::vector<CaptureEntry>& entries() { return entries_; }
  const std::string& error() const { return error_; }

  // nlohmann's SAX interface.
  bool null() { return scalar({Token::Null}); }
  // A Token carries only the type. The value goes into a member first, where set_field and the
  // error messages pick it up.
  bool boolean(bool v) {
    flag_ = v;
    return scalar({Token::Bool});
  }
  bool number_integer(std::int64_t v) {
    signed_ = v;
    return scalar({Token::Signed});
  }
  bool number_unsigned(std::uint64_t v) {
    unsigned_ = v;
    return scalar({Token::Unsigned});
  }
  // The number itself is dropped, since no field takes a float; even 1.0 for sizeBytes is an
  // invalid type.
  bool number_float(double, const std::string&) { return scalar({Token::Float}); }
  bool string(std::string& v) {
    text_ = &v;
    return scalar({Token::String});
  }
  // The SAX interface demands this callback, though JSON text has no binary values.
  bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Token::Object); }
  bool start_array(std::size_t) { return open(Token::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) { return on_key(k); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    if (!error_.empty()) return false;  // our own rule already stopped the parse
    error_ = json_error_reason(e.what()) + position_text(position);
    return false;
  }

 private:
  // One open container and what its next member means.
  struct Frame {
    enum Type { TopObject, TopArray, EntryList, EntryObject, EntryArray, Skipped } type;
    std::size_t index = 0;        // arrays: the next element's position
    std::size_t pending = 0;      // objects: the field the next value fills
    bool pending_known = false;   // objects: false for an ignored member
    // Bits 0 to 17 serve the 18 entry fields. The 32 bits set the limit for new fields: a shift by
    // 32 or more would be undefined.
    std::uint32_t seen = 0;       // objects: keys given so far (bit per field)
    CaptureEntry entry;           // entry frames
  };

  // What the value that starts now must be.
  enum class Slot { Root, Schema, Entries, Entry, Field, Ignored, TooMany };

  // Moves the index on in list frames, so it must be called exactly once per value, by either
  // scalar() or open(). `field` is meaningful only when the answer is Slot::Field.
  Slot next_slot(std::size_t& field) {
    if (frames_.empty()) return Slot::Root;
    Frame& f = frames_.back();
    switch (f.type) {
      case Frame::TopObject:
        if (!f.pending_known) return Slot::Ignored;
        // The numbers are those of capture_history_store_field_id: 0 is schemaVersion, 1 is
        // entries.
        return f.pending == 0 ? Slot::Schema : Slot::Entries;
      case Frame::TopArray: {
        const std::size_t i = f.index++;
        return i == 0 ? Slot::Schema : i == 1 ? Slot::Entries : Slot::TooMany;
      }
      case Frame::EntryList:
        return Slot::Entry;
      case Frame::EntryObject:
        if (!f.pending_known) return Slot::Ignored;
        field = f.pending;
        return Slot::Field;
      case Frame::EntryArray:
        field = f.index++;
        // Positions 0 to 16 are fields. An 18th element is refused although kFields has an 18th
        // row, since importedFromBackup is accepted only by key.
        return field < capture_fields::kPositionalFields ? Slot::Field : Slot::TooMany;
      case Frame::Skipped:
        return Slot::Ignored;
    }
    return Slot::Ignored;
  }

  bool scalar(Token token) {
    std::size_t field = 0;
    switch (next_slot(field)) {
      case Slot::Root:
        return invalid_type(token, mode_ == Mode::Store ? "struct CaptureHistoryStore" : "a sequence");
      case Slot::Schema:
        // 4294967295 is the largest version accepted; 4294967296 and -1 fail as an invalid value,
        // 1.5 or a string as an invalid type.
        if (token.type == Token::Unsigned && unsigned_ <= std::numeric_limits<std::uint32_t>::max()) {
          store_.schemaVersion = static_cast<std::uint32_t>(unsigned_);
          return true;
        }
        if (token.type == Token::Unsigned || token.type == Token::Signed) {
          return fail("invalid value: integer `" + number_text(token) + "`, expected u32");
        }
        return invalid_type(token, "u32");
      case Slot::Entries:
        return invalid_type(token, "a sequence");
      case Slot::Entry:
        return invalid_type(token, "struct CaptureEntry");
      case Slot::Field:
        return set_field(field, token);
      case Slot::TooMany:
        return too_many();
      case Slot::Ignored:
        return true;
    }
    return true;
  }

  bool set_field(std::size_t index, Token token) {
    const Field& field = kFields[index];
    CaptureEntry& entry = frames_.back().entry;
    // A null leaves an optional field, the size or a flag at its default, as if not given, though
    // its key still counts as seen. A null for a required text goes on to the switch and fails as
    // not a string.
    if (token.type == Token::Null && field.kind != Kind::RequiredText) return true;  // absent
    switch (field.kind) {
      case Kind::RequiredText:
      case Kind::OptionalText:
        if (token.type != Token::String) return invalid_type(token, "a string");
        // The member pointer comes from the table: entry.*field.text reads as entry.*(field.text).
        // Moving is allowed, as nlohmann hands the string over for the callback to take.
        if (field.kind == Kind::RequiredText) entry.*field.text = std::move(*text_);
        else entry.*field.maybe_text = std::move(*text_);
        return true;
      case Kind::Size:
        if (token.type == Token::Unsigned) {
          entry.sizeBytes = unsigned_;
          return true;
        }
        if (token.type == Token::Signed) return fail("invalid value: integer `" + number_text(token) + "`, expected u64");
        return invalid_type(token, "u64");
      case Kind::Flag:
        if (token.type != Token::Bool) return invalid_type(token, "a boolean");
        entry.*field.flag = flag_;
        return true;
    }
    return true;
  }

  bool open(Token::Type type) {
    // Tested before the push, so 128 containers may be open at once and the 129th fails. Ignored
    // members count too, as they get frames of their own.
    if (frames_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    const Token token{type};
    const bool object = type == Token::Object;
    std::size_t field = 0;
    switch (next_slot(field)) {
      case Slot::Root:
        if (mode_ == Mode::EntryList) {
          if (object) return invalid_type(token, "a sequence");
          return push(Frame::EntryList);
        }
        return push(object ? Frame::TopObject : Frame::TopArray);
      case Slot::Schema:
        return invalid_type(token, "u32");
      case Slot::Entries:
        if (object) return invalid_type(token, "a sequence");
        entries_.clear();
        return push(Frame::EntryList);
      case Slot::Entry:
        return push(object ? Frame::EntryObject : Frame::EntryArray);
      case Slot::Field:
        // A field never holds a container, so this only picks the expected type for the message.
        return invalid_type(token, kFields[field].kind == Kind::Size   ? "u64"
                                   : kFields[field].kind == Kind::Flag ? "a boolean"
                                                                       : "a string");
      case Slot::TooMany:
        return too_many();
      case Slot::Ignored:
        // The content of an unknown member is walked without being kept: its keys are not checked
        // for duplicates, but its syntax and depth still are.
        return push(Frame::Skipped);
    }
    return true;
  }

  bool push(Frame::Type type) {
    frames_.emplace_back();
    frames_.back().type = type;
    return true;
  }

  // Called just before the member's value, so what is set in `pending` here is what next_slot()
  // reads for that value.
  bool on_key(const std::string& key) {
    Frame& f = frames_.back();
    if (f.type == Frame::Skipped) return true;
    std::size_t index = 0;
    if (f.type == Frame::TopObject) {
      const int id = capture_history_store_field_id(key);
      f.pending_known = id < 2;
      index = static_cast<std::size_t>(id);
    } else {
      index = capture_fields::field_index(key);
      f.pending_known = index < kFields.size();
    }
    if (!f.pending_known) return true;
    // For "id" given twice, bit 0 is already set at the second one and the parse stops. Unknown
    // keys returned above, so they may repeat.
    if (f.seen & (1u << index)) return fail("duplicate field `" + key + "`");
    f.seen |= 1u << index;
    f.pending = index;
    return true;
  }

  // The frame is moved out before the pop because its entry is still needed. A failure here is
  // reported at the closing bracket.
  bool close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    switch (f.type) {
      case Frame::EntryObject:
        for (std::size_t i : capture_fields::kRequiredOrder) {
          if (!(f.seen & (1u << i))) return fail("missing field `" + std::string(kFields[i].key) + "`");
        }
        entries_.push_back(std::move(f.entry));
        return true;
      case Frame::EntryArray:
        // The index now equals the number of elements given. The last required position is 9, so
        // ten elements are the least: with nine, 9 >= 9 fails. Those after the tenth may be left
        // off.
        for (std::size_t i : capture_fields::kRequiredOrder) {
          if (i >= f.index) {
            return fail("invalid length " + std::to_string(f.index) + ", expected struct CaptureEntry with 17 elements");
          }
        }
        entries_.push_back(std::move(f.entry));
        return true;
      // Nothing is demanded of the store itself: without schemaVersion or entries it keeps its
      // default version or an empty list.
      case Frame::TopObject:
      case Frame::TopArray:
      case Frame::EntryList:
      case Frame::Skipped:
        return true;
    }
    return true;
  }

  // The lengths 3 and 18 are fixed because the parse stops at the first surplus element; the list
  // in the file may be longer.
  bool too_many() {
    const Frame& f = frames_.back();
    if (f.type == Frame::TopArray) return fail("invalid length 3, expected struct CaptureHistoryStore with 2 elements");
    return fail("invalid length 18, expected struct CaptureEntry with 17 elements");
  }

  std::string number_text(Token token) const {
    return token.type == Token::Signed ? std::to_string(signed_) : std::to_string(unsigned_);
  }

  bool invalid_type(Token token, std::string_view expected) {
    std::string found = token.describe();
    if (token.type == Token::Signed || token.type == Token::Unsigned) found += " `" + number_text(token) + "`";
    if (token.type == Token::Bool) found += flag_ ? " `true`" : " `false`";
    // At most 64 bytes are quoted, so a long value such as a thumbnail does not fill the message.
    if (token.type == Token::String) found += " \"" + text_->substr(0, 64) + "\"";
    return fail("invalid type: " + found + ", expected " + std::string(expected));
  }

  // Gives false every time, so a rule can end its callback with `return fail(...)`. The position
  // is where the tokenizer stands now, at the offending token.
  bool fail(std::string what) {
    error_ = std::move(what) + position_text(static_cast<std::size_t>(cursor_ - begin_));
    return false;
  }

  // " at line L column C" for a byte offset into the text (columns count from 1).
  std::string position_text(std::size_t offset) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
  }

  Mode mode_;
  const char* begin_;
  const char* cursor_;
  // The innermost open container is last; empty means that the next value is the root.
  std::vector<Frame> frames_;
  CaptureHistoryStore store_;
  std::vector<CaptureEntry> entries_;
  std::string error_;
  // The value of the scalar being handled.
  bool flag_ = false;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  // Points to the tokenizer's own string and is valid only while the string callback runs.
  std::string* text_ = nullptr;
};

// Runs the reader over the whole text; the error text when a rule is broken.
std::optional<std::string> run_reader(HistoryReader& reader, std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // nlohmann skips a byte-order mark; the history never has one.
  if (text.starts_with("\xEF\xBB\xBF")) return "expected value at line 1 column 1";
  bool ok = false;
  try {
    // The two flags make the parse strict: anything but white space after the root value is an
    // error, and so is a comment.
    ok = nlohmann::json::sax_parse(CountingIterator(begin, reader.cursor()), CountingIterator(end, reader.cursor()),
                                   &reader, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (ok) return std::nullopt;
  return reader.error().empty() ? std::string("unreadable JSON") : reader.error();
}

}  // namespace

// The ids double as bit numbers in Frame::seen, and on_key takes everything below 2 as known. A
// new member must change those places and next_slot() along with this function.
int capture_history_store_field_id(std::string_view key) {
  if (key == "schemaVersion") return 0;
  if (key == "entries") return 1;
  return 2;
}

Result<CaptureHistoryStore> parse_capture_history(std::string_view text) {
  HistoryReader reader(Mode::Store, text.data());
  if (auto error = run_reader(reader, text)) return AppError::json(*error);
  CaptureHistoryStore store = std::move(reader.store());
  store.entries.reserve(reader.entries().size());
  // Each entry is moved into its shared, constant form, so its strings are not copied and nothing
  // in the result points into `text`.
  for (auto& entry : reader.entries()) store.entries.push_back(std::make_shared<const CaptureEntry>(std::move(entry)));
  return store;
}

Result<std::vector<CaptureEntry>> capture_entry_from_json(const nlohmann::json& value) {
  // Asked before the value is turned into text, so a wrong type is named without a position.
  if (!value.is_array()) return AppError::json("invalid type: " + std::string(value.type_name()) + ", expected a sequence");
  // The text form goes through the same reader, so a backup's entries obey the
  // file's rules exactly.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  HistoryReader reader(Mode::EntryList, text.data());
  if (auto error = run_reader(reader, text)) return AppError::json(*error);
  return std::move(reader.entries());
}

}  // namespace pixtrove
