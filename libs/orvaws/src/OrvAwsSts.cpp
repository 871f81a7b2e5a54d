/*
 * Builds form-encoded AssumeRole and AssumeRoleWithWebIdentity requests, posts them to the STS
 * endpoint and turns the XML answer into temporary credentials. The constructor settles region and
 * URL once; both public calls then assemble a body and hand it to Call, which signs if needed,
 * sends, parses and retries on the caller's thread. Expat callbacks grow a small node tree that
 * ParseStsResponse reads and drops before returning. Failures come back as false with a code and
 * message in StsResult, and those same fields decide whether another attempt is made.
 */
#include "orvaws/OrvAwsSts.h"

#include <expat.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "orvaws/OrvAwsClockSkew.h"
#include "orvaws/OrvAwsEndpoint.h"
#include "orvaws/OrvAwsLog.h"
#include "orvaws/OrvAwsRedact.h"
#include "orvaws/OrvAwsRegion.h"

namespace OrvAws {

namespace {

const char *const kTag = "STSClient";

// Just enough of a DOM for STS answers: element local names, text and children.
struct XmlNode {
  std::string name;
  std::string text;
  std::vector<std::unique_ptr<XmlNode>> children;
  // Non-owning back pointer, used to climb when an element closes; null only on the builder's
  // root.
  XmlNode *parent = nullptr;

  // Looks at direct children only and returns the first match. The pointer belongs to the tree and
  // dies with it.
  const XmlNode *Child(const char *childName) const {
    for (const auto &c : children) {
      if (c->name == childName) return c.get();
    }
    return nullptr;
  }
  // A missing child and an empty one both give an empty string, so callers test the text rather
  // than presence.
  std::string ChildText(const char *childName) const {
    const XmlNode *c = Child(childName);
    return c ? c->text : std::string();
  }
};

// The root is an artificial node above the document element, which becomes its first child.
// Because current starts as a pointer to this object's own root, a copied builder would still
// point into the original.
struct XmlBuilder {
  XmlNode root;
  XmlNode *current = &root;
  size_t depth = 0;
  bool tooDeep = false;
};

void XMLCALL OnStart(void *user, const XML_Char *name, const XML_Char **) {
  auto *b = static_cast<XmlBuilder *>(user);
  // Depth is counted even for elements that are refused, so that the matching OnEnd calls bring it
  // back in step. The 32nd level is still stored, the 33rd is not.
  if (++b->depth > 32) {
    b->tooDeep = true;
    return;
  }
  auto node = std::make_unique<XmlNode>();
  std::string full(name);
  // The parser joins namespace and local name with this character, so "urn:x|Error" is stored as
  // "Error"; a name without a namespace is kept whole.
  size_t sep = full.rfind('|');  // namespace separator given to the parser
  node->name = sep == std::string::npos ? full : full.substr(sep + 1);
  node->parent = b->current;
  XmlNode *raw = node.get();
  b->current->children.push_back(std::move(node));
  b->current = raw;
}

void XMLCALL OnEnd(void *user, const XML_Char *) {
  auto *b = static_cast<XmlBuilder *>(user);
  // Compares the depth before the decrement. Closing level 33 returns early, because that element
  // never became current; closing level 32 moves up to its parent.
  if (b->depth-- > 32) return;
  if (b->current->parent) b->current = b->current->parent;
}

void XMLCALL OnText(void *user, const XML_Char *text, int len) {
  auto *b = static_cast<XmlBuilder *>(user);
  if (b->depth > 32) return;
  // Expat may deliver one run of text in several pieces, so it is appended, not assigned.
  b->current->text.append(text, static_cast<size_t>(len));
}

bool ParseXml(const std::string &text, XmlBuilder &builder) {
  XML_Parser parser = XML_ParserCreateNS(nullptr, '|');
  if (!parser) return false;
  XML_SetUserData(parser, &builder);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  // XML_TRUE marks this as the final piece, which makes a truncated document a parse error.
  bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok && !builder.tooDeep && !builder.root.children.empty();
}

std::string Trimmed(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string MakeSessionName() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Names have millisecond resolution, so two calls within the same millisecond get the same one.
  return "orvaws-" + std::to_string(ms);
}

// Writes the ampersand first, so the body must already hold its Action and Version.
void AddParam(std::string &body, const char *name, const std::string &value) {
  body += '&';
  body += name;
  body += '=';
  body += UriEncode(value, false);
}

// Status 0 can only mean a transport failure here, since Call returns directly for a bad endpoint
// or missing credentials. Other 4xx answers, such as a denied role, are final unless their code is
// listed.
bool Retryable(const StsResult &r) {
  if (r.httpStatus == 0) return true;  // no answer at all
  if (r.httpStatus >= 500) return true;
  return r.errorCode == "Throttling" || r.errorCode == "ThrottlingException" ||
         r.errorCode == "RequestLimitExceeded" || r.errorCode == "IDPCommunicationError" ||
         r.httpStatus == 429;
}

}  // namespace

std::string StsResult::ErrorText() const {
  if (ok) return std::string();
  return errorCode + (errorMessage.empty() ? std::string() : ": " + errorMessage);
}

// Returns true only with a full set of credentials. On failure it doesn't clear credentials or the
// role ARN left from earlier use, so pass a fresh result, as Call does.
bool ParseStsResponse(const std::string &xml, long httpStatus, StsResult &result) {
  result.ok = false;
  result.httpStatus = httpStatus;
  XmlBuilder builder;
  if (!ParseXml(xml, builder)) {
    result.errorCode = httpStatus >= 200 && httpStatus < 300 ? "MalformedResponse" : "HttpError";
    result.errorMessage = "HTTP status " + std::to_string(httpStatus) + ", answer is not XML";
    return false;
  }
  const XmlNode *top = builder.root.children.front().get();
  if (top->name == "ErrorResponse" || top->name == "Error") {
    // The error may be the document element itself or sit inside ErrorResponse. This is checked
    // before the status, so the service's own code wins over the generic HttpError.
    const XmlNode *error = top->name == "Error" ? top : top->Child("Error");
    result.errorCode = error ? Trimmed(error->ChildText("Code")) : std::string();
    result.errorMessage = error ? Trimmed(error->ChildText("Message")) : std::string();
    if (result.errorCode.empty()) result.errorCode = "HttpError";
    return false;
  }
  if (httpStatus < 200 || httpStatus >= 300) {
    result.errorCode = "HttpError";
    result.errorMessage = "HTTP status " + std::to_string(httpStatus);
    return false;
  }
  const XmlNode *inner = nullptr;
  for (const auto &c : top->children) {
    // Matches by ending, which serves both actions: "AssumeRoleResult" has 16 characters and is
    // compared from position 10. A bare "Result" doesn't qualify.
    if (c->name.size() > 6 && c->name.compare(c->name.size() - 6, 6, "Result") == 0) inner = c.get();
  }
  const XmlNode *creds = inner ? inner->Child("Credentials") : nullptr;
  int64_t expiration = 0;
  if (!creds || !ParseIso8601(Trimmed(creds->ChildText("Expiration")), expiration)) {
    result.errorCode = "MalformedResponse";
    result.errorMessage = "no credentials with an expiration in the answer";
    return false;
  }
  result.credentials =
      AWSCredentials(Trimmed(creds->ChildText("AccessKeyId")), Trimmed(creds->ChildText("SecretAccessKey")),
                     Trimmed(creds->ChildText("SessionToken")), expiration);
  if (result.credentials.IsEmpty() || result.credentials.sessionToken.empty()) {
    // Wipes the partly filled credentials so that a failed result doesn't carry half a set.
    result.credentials = AWSCredentials();
    result.errorCode = "MalformedResponse";
    result.errorMessage = "incomplete credentials in the answer";
    return false;
  }
  const XmlNode *user = inner->Child("AssumedRoleUser");
  result.assumedRoleArn = user ? Trimmed(user->ChildText("Arn")) : std::string();
  result.errorCode.clear();
  result.errorMessage.clear();
  result.ok = true;
  return true;
}

StsClient::StsClient(const ClientConfiguration &config, std::shared_ptr<AWSCredentialsProvider> credentials,
                     const EnvLookup &env)
    : config_(config), credentials_(std::move(credentials)) {
  config_.executor.reset();  // calls run on the caller's thread; pool tasks must never own their pool
  // An endpoint override names the endpoint of the client the configuration was made for (Lex).
  // AssumeRole is signed with long-term keys: it goes only where STS resolves to.
  config_.endpointOverride.clear();
  region_ = ResolveRegion(config.region, env);
  // The resolved region has to be in config_ before the URL is resolved from it. A failure is kept
  // in urlError_ and reported by each later Call, since the constructor returns nothing.
  config_.region = region_;
  if (!ResolveServiceUrl(config_, kStsEnvSuffix, env, url_, urlError_)) url_.clear();
  // The global endpoint signs for us-east-1 whatever the client's region.
  if (region_ == "aws-global") region_ = "us-east-1";
}

int64_t StsClient::RetryDelayMs(int retry) {
  // Doubles from 50 ms: retry 1 waits 50, retry 2 waits 100, retry 3 waits 200.
  return retry <= 0 ? 0 : 50LL << (retry - 1);
}

bool StsClient::AssumeRole(const AssumeRoleRequest &request, StsResult &result) const {
  std::string body = "Action=AssumeRole&Version=2011-06-15";
  AddParam(body, "RoleArn", request.roleArn);
  AddParam(body, "RoleSessionName",
           request.roleSessionName.empty() ? MakeSessionName() : request.roleSessionName);
  if (!request.externalId.empty()) AddParam(body, "ExternalId", request.externalId);
  if (request.durationSeconds > 0) AddParam(body, "DurationSeconds", std::to_string(request.durationSeconds));
  Log(LogLevel::Debug, kTag, "AssumeRole role [%s] at [%s]", request.roleArn.c_str(),
      MaskUriUserInfo(url_).c_str());
  return Call(body, true, result);
}

bool StsClient::AssumeRoleWithWebIdentity(const AssumeRoleWithWebIdentityRequest &request,
                                          StsResult &result) const {
  std::string body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15";
  AddParam(body, "RoleArn", request.roleArn);
  AddParam(body, "RoleSessionName",
           request.roleSessionName.empty() ? MakeSessionName() : request.roleSessionName);
  AddParam(body, "WebIdentityToken", request.webIdentityToken);
  if (request.durationSeconds > 0) AddParam(body, "DurationSeconds", std::to_string(request.durationSeconds));
  Log(LogLevel::Debug, kTag, "AssumeRoleWithWebIdentity role [%s] at [%s]", request.roleArn.c_str(),
      MaskUriUserInfo(url_).c_str());
  // Sent unsigned, since the token itself proves the identity. The token is also passed separately
  // so that Call can mask it in error messages.
  return Call(body, false, result, &request.webIdentityToken);
}

bool StsClient::Call(const std::string &body, bool sign, StsResult &result, const std::string *secret) const {
  result = StsResult();
  if (url_.empty()) {
    result.errorCode = "InvalidEndpoint";
    result.errorMessage = urlError_;
    return false;
  }
  // Set when the last failure led to a clock correction; the next attempt then starts without a
  // delay but still counts towards the limit.
  bool skewCorrected = false;
  for (int attempt = 1; attempt <= kStsMaxAttempts; ++attempt) {
    if (attempt > 1 && !skewCorrected) {
      std::this_thread::sleep_for(std::chrono::milliseconds(RetryDelayMs(attempt - 1)));
    }
    skewCorrected = false;
    // Starts each attempt clean, so a status or message from the previous one can't influence the
    // retry decision.
    result = StsResult();
    result.attempts = attempt;
    HttpRequest request;
    if (!request.SetUri(url_)) {
      result.errorCode = "InvalidEndpoint";
      result.errorMessage = "endpoint is not an http(s) URI";
      return false;
    }
    if (request.path.empty()) request.path = "/";
    request.method = "POST";
    request.body = body;
    request.SetHeader("Host", request.host);
    request.SetHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    if (sign) {
      // Signing follows the body and headers it covers, and is redone on each attempt so that a
      // corrected clock takes effect.
      Sigv4Signer signer(AsCredentialsSource(credentials_), region_, "sts", Sigv4Options(),
                         SkewCorrectedClockMs);
      if (!signer.SignRequest(request, PayloadMode::SignBody)) {
        result.errorCode = "MissingCredentials";
        result.errorMessage = "no credentials to sign the STS request";
        return false;
      }
    }
    HttpCall call = config_.MakeCall("POST", request.FullUri());
    // Copied after signing, so headers added by the signer are sent too.
    call.headers = request.headers;
    call.body = request.body;
    HttpResult http;
    if (!PerformHttp(call, http)) {
      result.errorCode = "Transport";
      result.errorMessage = http.error;
    } else if (ParseStsResponse(http.body, http.status, result)) {
      result.attempts = attempt;
      return true;
    } else if (sign && IsClockSkewError(result.errorCode)) {
      const std::string *date = http.Header("Date");
      // Without a Date header, or when the update reports false, the error goes through the
      // ordinary retry rules.
      skewCorrected = date && UpdateClockSkew(*date);
    }
    // Validation errors quote the offending value, which may be the secret parameter itself.
    for (size_t at;
         secret && !secret->empty() && (at = result.errorMessage.find(*secret)) != std::string::npos;) {
      result.errorMessage.replace(at, secret->size(), "***");
    }
    // Server text may echo the request (signature, a proxy's credentials): never logged as it came.
    result.errorCode = RedactForLog(result.errorCode, 64);
    result.errorMessage = RedactForLog(result.errorMessage);
    result.attempts = attempt;
    if (!skewCorrected && !Retryable(result)) break;
    Log(LogLevel::Debug, kTag, "STS attempt %d failed (%s), %s", attempt, result.ErrorText().c_str(),
        attempt < kStsMaxAttempts ? "retrying" : "giving up");
  }
  // The result still describes the last attempt, including how many were made.
  return false;
}

}  // namespace OrvAws
