/*
 * Encodes and decodes binary event stream messages: a prelude with two lengths and a checksum,
 * then headers, payload and a closing checksum, with integers in big-endian order. Message owns
 * its data, while MessageView only points into a buffer and a header array kept by the caller.
 * EventStreamDecoder accepts chunks cut at arbitrary points and hands the handler one view per
 * complete message. It decodes straight from the caller's chunk when it can and buffers only
 * messages that are split. After a decoding error it stays failed until Reset.
 */
#include "orvaws/OrvAwsEventStream.h"

#include <algorithm>

#include "orvaws/OrvAwsCrypto.h"
#include "orvaws/OrvAwsLog.h"

namespace OrvAws {

namespace {

const char *const kTag = "EventStream";
// Room taken ahead for a message still arriving: a prelude may announce up to 16 MiB that never comes, so
// beyond this the buffer grows with the bytes themselves.
constexpr size_t kReserveAhead = size_t{64} * 1024;

uint32_t ReadU32(const uint8_t *p) {
  // Each byte is widened before shifting; otherwise p[0] << 24 would be done in int and could
  // reach the sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint64_t ReadU64(const uint8_t *p) {
  return uint64_t(ReadU32(p)) << 32 | ReadU32(p + 4);
}

void PutU16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t> &out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU64(std::vector<uint8_t> &out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}

// Overwrites in place, so the four bytes at this position must already exist.
void WriteU32At(std::vector<uint8_t> &out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v >> 24);
  out[at + 1] = static_cast<uint8_t>(v >> 16);
  out[at + 2] = static_cast<uint8_t>(v >> 8);
  out[at + 3] = static_cast<uint8_t>(v);
}

// Size of the value bytes after the type byte, for the fixed-size types.
int FixedValueSize(HeaderValueType type) {
  // A negative result marks the two types that carry a 16-bit length before their bytes;
  // ParseHeaders and EncodedHeadersSize branch on the sign.
  switch (type) {
    case HeaderValueType::BoolTrue:
    case HeaderValueType::BoolFalse:
      return 0;
    case HeaderValueType::Byte:
      return 1;
    case HeaderValueType::Int16:
      return 2;
    case HeaderValueType::Int32:
      return 4;
    case HeaderValueType::Int64:
    case HeaderValueType::Timestamp:
      return 8;
    case HeaderValueType::Uuid:
      return 16;
    case HeaderValueType::ByteBuf:
    case HeaderValueType::String:
      return -1;
  }
  return -1;
}

// Reads name length, name, type and value until exactly size bytes are used up. Names and byte
// values in out point into p, so they are usable only while that buffer is unchanged.
DecodeError ParseHeaders(const uint8_t *p, size_t size, std::vector<MessageView::Header> &out) {
  out.clear();
  size_t pos = 0;
  while (pos < size) {
    size_t nameLen = p[pos++];
    // The extra 1 covers the type byte after the name. Comparing with what remains, rather than
    // adding to pos, keeps the check free of overflow.
    if (size - pos < nameLen + 1) return DecodeError::TruncatedHeader;
    MessageView::Header h;
    h.name = std::string_view(reinterpret_cast<const char *>(p + pos), nameLen);
    pos += nameLen;
    uint8_t rawType = p[pos++];
    // Checked before the cast, so that the switches see only known types. It relies on Uuid having
    // the highest type code.
    if (rawType > static_cast<uint8_t>(HeaderValueType::Uuid)) return DecodeError::UnknownHeaderType;
    h.type = static_cast<HeaderValueType>(rawType);
    int fixed = FixedValueSize(h.type);
    if (fixed >= 0) {
      if (size - pos < static_cast<size_t>(fixed)) return DecodeError::TruncatedHeader;
      const uint8_t *v = p + pos;
      switch (h.type) {
        case HeaderValueType::BoolTrue:
        case HeaderValueType::BoolFalse:
          break;
        case HeaderValueType::Byte:
          // Narrowing to the signed type first carries the sign into the wider field: 0xFF becomes
          // -1, not 255.
          h.integer = static_cast<int8_t>(v[0]);  // NOLINT(bugprone-signed-char-misuse): a signed byte
          break;
        case HeaderValueType::Int16:
          h.integer = static_cast<int16_t>(uint16_t(v[0]) << 8 | v[1]);
          break;
        case HeaderValueType::Int32:
          h.integer = static_cast<int32_t>(ReadU32(v));
          break;
        case HeaderValueType::Int64:
        case HeaderValueType::Timestamp:
          h.integer = static_cast<int64_t>(ReadU64(v));
          break;
        case HeaderValueType::Uuid:
          h.bytes = v;
          h.size = 16;
          break;
        case HeaderValueType::ByteBuf:
        case HeaderValueType::String:
          break;  // variable length: read below
      }
      pos += static_cast<size_t>(fixed);
    } else {
      if (size - pos < 2) return DecodeError::TruncatedHeader;
      // The bytes 0x01 0x02 announce a value of 258 bytes.
      size_t len = size_t(p[pos]) << 8 | p[pos + 1];
      pos += 2;
      if (size - pos < len) return DecodeError::TruncatedHeader;
      h.bytes = p + pos;
      h.size = len;
      pos += len;
    }
    out.push_back(h);
  }
  return DecodeError::None;
}

// Checks the prelude of a buffer holding at least kEventStreamPreludeSize bytes.
DecodeError CheckPrelude(const uint8_t *data, uint32_t &total, uint32_t &headersLen) {
  total = ReadU32(data);
  headersLen = ReadU32(data + 4);
  // Checked ahead of the lengths, so a damaged length is reported as a checksum mismatch and not
  // as a size error.
  if (Crc32(0, data, 8) != ReadU32(data + 8)) return DecodeError::PreludeChecksumMismatch;
  if (total < kEventStreamMinMessageSize) return DecodeError::MessageTooShort;
  if (total > kEventStreamMaxMessageSize) return DecodeError::MessageTooLong;
  if (headersLen > kEventStreamMaxHeadersSize) return DecodeError::HeadersTooLong;
  // The subtraction cannot wrap, because shorter totals were refused above. Equality is allowed
  // and means an empty payload.
  if (headersLen > total - kEventStreamMinMessageSize) return DecodeError::HeadersOverflow;
  return DecodeError::None;
}

}  // namespace

// The value lives in the type itself, so a boolean header has no value bytes.
HeaderValue HeaderValue::Bool(bool value) {
  HeaderValue v;
  v.type_ = value ? HeaderValueType::BoolTrue : HeaderValueType::BoolFalse;
  return v;
}

HeaderValue HeaderValue::Byte(int8_t value) {
  HeaderValue v;
  v.type_ = HeaderValueType::Byte;
  v.integer_ = value;  // NOLINT(bugprone-signed-char-misuse): the byte header is signed
  return v;
}

HeaderValue HeaderValue::Int16(int16_t value) {
  HeaderValue v;
  v.type_ = HeaderValueType::Int16;
  v.integer_ = value;
  return v;
}

HeaderValue HeaderValue::Int32(int32_t value) {
  HeaderValue v;
  v.type_ = HeaderValueType::Int32;
  v.integer_ = value;
  return v;
}

HeaderValue HeaderValue::Int64(int64_t value) {
  HeaderValue v;
  v.type_ = HeaderValueType::Int64;
  v.integer_ = value;
  return v;
}

HeaderValue HeaderValue::Bytes(std::vector<uint8_t> value) {
  HeaderValue v;
  v.type_ = HeaderValueType::ByteBuf;
  v.bytes_ = std::move(value);
  return v;
}

// No length limit is applied here; EncodeHeaders refuses values that are too long.
HeaderValue HeaderValue::String(const std::string &value) {
  HeaderValue v;
  v.type_ = HeaderValueType::String;
  v.bytes_.assign(value.begin(), value.end());
  return v;
}

HeaderValue HeaderValue::Timestamp(int64_t epochMs) {
  HeaderValue v;
  v.type_ = HeaderValueType::Timestamp;
  v.integer_ = epochMs;
  return v;
}

HeaderValue HeaderValue::Uuid(const std::array<uint8_t, 16> &value) {
  HeaderValue v;
  v.type_ = HeaderValueType::Uuid;
  v.bytes_.assign(value.begin(), value.end());
  return v;
}

// Replaces the first header of that name where it stands, keeping the header order, and appends
// only if there is none.
void Message::InsertHeader(const std::string &name, HeaderValue value) {
  for (auto &h : headers_) {
    if (h.first == name) {
      h.second = std::move(value);
      return;
    }
  }
  headers_.emplace_back(name, std::move(value));
}

// The pointer refers into headers_, so adding headers may invalidate it. With repeated names the
// first one is returned.
const HeaderValue *Message::GetHeader(const std::string &name) const {
  for (const auto &h : headers_) {
    if (h.first == name) return &h.second;
  }
  return nullptr;
}

// A missing header, one of another type and an empty string all give the same empty result; use
// GetHeader to tell them apart.
std::string Message::GetStringHeader(const std::string &name) const {
  const HeaderValue *v = GetHeader(name);
  if (!v || v->GetType() != HeaderValueType::String) return std::string();
  return v->GetString();
}

const char *DecodeErrorName(DecodeError error) {
  switch (error) {
    case DecodeError::None:
      return "No error";
    case DecodeError::PreludeChecksumMismatch:
      return "Prelude checksum mismatch";
    case DecodeError::MessageChecksumMismatch:
      return "Message checksum mismatch";
    case DecodeError::MessageTooShort:
      return "Message shorter than its prelude and checksum";
    case DecodeError::MessageTooLong:
      return "Message longer than 16 MiB";
    case DecodeError::HeadersTooLong:
      return "Headers longer than 128 KiB";
    case DecodeError::HeadersOverflow:
      return "Headers longer than the message";
    case DecodeError::TruncatedHeader:
      return "Truncated header";
    case DecodeError::UnknownHeaderType:
      return "Unknown header type";
  }
  return "Unknown error";
}

// Must agree byte for byte with EncodeHeaders, because EncodeMessage writes this size before the
// headers themselves.
size_t EncodedHeadersSize(const Message::Headers &headers) {
  size_t size = 0;
  for (const auto &h : headers) {
    // The 2 stands for the name length and type bytes. A 5-character name with a timestamp takes 2
    // + 5 + 8 = 15 bytes; with a 3-character string it takes 2 + 5 + 2 + 3 = 12.
    size += 2 + h.first.size();
    int fixed = FixedValueSize(h.second.GetType());
    size += fixed >= 0 ? static_cast<size_t>(fixed) : 2 + h.second.GetBytes().size();
  }
  return size;
}

// Appends to out and may leave part of the headers there when it returns false; EncodeMessage
// clears them in that case.
bool EncodeHeaders(const Message::Headers &headers, std::vector<uint8_t> &out) {
  for (const auto &h : headers) {
    const std::string &name = h.first;
    const HeaderValue &value = h.second;
    // The length must fit the single byte written next.
    if (name.size() > 255) return false;
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(static_cast<uint8_t>(value.GetType()));
    // The unsigned conversion keeps the two's complement bits, so each case can cut off the low
    // bytes: an Int16 of -2 goes out as FF FE.
    const auto i = static_cast<uint64_t>(value.GetInteger());
    switch (value.GetType()) {
      case HeaderValueType::BoolTrue:
      case HeaderValueType::BoolFalse:
        break;
      case HeaderValueType::Byte:
        out.push_back(static_cast<uint8_t>(i));
        break;
      case HeaderValueType::Int16:
        PutU16(out, static_cast<uint16_t>(i));
        break;
      case HeaderValueType::Int32:
        PutU32(out, static_cast<uint32_t>(i));
        break;
      case HeaderValueType::Int64:
      case HeaderValueType::Timestamp:
        PutU64(out, i);
        break;
      case HeaderValueType::Uuid:
        if (value.GetBytes().size() != 16) return false;
        out.insert(out.end(), value.GetBytes().begin(), value.GetBytes().end());
        break;
      case HeaderValueType::ByteBuf:
      case HeaderValueType::String:
        if (value.GetBytes().size() > kEventStreamMaxHeaderValueSize) return false;
        PutU16(out, static_cast<uint16_t>(value.GetBytes().size()));
        out.insert(out.end(), value.GetBytes().begin(), value.GetBytes().end());
        break;
    }
  }
  return true;
}

// Computes all sizes first, since the prelude comes before the data it describes. Without headers,
// a 5-byte payload makes a total of 12 + 5 + 4 = 21. A message refused for its size leaves out
// untouched, while a header that cannot be encoded leaves it empty.
bool EncodeMessage(const Message &message, std::vector<uint8_t> &out, uint32_t *crcOfAll) {
  const size_t headersSize = EncodedHeadersSize(message.GetHeaders());
  const size_t total = kEventStreamMinMessageSize + headersSize + message.GetPayload().size();
  if (headersSize > kEventStreamMaxHeadersSize || total > kEventStreamMaxMessageSize) {
    Log(LogLevel::Error, kTag, "Message too large to encode (%zu bytes of headers, %zu in all)", headersSize,
        total);
    return false;
  }
  out.clear();
  out.reserve(total);
  PutU32(out, static_cast<uint32_t>(total));
  PutU32(out, static_cast<uint32_t>(headersSize));
  // Covers just the two lengths, so a reader can verify them before the rest has arrived.
  PutU32(out, Crc32(0, out.data(), 8));
  if (!EncodeHeaders(message.GetHeaders(), out)) {
    Log(LogLevel::Error, kTag, "Header name or value too long to encode");
    out.clear();
    return false;
  }
  out.insert(out.end(), message.GetPayload().begin(), message.GetPayload().end());
  // Holds the place of the closing checksum, which is computed over everything before it and then
  // written over these zeros.
  PutU32(out, 0);
  const uint32_t crc = Crc32(0, out.data(), total - 4);
  WriteU32At(out, total - 4, crc);
  // Continues the running checksum over its own four stored bytes, giving the CRC of the complete
  // message without a second pass.
  if (crcOfAll) *crcOfAll = Crc32(crc, out.data() + total - 4, 4);
  return true;
}

// A return of None has two meanings: with consumed at 0 more bytes are needed and out is not set,
// otherwise one message was decoded. The view borrows from data and scratch, so both must stay
// unchanged while it is in use.
DecodeError DecodeMessageView(const uint8_t *data, size_t size, std::vector<MessageView::Header> &scratch,
                              MessageView &out, size_t &consumed) {
  consumed = 0;
  if (size < kEventStreamPreludeSize) return DecodeError::None;
  uint32_t total = 0;
  uint32_t headersLen = 0;
  // Runs before the test for completeness, so a bad prelude is reported without waiting for the
  // announced bytes.
  DecodeError err = CheckPrelude(data, total, headersLen);
  if (err != DecodeError::None) return err;
  if (size < total) return DecodeError::None;
  if (Crc32(0, data, total - 4) != ReadU32(data + total - 4)) return DecodeError::MessageChecksumMismatch;
  err = ParseHeaders(data + kEventStreamPreludeSize, headersLen, scratch);
  if (err != DecodeError::None) return err;
  out.headers = scratch.data();
  out.headerCount = scratch.size();
  out.payload = data + kEventStreamPreludeSize + headersLen;
  out.payloadSize = total - 4 - kEventStreamPreludeSize - headersLen;
  consumed = total;
  return DecodeError::None;
}

DecodeError DecodeMessage(const uint8_t *data, size_t size, Message &out, size_t &consumed) {
  std::vector<MessageView::Header> headers;
  MessageView view;
  DecodeError err = DecodeMessageView(data, size, headers, view, consumed);
  // Without the test on consumed, an incomplete message would overwrite out with an empty one.
  if (err == DecodeError::None && consumed > 0) out = view.ToMessage();
  return err;
}

const MessageView::Header *MessageView::Find(std::string_view name) const {
  for (size_t i = 0; i < headerCount; ++i) {
    if (headers[i].name == name) return &headers[i];
  }
  return nullptr;
}

std::string_view MessageView::StringHeader(std::string_view name) const {
  const Header *h = Find(name);
  if (!h || h->type != HeaderValueType::String) return std::string_view();
  return std::string_view(reinterpret_cast<const char *>(h->bytes), h->size);
}

// Copies names, values and payload, so the result outlives the buffer the view points into.
Message MessageView::ToMessage() const {
  Message message;
  for (size_t i = 0; i < headerCount; ++i) {
    const Header &h = headers[i];
    HeaderValue value;
    switch (h.type) {
      case HeaderValueType::BoolTrue:
      case HeaderValueType::BoolFalse:
        value = HeaderValue::Bool(h.type == HeaderValueType::BoolTrue);
        break;
      case HeaderValueType::Byte:
        // Undoes the widening done by ParseHeaders, so no value is lost.
        value = HeaderValue::Byte(static_cast<int8_t>(h.integer));
        break;
      case HeaderValueType::Int16:
        value = HeaderValue::Int16(static_cast<int16_t>(h.integer));
        break;
      case HeaderValueType::Int32:
        value = HeaderValue::Int32(static_cast<int32_t>(h.integer));
        break;
      case HeaderValueType::Int64:
        value = HeaderValue::Int64(h.integer);
        break;
      case HeaderValueType::Timestamp:
        value = HeaderValue::Timestamp(h.integer);
        break;
      case HeaderValueType::Uuid: {
        std::array<uint8_t, 16> uuid;
        std::copy(h.bytes, h.bytes + 16, uuid.begin());
        value = HeaderValue::Uuid(uuid);
        break;
      }
      case HeaderValueType::ByteBuf:
        value = HeaderValue::Bytes(std::vector<uint8_t>(h.bytes, h.bytes + h.size));
        break;
      case HeaderValueType::String:
        value = HeaderValue::String(std::string(reinterpret_cast<const char *>(h.bytes), h.size));
        break;
    }
    message.AppendHeader(std::string(h.name), std::move(value));
  }
  message.SetPayload(std::vector<uint8_t>(payload, payload + payloadSize));
  return message;
}

// The reverse of ToMessage, but without copying the data: the view is valid only while message and
// scratch both stay alive and unmodified.
MessageView ViewOf(const Message &message, std::vector<MessageView::Header> &scratch) {
  scratch.clear();
  for (const auto &entry : message.GetHeaders()) {
    MessageView::Header h;
    h.name = entry.first;
    h.type = entry.second.GetType();
    h.integer = entry.second.GetInteger();
    h.bytes = entry.second.GetBytes().data();
    h.size = entry.second.GetBytes().size();
    scratch.push_back(h);
  }
  MessageView view;
  view.headers = scratch.data();
  view.headerCount = scratch.size();
  view.payload = message.GetPayload().data();
  view.payloadSize = message.GetPayload().size();
  return view;
}

// Records the error, drops the buffered bytes and informs the handler. It returns false so that
// callers can pass the result straight on.
bool EventStreamDecoder::Fail(DecodeError error) {
  error_ = error;
  buffer_.clear();
  buffer_.shrink_to_fit();
  Log(LogLevel::Error, kTag, "Event stream refused: %s", DecodeErrorName(error));
  if (handler_) handler_->OnDecodeError(error);
  return false;
}

// Makes a failed decoder usable again and discards any partial message, so the next byte pumped
// must start a new one.
void EventStreamDecoder::Reset() {
  buffer_.clear();
  error_ = DecodeError::None;
}

// Say a 100-byte message arrives in chunks of 5, 60 and 50 bytes. The first 5 are buffered; the
// second chunk adds 7 to complete the prelude, then 53 more. The third gives the missing 35, the
// message is delivered, and its other 15 bytes start the next message.
bool EventStreamDecoder::Pump(const uint8_t *data, size_t size) {
  if (Failed()) return false;
  while (size > 0) {
    if (!buffer_.empty()) {
      // Finish the message in the buffer with only as many bytes as it still needs.
      size_t need;
      if (buffer_.size() < kEventStreamPreludeSize) {
        need = kEventStreamPreludeSize - buffer_.size();
      } else {
        // Stays above zero: a buffer that reaches its announced total is drained at once, and
        // CheckPrelude has refused totals too short for a message.
        need = ReadU32(buffer_.data()) - buffer_.size();
      }
      size_t take = std::min(need, size);
      buffer_.insert(buffer_.end(), data, data + take);
      data += take;
      size -= take;
      // The limit on need makes the buffer stop exactly here when a prelude was split, so it is
      // checked before its length is used.
      if (buffer_.size() == kEventStreamPreludeSize) {
        uint32_t total = 0;
        uint32_t headersLen = 0;
        DecodeError err = CheckPrelude(buffer_.data(), total, headersLen);
        if (err != DecodeError::None) return Fail(err);
        buffer_.reserve(std::min<size_t>(total, kReserveAhead));
      }
      if (buffer_.size() >= kEventStreamPreludeSize && buffer_.size() == ReadU32(buffer_.data())) {
        if (!DrainBuffer()) return false;
      }
      continue;
    }
    MessageView view;
    size_t consumed = 0;
    // Whole messages are decoded in place. The view then points into the caller's chunk, so a
    // handler that wants to keep the data must copy it, for example with ToMessage.
    DecodeError err = DecodeMessageView(data, size, viewHeaders_, view, consumed);
    if (err != DecodeError::None) return Fail(err);
    if (consumed == 0) {
      // Incomplete: keep it; the prelude (if here) has been checked already.
      buffer_.assign(data, data + size);
      if (buffer_.size() >= kEventStreamPreludeSize) {
        buffer_.reserve(std::min<size_t>(ReadU32(buffer_.data()), kReserveAhead));
      }
      return true;
    }
    data += consumed;
    size -= consumed;
    if (handler_) handler_->OnMessageView(view);
  }
  return true;
}

// Called once buffer_ holds exactly one message, which is why consumed needs no check afterwards.
bool EventStreamDecoder::DrainBuffer() {
  MessageView view;
  size_t consumed = 0;
  DecodeError err = DecodeMessageView(buffer_.data(), buffer_.size(), viewHeaders_, view, consumed);
  if (err != DecodeError::None) return Fail(err);
  // The view reads the buffer, so it is emptied only after the handler has run.
  if (handler_) handler_->OnMessageView(view);
  buffer_.clear();
  return true;
}

}  // namespace OrvAws
