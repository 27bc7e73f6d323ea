// The scan before libplist parses a property list. Each half follows one of
// libplist's readers step by step (the same tokens, the same checks, in the
// same order), so that wherever libplist would build a node this scan knows
// how deep it sits; where libplist would give up, the scan stops too and
// leaves the verdict to it.
#include "platform/internal/PropertyListScan.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/CoreFoundation.h"

namespace cathedrix::cf {
namespace {

const std::string kTooDeep = "nested too deeply (more than " + std::to_string(kCFPropertyListMaxDepth) +
                             " levels of arrays and dictionaries)";
const std::string kTooMany = "too many values (more than " + std::to_string(kCFPropertyListMaxValues) + ")";
const std::string kDamaged = "damaged binary property list";
// libplist keeps such a string but aborts the process when asked for it.
const std::string kZero = "a string holds a zero character";

// ------------------------------------------------------------------- XML

class XmlScan {
 public:
  XmlScan(const char* bytes, std::size_t length) : pos_(bytes), end_(bytes + length) {}
  std::string run();

 private:
  // Each step reads one construct after its '<': nullopt to go on, else the
  // scan's answer (empty: the verdict is libplist's).
  using Step = std::optional<std::string>;
  struct Tag {
    std::string name;        // as libplist copies it: up to a zero byte
    std::size_t length = 0;  // as written, for the closing tag
    bool empty = false;      // <name/>
  };
  Step skipDeclaration();  // <?...?>
  Step skipMarkup();       // <!-- ... --> and <!DOCTYPE ...>
  Step element();
  // False where libplist gives up on the tag.
  bool readTag(Tag& tag);
  Step plistTag(const Tag& tag);
  Step valueTag(const Tag& tag);
  // A new value: counted, placed in its container, and a container opened.
  Step enterValue(char container, bool empty);
  Step closeContainer(const std::string& tag);

  std::ptrdiff_t left() const { return end_ - pos_; }
  bool at(const char* text, std::size_t length) const {
    return left() >= static_cast<std::ptrdiff_t>(length) && std::memcmp(pos_, text, length) == 0;
  }
  void skipSpace();
  void findChar(char c, bool skipQuotes);
  void findText(const char* text, std::size_t length, bool skipQuotes);
  void findNext(const char* chars, bool skipQuotes);
  bool textContent(const std::string& tag, std::size_t tagLength, bool skipSpaceFirst, bool* zero = nullptr);

  const char* pos_;
  const char* end_;
  // The open tags libplist keeps ('p' plist, 'a' array, 'd' dict) and the
  // chain of containers from the top value down to the one values go into.
  std::vector<char> open_;
  std::vector<char> parents_;
  bool haveTop_ = false;
  bool haveContent_ = false;
  bool haveKey_ = false;
  bool failed_ = false;  // libplist stops after this step
  std::size_t values_ = 0;
};

void XmlScan::skipSpace() {
  while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\t' || *pos_ == '\r' || *pos_ == '\n')) ++pos_;
}

void XmlScan::findChar(char c, bool skipQuotes) {
  while (pos_ < end_ && *pos_ != c) {
    if (skipQuotes && c != '"' && *pos_ == '"') {
      ++pos_;
      findChar('"', false);
      if (pos_ >= end_ || *pos_ != '"') return;
    }
    ++pos_;
  }
}

void XmlScan::findText(const char* text, std::size_t length, bool skipQuotes) {
  while (left() > static_cast<std::ptrdiff_t>(length)) {
    if (std::memcmp(pos_, text, length) == 0) break;
    if (skipQuotes && *pos_ == '"') {
      ++pos_;
      findChar('"', false);
      if (pos_ >= end_ || *pos_ != '"') return;
    }
    ++pos_;
  }
}

void XmlScan::findNext(const char* chars, bool skipQuotes) {
  while (pos_ < end_) {
    if (skipQuotes && *pos_ == '"') {
      ++pos_;
      findChar('"', false);
      if (pos_ >= end_ || *pos_ != '"') return;
    }
    if (std::strchr(chars, *pos_) && *pos_ != '\0') return;
    ++pos_;
  }
}

// The text of a leaf up to and past its closing tag, with the comments and
// CDATA sections libplist allows inside; false where libplist gives up.
bool XmlScan::textContent(const std::string& tag, std::size_t tagLength, bool skipSpaceFirst, bool* zero) {
  if (skipSpaceFirst) skipSpace();
  const char* start = pos_;
  for (;;) {
    findChar('<', false);
    if (pos_ >= end_) return false;
    ++pos_;
    if (pos_ >= end_) return false;
    if (*pos_ == '!') {
      ++pos_;
      if (left() <= 1) return false;
      if (pos_[0] == '-' && pos_[1] == '-') {
        pos_ += 2;
        findText("-->", 3, false);
        if (!at("-->", 3)) return false;
        pos_ += 3;
      } else if (*pos_ == '[') {
        ++pos_;
        if (left() <= 8 || std::memcmp(pos_, "CDATA[", 6) != 0) return false;
        pos_ += 6;
        findText("]]>", 3, false);
        if (!at("]]>", 3)) return false;
        pos_ += 3;
      } else {
        return false;
      }
    } else if (*pos_ == '/') {
      break;
    } else {
      return false;
    }
  }
  // A zero byte anywhere in the text (comments included, to be safe).
  if (zero) *zero = std::memchr(start, '\0', static_cast<std::size_t>(pos_ - start)) != nullptr;
  ++pos_;
  if (left() <= static_cast<std::ptrdiff_t>(tagLength) || std::strncmp(pos_, tag.c_str(), tagLength) != 0)
    return false;
  pos_ += tagLength;
  skipSpace();
  if (pos_ >= end_ || *pos_ != '>') return false;
  ++pos_;
  return true;
}

std::string XmlScan::run() {
  while (pos_ < end_ && !failed_) {
    skipSpace();
    if (pos_ >= end_) break;
    if (*pos_ != '<') return {};
    ++pos_;
    if (pos_ >= end_) return {};
    const Step step = *pos_ == '?' ? skipDeclaration() : *pos_ == '!' ? skipMarkup() : element();
    if (step) return *step;
  }
  return {};
}

XmlScan::Step XmlScan::skipDeclaration() {
  findText("?>", 2, true);
  if (!at("?>", 2)) return std::string();
  pos_ += 2;
  return std::nullopt;
}

XmlScan::Step XmlScan::skipMarkup() {
  if (left() > 3 && std::memcmp(pos_, "!--", 3) == 0) {
    pos_ += 3;
    findText("-->", 3, false);
    if (!at("-->", 3)) return std::string();
    pos_ += 3;
    return std::nullopt;
  }
  if (left() > 8 && std::memcmp(pos_, "!DOCTYPE", 8) == 0) {
    bool embedded = false;
    pos_ += 8;
    while (pos_ < end_) {
      findNext(" \t\r\n[>", true);
      if (pos_ >= end_) return std::string();
      if (*pos_ == '[') {
        embedded = true;
        break;
      }
      if (*pos_ == '>') {
        ++pos_;
        break;
      }
      skipSpace();
    }
    if (embedded) {
      findText("]>", 2, true);
      if (!at("]>", 2)) return std::string();
      pos_ += 2;
    }
    return std::nullopt;
  }
  return std::string();
}

bool XmlScan::readTag(Tag& tag) {
  const char* name = pos_;
  findNext(" \r\n\t<>", false);
  if (pos_ >= end_) return false;
  tag.length = static_cast<std::size_t>(pos_ - name);
  // libplist copies the name as a C string: it ends at a zero byte.
  tag.name.assign(name, strnlen(name, tag.length));
  if (*pos_ != '>') findNext("<>", true);
  if (pos_ >= end_ || *pos_ != '>') return false;
  if (pos_[-1] == '/') {
    const std::size_t cut = static_cast<std::size_t>(pos_ - name - 1);
    if (cut < tag.length && cut < tag.name.size()) tag.name.resize(cut);
    tag.empty = true;
  }
  ++pos_;
  return true;
}

XmlScan::Step XmlScan::element() {
  Tag tag;
  if (!readTag(tag)) return std::string();
  if (tag.name == "plist" || tag.name == "/plist") return plistTag(tag);
  haveContent_ = true;
  return valueTag(tag);
}

XmlScan::Step XmlScan::plistTag(const Tag& tag) {
  if (tag.name == "plist") {
    haveContent_ = false;
    if (open_.empty() && haveTop_) return std::string();  // libplist reads no further
    if (tag.empty) return std::string();
    open_.push_back('p');
    return std::nullopt;
  }
  if (!haveContent_ || open_.empty() || open_.back() != 'p') return std::string();
  open_.pop_back();
  return std::nullopt;
}

XmlScan::Step XmlScan::valueTag(const Tag& tag) {
  const std::string& name = tag.name;
  char container = 0;
  bool closing = false;
  if (name == "dict") {
    container = 'd';
  } else if (name == "array") {
    container = 'a';
  } else if (name == "integer" || name == "real" || name == "data" || name == "date") {
    if (!tag.empty && !textContent(name, tag.length, true)) return std::string();
  } else if (name == "true" || name == "false") {
    if (!tag.empty && !textContent(name, tag.length, true)) failed_ = true;
  } else if (name == "string" || name == "key") {
    if (!tag.empty) {
      bool zero = false;
      if (!textContent(name, tag.length, false, &zero)) return std::string();
      if (zero) return kZero;
      if (name == "key" && !haveKey_ && !parents_.empty() && parents_.back() == 'd') {
        haveKey_ = true;
        return std::nullopt;
      }
    }
  } else if (!name.empty() && name[0] == '/') {
    closing = true;
  } else {
    return std::string();
  }
  if (const Step step = closing ? closeContainer(name) : enterValue(container, tag.empty)) return step;
  haveKey_ = false;
  return std::nullopt;
}

XmlScan::Step XmlScan::enterValue(char container, bool empty) {
  if (++values_ > static_cast<std::size_t>(kCFPropertyListMaxValues)) return kTooMany;
  // Depth of the new value: the top one is 0.
  const std::size_t depth = parents_.size();
  if (!haveTop_) {
    haveTop_ = true;
    if (!container) return std::string();
    parents_.push_back(container);
  } else {
    if (parents_.back() == 'd' && !haveKey_) return std::string();
    if (depth > static_cast<std::size_t>(kCFPropertyListMaxDepth)) return kTooDeep;
    if (container && !empty) parents_.push_back(container);
  }
  if (container && !empty) open_.push_back(container);
  return std::nullopt;
}

XmlScan::Step XmlScan::closeContainer(const std::string& tag) {
  const char kind = tag == "/dict" ? 'd' : tag == "/array" ? 'a' : tag == "/plist" ? 'p' : 0;
  if (open_.empty() || open_.back() != kind) return std::string();
  open_.pop_back();
  parents_.pop_back();
  if (parents_.empty()) return std::string();
  return std::nullopt;
}

// ------------------------------------------------------------------ binary

class BinaryScan {
 public:
  BinaryScan(const unsigned char* bytes, std::size_t length) : bytes_(bytes), length_(length) {}
  std::string run();

 private:
  // libplist's reading of an n-byte big-endian number (the last eight bytes
  // of a longer one).
  std::uint64_t number(std::uint64_t at, std::uint64_t n) const {
    if (n > 8) {
      at += n - 8;
      n = 8;
    }
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < n; ++i) value = value << 8 | bytes_[at + i];
    return value;
  }

  // A container being walked: its references start at refs; count entries
  // (dictionaries: count keys, then count values).
  struct Frame {
    std::uint64_t index;
    std::uint64_t refs;
    std::uint64_t count;
    std::uint64_t next;  // entry; for dictionaries twice the entry, plus one at its value
    bool dict;
  };

  const unsigned char* bytes_;
  std::size_t length_;
  std::uint64_t offsetSize_ = 0, refSize_ = 0, objects_ = 0, table_ = 0;
};

std::string BinaryScan::run() {
  // The checks libplist makes before it starts.
  if (length_ < 8 + 32 || std::memcmp(bytes_, "bplist00", 8) != 0) return {};
  const std::uint64_t trailer = length_ - 32;
  offsetSize_ = bytes_[trailer + 6];
  refSize_ = bytes_[trailer + 7];
  objects_ = number(trailer + 8, 8);
  const std::uint64_t top = number(trailer + 16, 8);
  table_ = number(trailer + 24, 8);
  if (objects_ == 0 || offsetSize_ == 0 || refSize_ == 0 || top >= objects_) return {};
  if (table_ < 8 || table_ >= trailer) return {};
  if (objects_ > (trailer - table_) / offsetSize_) return {};

  std::vector<bool> onPath(static_cast<std::size_t>(objects_));
  std::vector<Frame> path;
  std::uint64_t values = 0;

  // Visits an object as libplist parses it; an empty answer and a frame
  // pushed for a container, or why not.
  auto visit = [&](std::uint64_t index) -> std::string {
    // Wider indices are cut to 32 bits, as libplist passes them on.
    index &= 0xffffffffu;
    if (index >= objects_) return kDamaged;
    const std::uint64_t offset = number(table_ + index * offsetSize_, offsetSize_);
    if (offset >= table_) return kDamaged;
    if (onPath[static_cast<std::size_t>(index)]) return kTooDeep;  // a value that holds itself
    if (path.size() > static_cast<std::size_t>(kCFPropertyListMaxDepth)) return kTooDeep;
    if (++values > static_cast<std::uint64_t>(kCFPropertyListMaxValues)) return kTooMany;
    const unsigned type = bytes_[offset] & 0xf0;
    std::uint64_t size = bytes_[offset] & 0x0f;
    std::uint64_t at = offset + 1;
    const bool array = type == 0xa0 || type == 0xc0;
    const bool dict = type == 0xd0;
    const bool sized = array || dict || type == 0x40 || type == 0x50 || type == 0x60;
    if (size == 0x0f && sized) {
      if ((bytes_[at] & 0xf0) != 0x10) return array || dict ? kDamaged : std::string();
      const std::uint64_t bytes = std::uint64_t(1) << (bytes_[at] & 0x0f);
      ++at;
      if (at + bytes > table_) return array || dict ? kDamaged : std::string();
      size = number(at, bytes);
      at += bytes;
    }
    if (type == 0x50 && at + size >= at && at + size <= table_ &&
        std::memchr(bytes_ + at, 0, static_cast<std::size_t>(size)))
      return kZero;
    if (type == 0x60 && size * 2 >= size && at + size * 2 >= at && at + size * 2 <= table_)
      for (std::uint64_t i = 0; i < size; ++i)
        if (bytes_[at + 2 * i] == 0 && bytes_[at + 2 * i + 1] == 0) return kZero;
    if (!array && !dict) return {};
    if (at + size < at || at + size > table_) return kDamaged;
    onPath[static_cast<std::size_t>(index)] = true;
    path.push_back(Frame{index, at, size, 0, dict});
    return {};
  };

  std::string why = visit(top);
  while (why.empty() && !path.empty()) {
    Frame& frame = path.back();
    const std::uint64_t entry = frame.dict ? frame.next / 2 : frame.next;
    if (entry >= frame.count) {
      onPath[static_cast<std::size_t>(frame.index)] = false;
      path.pop_back();
      continue;
    }
    std::uint64_t ref;
    if (!frame.dict) {
      const std::uint64_t at = frame.refs + entry * refSize_;
      if (at + refSize_ > table_) return kDamaged;
      ref = number(at, refSize_);
      if (ref >= objects_) return kDamaged;
    } else {
      const std::uint64_t keyAt = frame.refs + entry * refSize_;
      const std::uint64_t valueAt = frame.refs + (entry + frame.count) * refSize_;
      if (keyAt + refSize_ > table_ || valueAt + refSize_ > table_) return kDamaged;
      const std::uint64_t key = number(keyAt, refSize_);
      const std::uint64_t value = number(valueAt, refSize_);
      if (key >= objects_ || value >= objects_) return kDamaged;
      ref = frame.next % 2 == 0 ? key : value;
    }
    ++frame.next;
    why = visit(ref);  // may push, so frame is not used after this
  }
  return why;
}

}  // namespace

std::string ScanPropertyList(const char* bytes, std::size_t length, bool binary) {
  if (binary) return BinaryScan(reinterpret_cast<const unsigned char*>(bytes), length).run();
  return XmlScan(bytes, length).run();
}

}  // namespace cathedrix::cf
