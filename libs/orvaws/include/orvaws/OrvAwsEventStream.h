/*
 * The AWS event-stream message format (application/vnd.amazon.eventstream).
 *
 * A message is a 12-byte prelude (total length, headers length, prelude CRC32), typed headers,
 * a payload and a CRC32 of everything before it, all integers big-endian. EncodeMessage writes
 * one message; EventStreamDecoder takes bytes as they arrive, split anywhere, and hands out
 * whole messages.
 *
 * The decoder trusts nothing it reads: the prelude CRC is checked before either length is used,
 * lengths are checked against the limits below and against each other, the message CRC is
 * checked before any header is parsed, and a truncated header or one of unknown type is an
 * error. After its first error the decoder reports that error once and refuses all later input
 * until Reset().
 *
 * Pure code: no threads, no clock, no I/O. A decoder is used by one thread at a time.
 */
#ifndef ORVAWS_EVENT_STREAM_H
#define ORVAWS_EVENT_STREAM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OrvAws {

constexpr size_t kEventStreamPreludeSize = 12;
constexpr size_t kEventStreamMinMessageSize = 16;
constexpr size_t kEventStreamMaxMessageSize = size_t{16} * 1024 * 1024;
constexpr size_t kEventStreamMaxHeadersSize = size_t{128} * 1024;
constexpr size_t kEventStreamMaxHeaderValueSize = 65535;

enum class HeaderValueType : uint8_t {
  BoolTrue = 0,
  BoolFalse = 1,
  Byte = 2,
  Int16 = 3,
  Int32 = 4,
  Int64 = 5,
  ByteBuf = 6,
  String = 7,
  Timestamp = 8,  // milliseconds since the epoch
  Uuid = 9,
};

/** One typed header value. Integer types keep their value in an int64; byte types in bytes. */
class HeaderValue {
 public:
  HeaderValue() = default;
  static HeaderValue Bool(bool value);
  static HeaderValue Byte(int8_t value);
  static HeaderValue Int16(int16_t value);
  static HeaderValue Int32(int32_t value);
  static HeaderValue Int64(int64_t value);
  static HeaderValue Bytes(std::vector<uint8_t> value);
  static HeaderValue String(const std::string &value);
  static HeaderValue Timestamp(int64_t epochMs);
  static HeaderValue Uuid(const std::array<uint8_t, 16> &value);

  HeaderValueType GetType() const { return type_; }
  bool GetBool() const { return type_ == HeaderValueType::BoolTrue; }
  /** Byte, Int16, Int32, Int64 and Timestamp values. */
  int64_t GetInteger() const { return integer_; }
  /** ByteBuf, String and Uuid values. */
  const std::vector<uint8_t> &GetBytes() const { return bytes_; }
  std::string GetString() const { return std::string(bytes_.begin(), bytes_.end()); }

  bool operator==(const HeaderValue &o) const {
    return type_ == o.type_ && integer_ == o.integer_ && bytes_ == o.bytes_;
  }
  bool operator!=(const HeaderValue &o) const { return !(*this == o); }

 private:
  HeaderValueType type_ = HeaderValueType::BoolTrue;
  int64_t integer_ = 0;
  std::vector<uint8_t> bytes_;
};

/** Headers keep their order, so a decoded message encodes back to the same bytes. */
class Message {
 public:
  using Headers = std::vector<std::pair<std::string, HeaderValue>>;

  /** Replaces a header of the same name, otherwise appends. */
  void InsertHeader(const std::string &name, HeaderValue value);
  /** Appends even if the name is present (decoding keeps duplicates). */
  void AppendHeader(std::string name, HeaderValue value) {
    headers_.emplace_back(std::move(name), std::move(value));
  }
  /** First header of that name, or nullptr. */
  const HeaderValue *GetHeader(const std::string &name) const;
  /** String value of the header, or empty when absent or not a string. */
  std::string GetStringHeader(const std::string &name) const;
  const Headers &GetHeaders() const { return headers_; }

  void SetPayload(std::vector<uint8_t> payload) { payload_ = std::move(payload); }
  void SetPayload(const std::string &payload) { payload_.assign(payload.begin(), payload.end()); }
  const std::vector<uint8_t> &GetPayload() const { return payload_; }
  std::vector<uint8_t> &GetPayload() { return payload_; }

  bool operator==(const Message &o) const { return headers_ == o.headers_ && payload_ == o.payload_; }

 private:
  Headers headers_;
  std::vector<uint8_t> payload_;
};

enum class DecodeError {
  None = 0,
  PreludeChecksumMismatch,
  MessageChecksumMismatch,
  MessageTooShort,  // total length below the 16-byte minimum
  MessageTooLong,   // total length above the 16 MiB limit
  HeadersTooLong,   // headers length above the 128 KiB limit
  HeadersOverflow,  // headers length larger than the message has room for
  TruncatedHeader,  // a header runs past the end of the header block
  UnknownHeaderType,
};

/**
 * A decoded message as views of the bytes it was decoded from: what a handler reads without copying
 * headers or payload. Valid only while the handler's call lasts.
 */
struct MessageView {
  struct Header {
    std::string_view name;
    HeaderValueType type = HeaderValueType::BoolTrue;
    int64_t integer = 0;             // Byte, Int16, Int32, Int64, Timestamp
    const uint8_t *bytes = nullptr;  // ByteBuf, String, Uuid
    size_t size = 0;
  };
  const Header *headers = nullptr;
  size_t headerCount = 0;
  const uint8_t *payload = nullptr;
  size_t payloadSize = 0;

  /** First header of that name, or nullptr. */
  const Header *Find(std::string_view name) const;
  /** String value of the first header of that name; empty when absent or not a string. */
  std::string_view StringHeader(std::string_view name) const;
  /** The owning message with the same headers and payload. */
  Message ToMessage() const;
};

/** Views of a message's headers (kept in scratch) and payload. */
MessageView ViewOf(const Message &message, std::vector<MessageView::Header> &scratch);

/** Readable text of an error ("Prelude checksum mismatch", ...). */
const char *DecodeErrorName(DecodeError error);

/** Encoded size of the message's header block. */
size_t EncodedHeadersSize(const Message::Headers &headers);
/** Writes the header block (appends to out); false if a name or value is too long. */
bool EncodeHeaders(const Message::Headers &headers, std::vector<uint8_t> &out);
/**
 * Encodes one message into out (replacing its contents); false if it breaks a limit. With
 * crcOfAll, also gives the CRC-32 of all the bytes written (for a message that becomes a payload).
 */
bool EncodeMessage(const Message &message, std::vector<uint8_t> &out, uint32_t *crcOfAll = nullptr);

/**
 * Decodes one message from the start of a buffer. Returns None with the message and the number
 * of bytes used; an error when the bytes are bad; and None with consumed = 0 when more bytes
 * are needed (only the prelude is checked then).
 */
DecodeError DecodeMessage(const uint8_t *data, size_t size, Message &out, size_t &consumed);
/** The same, giving views of the bytes (headers kept in scratch) instead of a message. */
DecodeError DecodeMessageView(const uint8_t *data, size_t size, std::vector<MessageView::Header> &scratch,
                              MessageView &out, size_t &consumed);

/** Receives what the decoder finds; called on the thread that pumps the decoder. */
class EventStreamHandler {
 public:
  virtual ~EventStreamHandler() = default;
  /** One whole, verified message; the handler may keep it (moved). */
  virtual void OnMessage(Message &&message) = 0;
  /**
   * What the decoder calls for each message: by default the message is made and given to OnMessage. A
   * handler that only reads the message overrides this and saves the copies.
   */
  virtual void OnMessageView(const MessageView &view) { OnMessage(view.ToMessage()); }
  /** The stream is broken; called once. */
  virtual void OnDecodeError(DecodeError error) = 0;
};

class EventStreamDecoder {
 public:
  explicit EventStreamDecoder(EventStreamHandler *handler = nullptr) : handler_(handler) {}

  /** The handler is not owned; it must not pump this decoder from its callbacks. */
  void SetHandler(EventStreamHandler *handler) { handler_ = handler; }

  /** Feeds bytes; true while the stream is sound (messages may still be incomplete). */
  bool Pump(const uint8_t *data, size_t size);
  bool Pump(const std::vector<uint8_t> &data) { return Pump(data.data(), data.size()); }

  bool Failed() const { return error_ != DecodeError::None; }
  DecodeError Error() const { return error_; }
  /** Bytes held for a message not yet complete. */
  size_t Buffered() const { return buffer_.size(); }
  /** Memory held for that message: about what has arrived, never what its prelude only announces. */
  size_t BufferCapacity() const { return buffer_.capacity(); }
  /** Forgets buffered bytes and any error. */
  void Reset();

 private:
  bool Fail(DecodeError error);
  bool DrainBuffer();

  EventStreamHandler *handler_;
  std::vector<uint8_t> buffer_;
  std::vector<MessageView::Header> viewHeaders_;  // reused for every message
  DecodeError error_ = DecodeError::None;
};

}  // namespace OrvAws

#endif
