// Portable part of the validators. Must stay free of OS calls: opening the
// input file and formatting numbers live in validator_win.cpp and
// validator_posix.cpp.
#include "trust/validator.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "xml/xml_document.h"

namespace trust_internal {

size_t InputFile::read(void* buffer, size_t size) {
  return file_.valid() ? std::fread(buffer, 1, size, file_.get()) : 0;
}

bool InputFile::failed() const {
  return !file_.valid() || std::ferror(file_.get()) != 0;
}

void InputFile::close() {
  file_.reset();
}

uint32_t parseNumber(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r')))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
    negative = text[i++] == L'-';
  // Accumulate the magnitude, stopping growth once it is past any 32-bit
  // limit so a long run of digits cannot overflow.
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    if (magnitude <= static_cast<int64_t>(INT32_MAX) + 1)
      magnitude = magnitude * 10 + (text[i] - L'0');
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX)
    value = INT32_MAX;
  if (value < INT32_MIN)
    value = INT32_MIN;
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

}  // namespace trust_internal

namespace {

const wchar_t kHexDigits[] = L"0123456789abcdef";

// How much generateValidationInfo reads at a time when segments are smaller.
constexpr size_t kReadBlockSize = 1024 * 1024;
// Blocks up to this size are read ahead on a thread of their own; larger
// ones are read in turn, so that memory use stays one block.
constexpr size_t kMaxReadAheadBlock = 8 * 1024 * 1024;

// Reads the input in blocks for the calling thread, and where the blocks are
// small enough, one block ahead on a thread of its own, so that reading the
// file and hashing it overlap. The digests stay on the calling thread.
class BlockReader {
 public:
  BlockReader(trust_internal::InputFile& input, size_t blockSize)
      : input_(input), blockSize_(blockSize) {
    buffers_[0].reset(new uint8_t[blockSize]);
    if (blockSize > kMaxReadAheadBlock)
      return;
    buffers_[1].reset(new uint8_t[blockSize]);
    try {
      thread_ = std::thread([this] { readAhead(); });
    } catch (const std::system_error&) {
      // No thread: blocks are read in turn.
    }
  }
  ~BlockReader() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next block; a size below the block size is the last one. The block
  // stays valid until the next call.
  size_t next(const uint8_t*& data) {
    if (!thread_.joinable()) {
      data = buffers_[0].get();
      return input_.read(buffers_[0].get(), blockSize_);
    }
    std::unique_lock<std::mutex> guard(lock_);
    // The block handed out last time is free again.
    if (handedOut_ >= 0) {
      filled_[handedOut_] = false;
      changed_.notify_all();
    }
    const int index = handedOut_ < 0 ? 0 : 1 - handedOut_;
    changed_.wait(guard, [&] { return filled_[index]; });
    handedOut_ = index;
    data = buffers_[index].get();
    return sizes_[index];
  }

 private:
  void readAhead() {
    for (int index = 0;; index = 1 - index) {
      {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return stop_ || !filled_[index]; });
        if (stop_)
          return;
      }
      const size_t got = input_.read(buffers_[index].get(), blockSize_);
      {
        std::lock_guard<std::mutex> guard(lock_);
        sizes_[index] = got;
        filled_[index] = true;
      }
      changed_.notify_all();
      if (got < blockSize_)
        return;
    }
  }

  trust_internal::InputFile& input_;
  const size_t blockSize_;
  std::unique_ptr<uint8_t[]> buffers_[2];
  size_t sizes_[2] = {0, 0};
  bool filled_[2] = {false, false};
  int handedOut_ = -1;
  bool stop_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace

using trust_internal::formatSigned;
using trust_internal::formatUnsigned;
using trust_internal::parseNumber;

ValidatorBase::ValidatorBase() = default;

ValidatorBase::~ValidatorBase() = default;

bool ValidatorBase::generateValidationInfo(const std::wstring& filePath,
                                           const std::wstring& documentPath,
                                           uint32_t segmentSize) {
  if (!input_.open(filePath))
    return false;
  if (segmentSize == 0) {
    input_.close();
    return false;
  }
  segmentSize_ = segmentSize;
  // Buffers for the whole run, so memory use does not grow with the file.
  // Small segments are read several at a time: one read per segment would
  // cost more than hashing it.
  const size_t perRead = segmentSize >= kReadBlockSize ? 1 : kReadBlockSize / segmentSize;
  const size_t blockSize = perRead * segmentSize;
  bool result = true;
  {
    BlockReader reader(input_, blockSize);
    uint32_t index = 0;
    for (;;) {
      const uint8_t* block = nullptr;
      const size_t got = reader.next(block);
      // Every segment is whole except the file's last one, which only the
      // final read can hold: a short read is the end of the file.
      for (size_t offset = 0; offset < got; offset += segmentSize, ++index) {
        lastSegmentSize_ = static_cast<uint32_t>(std::min<size_t>(segmentSize, got - offset));
        std::wstring signature;
        if (!getSignatureStringOfData(block + offset, lastSegmentSize_, signature))
          result = false;
        segments_[index] = std::move(signature);
      }
      if (got < blockSize)
        break;
    }
  }
  // A read error looks like the end of the file to the loop; without this
  // the description of a file cut short would be saved as complete.
  if (input_.failed())
    result = false;
  if (result)
    result = saveValidationInfo(documentPath);
  input_.close();
  return result;
}

bool ValidatorBase::loadValidationInfo(const std::wstring& documentPath) {
  XmlDocumentPtr doc;
  if (!loadXmlFromFile(documentPath, doc))
    return false;
  std::wstring text;
  if (!getNodeText(doc, L"//validationInfo/segmentSize", text))
    return false;
  segmentSize_ = parseNumber(text);
  if (segmentSize_ == 0)
    return false;
  if (!getNodeText(doc, L"//validationInfo/lastSegmentSize", text))
    return false;
  lastSegmentSize_ = parseNumber(text);
  if (lastSegmentSize_ == 0 || lastSegmentSize_ > segmentSize_)
    return false;
  if (!getNodeText(doc, L"//validationInfo/segmentCount", text))
    return false;
  const uint32_t segmentCount = parseNumber(text);
  if (segmentCount == 0)
    return false;

  int32_t count = 0;
  XmlNodeListPtr list = selectNodeList(doc, L"//validationInfo/segments/segment", &count);
  if (count == 0 || static_cast<uint32_t>(count) != segmentCount)
    return false;
  for (int32_t i = 0; i < count; ++i) {
    XmlElementPtr segment = getListElement(doc, list, i);
    if (!segment)
      continue;
    const std::map<std::wstring, std::wstring> attributes = getAttributeMap(doc, segment);
    auto number = attributes.find(L"segmentNumber");
    if (number == attributes.end())
      continue;
    const uint32_t segmentNumber = parseNumber(number->second);
    if (segmentNumber == 0)
      continue;
    std::wstring digest;
    getFirstChildXml(doc, segment, digest);  // no children: an empty digest
    segments_[segmentNumber - 1] = digest;
  }
  return true;
}

bool ValidatorBase::validateSegment(const uint8_t* data, uint32_t length, uint32_t segmentIndex) {
  auto stored = segments_.find(segmentIndex);
  if (stored == segments_.end())
    return false;
  std::wstring signature;
  if (!getSignatureStringOfData(data, length, signature))
    return false;
  return signature == stored->second;
}

uint64_t ValidatorBase::getTotalSize() const {
  if (segments_.empty())
    return 0;
  const uint32_t fullSegments = static_cast<uint32_t>(segments_.size() - 1);
  return static_cast<uint64_t>(fullSegments) * segmentSize_ + lastSegmentSize_;
}

uint32_t ValidatorBase::getSegmentSize() const {
  return segmentSize_;
}

bool ValidatorBase::toHexString(const uint8_t* bytes,
                                uint32_t length,
                                wchar_t* buffer,
                                size_t capacity) const {
  // In 64 bits: twice a 32-bit length does not fit in 32.
  if (static_cast<uint64_t>(capacity) < 2 * static_cast<uint64_t>(length) + 1)
    return false;
  wchar_t* out = buffer;
  for (uint32_t i = 0; i < length; ++i) {
    *out++ = kHexDigits[bytes[i] >> 4];
    *out++ = kHexDigits[bytes[i] & 0x0F];
  }
  *out = L'\0';
  return true;
}

bool ValidatorBase::saveValidationInfo(const std::wstring& documentPath) const {
  XmlDocumentPtr doc;
  XmlElementPtr root;
  XmlElementPtr segmentsElement;
  // Every step is checked: a document missing an element would still save,
  // and later be refused or, worse, describe fewer segments than the file.
  bool ok = loadXmlFromString(L"<validationInfo/>", doc) && getDocumentElement(doc, root) &&
            appendTextElement(doc, L"segmentSize", formatUnsigned(segmentSize_), root) &&
            appendTextElement(doc, L"version", L"1.0", root) &&
            appendTextElement(doc, L"algorithm", algorithm_, root) &&
            appendTextElement(doc, L"segmentCount",
                              formatSigned(static_cast<long>(segments_.size())), root) &&
            appendTextElement(doc, L"lastSegmentSize", formatUnsigned(lastSegmentSize_), root) &&
            appendTextElement(doc, L"segments", L"", root, &segmentsElement);
  for (auto it = segments_.begin(); ok && it != segments_.end(); ++it) {
    XmlElementPtr segment;
    ok = appendTextElement(doc, L"segment", it->second, segmentsElement, &segment) &&
         setElementAttribute(doc, segment, L"segmentNumber", formatUnsigned(it->first + 1));
  }
  return ok && saveXmlToFile(doc, documentPath);
}
