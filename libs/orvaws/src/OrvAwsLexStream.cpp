#include "orvaws/OrvAwsLexStream.h"

#include "orvaws/OrvAwsLog.h"
#include "orvaws/OrvAwsRedact.h"

namespace OrvAws {
namespace Lex {

namespace {

const char *const kTag = "LexStream";

struct ExceptionInfo {
  const char *name;
  LexRuntimeV2Errors type;
  int status;
  bool retryable;
};

// Read in both directions: ErrorForException looks up by name and ErrorTypeName by type, so a new
// exception needs a row here as well as a case in that switch. Three rows are retryable: 429, 500
// and 502.
const ExceptionInfo kExceptions[] = {
    {"AccessDeniedException", LexRuntimeV2Errors::AccessDenied, 403, false},
    {"BadGatewayException", LexRuntimeV2Errors::BadGateway, 502, true},
    {"ConflictException", LexRuntimeV2Errors::Conflict, 409, false},
    {"DependencyFailedException", LexRuntimeV2Errors::DependencyFailed, 424, false},
    {"InternalServerException", LexRuntimeV2Errors::InternalServer, 500, true},
    {"ResourceNotFoundException", LexRuntimeV2Errors::ResourceNotFound, 404, false},
    {"ThrottlingException", LexRuntimeV2Errors::Throttling, 429, true},
    {"ValidationException", LexRuntimeV2Errors::Validation, 400, false},
};

}  // namespace

// The switch has no default, so a compiler with switch warnings on can point out an enumerator
// that has no case. The service's exceptions leave the switch and take their name from the table.
const char *ErrorTypeName(LexRuntimeV2Errors type) {
  switch (type) {
    case LexRuntimeV2Errors::Unknown:
      return "Unknown";
    case LexRuntimeV2Errors::StreamDecode:
      return "StreamDecode";
    case LexRuntimeV2Errors::MalformedEvent:
      return "MalformedEvent";
    case LexRuntimeV2Errors::AccessDenied:
    case LexRuntimeV2Errors::BadGateway:
    case LexRuntimeV2Errors::Conflict:
    case LexRuntimeV2Errors::DependencyFailed:
    case LexRuntimeV2Errors::InternalServer:
    case LexRuntimeV2Errors::ResourceNotFound:
    case LexRuntimeV2Errors::Throttling:
    case LexRuntimeV2Errors::Validation:
      break;  // the service's exceptions: named in the table
  }
  for (const auto &e : kExceptions) {
    if (e.type == type) return e.name;
  }
  return "Unknown";
}

// The name must match a row exactly, case included. "ThrottlingException" yields status 429 and
// retryable; an unlisted name keeps the defaults of Error for type, status and retry flag, but
// still carries its name and message.
Error ErrorForException(const std::string &exceptionName, const std::string &message) {
  Error error;
  error.exceptionName = exceptionName;
  error.message = message;
  for (const auto &e : kExceptions) {
    if (exceptionName == e.name) {
      error.errorType = e.type;
      error.responseCode = e.status;
      error.retryable = e.retryable;
      break;
    }
  }
  return error;
}

std::string StartConversationRequest::Path() const {
  // With keepSlash false, a slash inside an id becomes %2F and cannot add a path segment. An
  // absent id would give an empty segment, which is why BuildHttpRequest checks all four first.
  auto seg = [](const std::optional<std::string> &v) { return UriEncode(v.value_or(""), false); };
  return "/bots/" + seg(botId) + "/botAliases/" + seg(botAliasId) + "/botLocales/" + seg(localeId) +
         "/sessions/" + seg(sessionId) + "/conversation";
}

// Works on a local request and moves it into the result at the end, so a missing id or an unusable
// endpoint returns false with the caller's object untouched.
bool StartConversationRequest::BuildHttpRequest(const std::string &endpointUri, HttpRequest &out) const {
  if (!botId || !botAliasId || !localeId || !sessionId) return false;
  HttpRequest req;
  if (!req.SetUri(endpointUri)) return false;
  req.method = "POST";
  while (!req.path.empty() && req.path.back() == '/') req.path.pop_back();
  // The endpoint's trailing slashes are gone by now, so a base path of "/base/" gives
  // "/base/bots/..." and not "/base//bots/...".
  req.path += Path();
  req.SetHeader("host", req.host);
  req.SetHeader("content-type", "application/vnd.amazon.eventstream");
  if (conversationMode) req.SetHeader("x-amz-lex-conversation-mode", *conversationMode);
  out = std::move(req);
  return true;
}

void StartConversationHandler::ReportError(Error &&error) {
  // The service's own words, which may echo the request back.
  Log(LogLevel::Warn, kTag, "Stream error [%s] %s: %s", ErrorTypeName(error.errorType),
      RedactForLog(error.exceptionName, 128).c_str(), RedactForLog(error.message).c_str());
  if (error_) error_(std::move(error));
}

// Parses the payload into a fresh E and hands it over by move. Parsing happens even when no
// callback is set, so a malformed payload is reported either way.
template <class E>
void StartConversationHandler::Dispatch(std::string_view eventType, const MessageView &message,
                                        const Callback<E> &cb) {
  E event;
  bool ok;
  if (message.payloadSize == 0) {
    ok = true;  // an event without members may come with no payload at all
  } else {
    const char *text = reinterpret_cast<const char *>(message.payload);
    // The parser gets a begin and end pointer, as the payload is raw bytes with no terminating
    // null.
    ok = FromJsonText(text, text + message.payloadSize, event);
  }
  if (!ok) {
    Error error;
    error.errorType = LexRuntimeV2Errors::MalformedEvent;
    error.exceptionName = std::string(eventType);
    error.message = "Payload of " + error.exceptionName + " is not its JSON";
    ReportError(std::move(error));
    return;
  }
  if (cb) cb(std::move(event));
}

// Adapter for owned messages. The message and the header vector both outlive the call below, so
// the view made from them stays usable while the event is handled.
void StartConversationHandler::OnMessage(OrvAws::Message &&message) {
  std::vector<MessageView::Header> headers;
  OnMessageView(ViewOf(message, headers));
}

void StartConversationHandler::OnMessageView(const MessageView &message) {
  const std::string_view messageType = message.StringHeader(":message-type");
  if (messageType == "event") {
    const std::string_view eventType = message.StringHeader(":event-type");
    if (LogEnabled(LogLevel::Trace)) {
      // The precision argument bounds the print, since a string_view need not end in a null.
      Log(LogLevel::Trace, kTag, "Event [%.*s] %zu bytes", static_cast<int>(eventType.size()),
          eventType.data(), message.payloadSize);
    }
    if (eventType == PlaybackInterruptionEvent::kEventType) {
      Dispatch(eventType, message, playbackInterruption_);
    } else if (eventType == TranscriptEvent::kEventType) {
      Dispatch(eventType, message, transcript_);
    } else if (eventType == IntentResultEvent::kEventType) {
      Dispatch(eventType, message, intentResult_);
    } else if (eventType == TextResponseEvent::kEventType) {
      Dispatch(eventType, message, textResponse_);
    } else if (eventType == AudioResponseEvent::kEventType) {
      Dispatch(eventType, message, audioResponse_);
    } else if (eventType == HeartbeatEvent::kEventType) {
      Dispatch(eventType, message, heartbeat_);
    } else {
      const std::string name(eventType);
      Log(LogLevel::Debug, kTag, "Unhandled event type [%s]", name.c_str());
    }
    return;
  }
  if (messageType == "exception") {
    const std::string name(message.StringHeader(":exception-type"));
    const std::string text(reinterpret_cast<const char *>(message.payload), message.payloadSize);
    // The service writes "message"; some of its front ends write "Message".
    std::string detail = text;
    // Parsing with exceptions off gives a discarded value for bad JSON. That is not an object, so
    // the raw payload text stays as the detail.
    Json body = Json::parse(text, nullptr, false);
    if (body.is_object()) {
      for (const char *key : {"message", "Message"}) {
        auto it = body.find(key);
        // A member of another type is skipped, so a numeric "message" still lets "Message" be
        // tried.
        if (it != body.end() && it->is_string()) {
          detail = it->get<std::string>();
          break;
        }
      }
    }
    Error error = ErrorForException(name, detail);
    error.payloadType = Error::PayloadType::JsonText;
    error.jsonPayload = text;
    ReportError(std::move(error));
    return;
  }
  if (messageType == "error") {
    // These messages carry code and text in headers rather than in a payload, and they are not
    // looked up in the table, so errorType keeps its default.
    Error error;
    error.exceptionName = std::string(message.StringHeader(":error-code"));
    error.message = std::string(message.StringHeader(":error-message"));
    ReportError(std::move(error));
    return;
  }
  const std::string type(messageType);
  Log(LogLevel::Debug, kTag, "Unhandled message type [%s]", type.c_str());
}

// Gives decoder failures the same route to the caller as errors sent by the service.
void StartConversationHandler::OnDecodeError(DecodeError decodeError) {
  Error error;
  error.errorType = LexRuntimeV2Errors::StreamDecode;
  error.exceptionName = "EventStreamDecodeError";
  error.message = DecodeErrorName(decodeError);
  ReportError(std::move(error));
}

}  // namespace Lex
}  // namespace OrvAws
