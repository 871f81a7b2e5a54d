/*
 * Tests the MRCP text codec in both directions, for versions 1 and 2, on recognizer messages. Most
 * cases start from a readable text constant, which WireForm turns into wire form with its lengths
 * filled in; Parse then builds a message in the fixture's pool and Render writes it out again.
 * Rendering normalises spacing, so stability is judged by rendering, parsing and rendering once
 * more, not by comparison with the first input. The later tests feed the parser broken, cut and
 * randomly changed input, where it must fail with a status and a null message, and give the
 * renderer messages that it must refuse.
 */
#include "orvaneserver/mrcp_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostTestUtil.h"

using orv_test::AprPool;
using orv_test::Str;
using orv_test::WireForm;

namespace {

// The recognizer examples of RFC 6787 (section 9), as printed there (LF, "..." for lengths).
const char *const kRecognize =
    "MRCP/2.0 ... RECOGNIZE 543257\n"
    "Channel-Identifier:32AECB23433801@speechrecog\n"
    "Confidence-Threshold:0.9\n"
    "Content-Type:application/srgs+xml\n"
    "Content-ID:<request1@form-level.store>\n"
    "Content-Length:...\n"
    "\n"
    "<?xml version=\"1.0\"?>\n"
    "<!-- the default grammar language is US English -->\n"
    "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\"\n"
    "         xml:lang=\"en-US\" version=\"1.0\" root=\"request\">\n"
    "<!-- single language attachment to tokens -->\n"
    "    <rule id=\"yes\">\n"
    "        <one-of>\n"
    "            <item xml:lang=\"fr-CA\">oui</item>\n"
    "            <item xml:lang=\"en-US\">yes</item>\n"
    "        </one-of>\n"
    "    </rule>\n"
    "</grammar>\n";

// A response carries the request-id first, then a status code and the request state, and names no
// method. That order is what tells it from a request or an event.
const char *const kRecognizeInProgress =
    "MRCP/2.0 ... 543257 200 IN-PROGRESS\n"
    "Channel-Identifier:32AECB23433801@speechrecog\n"
    "\n";

// An event puts its name where a request has its method and adds a request state after the
// request-id, here still IN-PROGRESS because recognition goes on.
const char *const kStartOfInput =
    "MRCP/2.0 ... START-OF-INPUT 543257 IN-PROGRESS\n"
    "Channel-Identifier:32AECB23433801@speechrecog\n"
    "\n";

// The Waveform-URI value is folded over two lines, so this text also exercises the joining of
// continuation lines.
const char *const kRecognitionComplete =
    "MRCP/2.0 ... RECOGNITION-COMPLETE 543257 COMPLETE\n"
    "Channel-Identifier:32AECB23433801@speechrecog\n"
    "Completion-Cause:000 success\n"
    "Waveform-URI:<http://web.media.com/session123/audio.wav>;\n"
    "             size=424252;duration=2543\n"
    "Content-Type:application/nlsml+xml\n"
    "Content-Length:...\n"
    "\n"
    "<?xml version=\"1.0\"?>\n"
    "<result xmlns=\"urn:ietf:params:xml:ns:mrcpv2\"\n"
    "        grammar=\"session:request1@form-level.store\">\n"
    "    <interpretation>\n"
    "        <input>   may I speak to Andre Roy </input>\n"
    "    </interpretation>\n"
    "</result>\n";

// Status 200 here means that the request itself was processed; the failure of the grammar shows in
// Completion-Cause alone.
const char *const kDefineGrammarFailed =
    "MRCP/2.0 ... 543259 200 COMPLETE\n"
    "Channel-Identifier:32AECB23433801@speechrecog\n"
    "Completion-Cause:005 grammar-compilation-failure\n"
    "\n";

const char *const kStop =
    "MRCP/2.0 ... STOP 543258\n"
    "Channel-Identifier:32AECB23433801@speechrecog\n"
    "\n";

// The id in the list is that of the RECOGNIZE that was stopped, 543257, while the start line
// answers the STOP, 543258.
const char *const kStopResponse =
    "MRCP/2.0 ... 543258 200 COMPLETE\n"
    "Channel-Identifier:32AECB23433801@speechrecog\n"
    "Active-Request-Id-List:543257\n"
    "\n";

const char *const kStartInputTimers =
    "MRCP/2.0 ... START-INPUT-TIMERS 543260\n"
    "Channel-Identifier:32AECB23433801@speechrecog\n"
    "\n";

const char *const kGetResult =
    "MRCP/2.0 ... GET-RESULT 543257\n"
    "Channel-Identifier:32AECB23433801@speechrecog\n"
    "Confidence-Threshold:0.9\n"
    "\n";

const char *const kInterpret =
    "MRCP/2.0 ... INTERPRET 543266\n"
    "Channel-Identifier:32AECB23433801@speechrecog\n"
    "Interpret-Text:may I speak to Andre Roy\n"
    "Content-Type:application/srgs+xml\n"
    "Content-ID:<request1@form-level.store>\n"
    "Content-Length:...\n"
    "\n"
    "<?xml version=\"1.0\"?>\n"
    "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" root=\"request\"/>\n";

// The two fields are named without a value, which is how this method asks for them. They must
// survive parsing without being taken for an empty or zero setting.
const char *const kGetParams =
    "MRCP/2.0 ... GET-PARAMS 543256\n"
    "Channel-Identifier:32AECB23433801@speechrecog\n"
    "Recognition-Timeout:\n"
    "Sensitivity-Level:\n"
    "\n";

// Every recognizer field this host parses, in one request.
const char *const kAllFields =
    "MRCP/2.0 ... RECOGNIZE 7\n"
    "Channel-Identifier:abc@speechrecog\n"
    "Content-Type:text/uri-list\n"
    "Content-Id:g1\n"
    "Vendor-Specific-Parameters:bot-name=OrderBot;language=\"fr-FR\" ; flag\n"
    "Logging-Tag:call-42\n"
    "Input-Type:dtmf\n"
    "Speech-Language:en-US\n"
    "N-Best-List-Length:3\n"
    "Start-Input-Timers:false\n"
    "No-Input-Timeout:5000\n"
    "Recognition-Timeout:15000\n"
    "Speech-Complete-Timeout:800\n"
    "Speech-Incomplete-Timeout:1200\n"
    "DTMF-Interdigit-Timeout:3000\n"
    "DTMF-Term-Timeout:2000\n"
    "DTMF-Term-Char:#\n"
    "Sensitivity-Level:0.75\n"
    "Save-Waveform:true\n"
    "Confidence-Threshold:0.5\n"
    "Recognition-Mode:continuous\n"
    "Media-Type:audio/x-wav\n"
    "Content-Length:...\n"
    "\n"
    "builtin:speech/transcribe?bot-name=OrderBot;alias=live\n";

// Shared by the plain and the parameterised tests. Messages and rendered texts live in pool_, so
// they stay valid until the fixture of the running test is destroyed, and tests need not free
// them.
class CodecTest : public ::testing::Test {
 protected:
  // Returns null when parsing fails, so callers assert on the result before using it. Callers that
  // want the reason pass an error; otherwise a local one takes it and is dropped.
  mrcp_message_t *Parse(const std::string &wire, mrcp_codec_error_t *error = nullptr) {
    mrcp_codec_error_t local;
    mrcp_message_t *message = nullptr;
    apr_size_t consumed = 0;
    if (!mrcp_message_parse(wire.data(), wire.size(), pool_.get(), &message, &consumed,
                            error ? error : &local)) {
      return nullptr;
    }
    // The input has to be exactly one message. A test with more than one in its buffer must call
    // mrcp_message_parse itself, as the stream test does.
    EXPECT_EQ(consumed, wire.size());
    return message;
  }
  // Meant for messages that should render: a failure is recorded as a test failure. Tests that
  // expect a refusal call mrcp_message_render directly.
  std::string Render(mrcp_message_t *message) {
    apt_str_t text;
    mrcp_codec_error_t error;
    EXPECT_TRUE(mrcp_message_render(message, pool_.get(), &text, &error)) << error.text;
    return Str(text);
  }
  AprPool pool_;
};

TEST_F(CodecTest, RecognizeWithInlineGrammar) {
  std::string wire = WireForm(kRecognize, pool_.get());
  mrcp_message_t *m = Parse(wire);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->start_line.version, MRCP_VERSION_2);
  EXPECT_EQ(m->start_line.message_type, MRCP_MESSAGE_TYPE_REQUEST);
  EXPECT_EQ(m->start_line.method_id, (mrcp_method_id)RECOGNIZER_RECOGNIZE);
  EXPECT_EQ(m->start_line.request_id, 543257u);
  // The length on the start line covers the whole message, start line and body included, and not
  // just what follows it.
  EXPECT_EQ(m->start_line.length, wire.size());
  EXPECT_EQ(Str(m->channel_id.session_id), "32AECB23433801");
  EXPECT_EQ(Str(m->channel_id.resource_name), "speechrecog");
  ASSERT_TRUE(mrcp_resource_header_property_check(m, RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD));
  EXPECT_FLOAT_EQ(m->resource_header->confidence_threshold, 0.9f);
  ASSERT_TRUE(mrcp_generic_header_property_check(m, GENERIC_HEADER_CONTENT_TYPE));
  EXPECT_EQ(Str(m->generic_header->content_type), "application/srgs+xml");
  // "Content-ID" in the RFC; field names are case-insensitive.
  ASSERT_TRUE(mrcp_generic_header_property_check(m, GENERIC_HEADER_CONTENT_ID));
  EXPECT_EQ(Str(m->generic_header->content_id), "<request1@form-level.store>");
  // The body begins behind the empty line, 4 characters after the start of CR LF CR LF.
  size_t body_at = wire.find("\r\n\r\n") + 4;
  EXPECT_EQ(Str(m->body), wire.substr(body_at));
  EXPECT_EQ(m->generic_header->content_length, wire.size() - body_at);
  // Presence is tracked apart from the value, so a field that was not sent can be told from one
  // that was sent with the value 0.
  EXPECT_FALSE(mrcp_resource_header_property_check(m, RECOGNIZER_HEADER_NO_INPUT_TIMEOUT));
  // One terminator follows the body without being counted in its length, so the body can also be
  // read as a C string.
  EXPECT_EQ(m->body.buf[m->body.length], '\0');
}

// The line break and the 13 spaces that start the continuation line become a single space in the
// value, between "wav>;" and "size=".
TEST_F(CodecTest, RecognitionCompleteJoinsTheFoldedWaveformUri) {
  mrcp_message_t *m = Parse(WireForm(kRecognitionComplete, pool_.get()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->start_line.message_type, MRCP_MESSAGE_TYPE_EVENT);
  EXPECT_EQ(m->start_line.method_id, (mrcp_method_id)RECOGNIZER_RECOGNITION_COMPLETE);
  EXPECT_EQ(m->start_line.request_state, MRCP_REQUEST_STATE_COMPLETE);
  ASSERT_TRUE(mrcp_resource_header_property_check(m, RECOGNIZER_HEADER_COMPLETION_CAUSE));
  EXPECT_EQ(m->resource_header->completion_cause, RECOGNIZER_COMPLETION_CAUSE_SUCCESS);
  ASSERT_TRUE(mrcp_resource_header_property_check(m, RECOGNIZER_HEADER_WAVEFORM_URI));
  EXPECT_EQ(Str(m->resource_header->waveform_uri),
            "<http://web.media.com/session123/audio.wav>; size=424252;duration=2543");
  EXPECT_EQ(Str(m->generic_header->content_type), "application/nlsml+xml");
  EXPECT_NE(Str(m->body).find("may I speak to Andre Roy"), std::string::npos);
}

// One start line and what it should parse to. Not each field applies to each type: a response has
// no method, a request has no state, and a status belongs to responses. The rows still fill those
// places, but the test skips them.
struct StartLineCase {
  const char *name;
  const char *text;
  mrcp_message_type_e type;
  mrcp_method_id method;
  mrcp_request_id request_id;
  mrcp_request_state_e state;
  apr_size_t status;
};

// GoogleTest finds this overload through the argument's type and prints the short name for a
// failing row in place of the raw bytes of the struct.
void PrintTo(const StartLineCase &c, std::ostream *os) {
  *os << c.name;
}

// Deriving from both gives the parameterised tests Parse, Render and the pool along with GetParam.
class CodecStartLineTest : public CodecTest, public ::testing::WithParamInterface<StartLineCase> {};

TEST_P(CodecStartLineTest, ParsesTheRfcExample) {
  const StartLineCase &c = GetParam();
  mrcp_codec_error_t error;
  mrcp_message_t *m = Parse(WireForm(c.text, pool_.get()), &error);
  ASSERT_NE(m, nullptr) << error.text;
  EXPECT_EQ(m->start_line.message_type, c.type);
  EXPECT_EQ(m->start_line.request_id, c.request_id);
  // Responses have 0 as a filler in this column, so comparing it would check nothing about the
  // message.
  if (c.type != MRCP_MESSAGE_TYPE_RESPONSE) {
    EXPECT_EQ(m->start_line.method_id, c.method);
  }
  // The COMPLETE in the request rows is a filler too, since a request line ends after its
  // request-id.
  if (c.type != MRCP_MESSAGE_TYPE_REQUEST) {
    EXPECT_EQ(m->start_line.request_state, c.state);
  }
  if (c.type == MRCP_MESSAGE_TYPE_RESPONSE) {
    EXPECT_EQ(m->start_line.status_code, c.status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rfc6787Recognizer, CodecStartLineTest,
    ::testing::Values(StartLineCase{"RecognizeInProgress", kRecognizeInProgress, MRCP_MESSAGE_TYPE_RESPONSE,
                                    0, 543257, MRCP_REQUEST_STATE_INPROGRESS, 200},
                      StartLineCase{"StartOfInput", kStartOfInput, MRCP_MESSAGE_TYPE_EVENT,
                                    RECOGNIZER_START_OF_INPUT, 543257, MRCP_REQUEST_STATE_INPROGRESS, 0},
                      StartLineCase{"DefineGrammarFailed", kDefineGrammarFailed, MRCP_MESSAGE_TYPE_RESPONSE,
                                    0, 543259, MRCP_REQUEST_STATE_COMPLETE, 200},
                      StartLineCase{"Stop", kStop, MRCP_MESSAGE_TYPE_REQUEST, RECOGNIZER_STOP, 543258,
                                    MRCP_REQUEST_STATE_COMPLETE, 0},
                      StartLineCase{"StopResponse", kStopResponse, MRCP_MESSAGE_TYPE_RESPONSE, 0, 543258,
                                    MRCP_REQUEST_STATE_COMPLETE, 200},
                      StartLineCase{"StartInputTimers", kStartInputTimers, MRCP_MESSAGE_TYPE_REQUEST,
                                    RECOGNIZER_START_INPUT_TIMERS, 543260, MRCP_REQUEST_STATE_COMPLETE, 0},
                      StartLineCase{"GetResult", kGetResult, MRCP_MESSAGE_TYPE_REQUEST, RECOGNIZER_GET_RESULT,
                                    543257, MRCP_REQUEST_STATE_COMPLETE, 0},
                      StartLineCase{"Interpret", kInterpret, MRCP_MESSAGE_TYPE_REQUEST, RECOGNIZER_INTERPRET,
                                    543266, MRCP_REQUEST_STATE_COMPLETE, 0},
                      StartLineCase{"GetParams", kGetParams, MRCP_MESSAGE_TYPE_REQUEST, RECOGNIZER_GET_PARAMS,
                                    543256, MRCP_REQUEST_STATE_COMPLETE, 0}),
    [](const ::testing::TestParamInfo<StartLineCase> &param_info) {
      // The name becomes part of the test's name, so it has to be unique within the table and made
      // of letters, digits or underscores.
      return std::string(param_info.param.name);
    });

TEST_F(CodecTest, EveryParsedFieldCarriesItsValue) {
  mrcp_codec_error_t error;
  mrcp_message_t *m = Parse(WireForm(kAllFields, pool_.get()), &error);
  ASSERT_NE(m, nullptr) << error.text;
  const mrcp_recog_header_t *h = m->resource_header;
  const mrcp_generic_header_t *g = m->generic_header;
  // Walks the ids up to the count, so a recognizer field added to the enumeration fails here until
  // kAllFields carries it. The two exceptions do not occur in that request: the waveform's address
  // and the completion cause are results of a recognition.
  for (apr_size_t id = 0; id < RECOGNIZER_HEADER_COUNT; id++) {
    if (id == RECOGNIZER_HEADER_WAVEFORM_URI || id == RECOGNIZER_HEADER_COMPLETION_CAUSE) {
      EXPECT_FALSE(mrcp_resource_header_property_check(m, id)) << id;
    } else {
      EXPECT_TRUE(mrcp_resource_header_property_check(m, id)) << id;
    }
  }
  EXPECT_EQ(Str(g->content_type), "text/uri-list");
  EXPECT_EQ(Str(g->content_id), "g1");
  EXPECT_EQ(Str(g->logging_tag), "call-42");
  ASSERT_NE(g->vendor_specific_params, nullptr);
  // The input has a blank on both sides of the second ';'. It must end up neither in the language
  // value nor in the name "flag", or the lookups below would miss.
  ASSERT_EQ(g->vendor_specific_params->nelts, 3);
  const apt_str_t *language = apt_pair_array_value_get(g->vendor_specific_params, "language");
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(Str(*language), "\"fr-FR\"");  // quotes are the channel's to strip
  const apt_str_t *flag = apt_pair_array_value_get(g->vendor_specific_params, "flag");
  ASSERT_NE(flag, nullptr);
  // A name without '=' is still found, with a value of length 0.
  EXPECT_EQ(flag->length, 0u);
  EXPECT_EQ(Str(h->input_type), "dtmf");
  EXPECT_EQ(Str(h->speech_language), "en-US");
  EXPECT_EQ(h->n_best_list_length, 3u);
  EXPECT_FALSE(h->start_input_timers);
  EXPECT_EQ(h->no_input_timeout, 5000u);
  EXPECT_EQ(h->recognition_timeout, 15000u);
  EXPECT_EQ(h->speech_complete_timeout, 800u);
  EXPECT_EQ(h->speech_incomplete_timeout, 1200u);
  EXPECT_EQ(h->dtmf_interdigit_timeout, 3000u);
  EXPECT_EQ(h->dtmf_term_timeout, 2000u);
  EXPECT_EQ(h->dtmf_term_char, '#');
  EXPECT_FLOAT_EQ(h->sensitivity_level, 0.75f);
  EXPECT_TRUE(h->save_waveform);
  EXPECT_FLOAT_EQ(h->confidence_threshold, 0.5f);
  EXPECT_EQ(Str(h->recognition_mode), "continuous");
  EXPECT_EQ(Str(h->media_type), "audio/x-wav");
}

TEST_F(CodecTest, FieldsWithoutValueAreKeptAsText) {
  // GET-PARAMS names the fields it asks for without values: they are not "present".
  mrcp_message_t *m = Parse(WireForm(kGetParams, pool_.get()));
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(mrcp_resource_header_property_check(m, RECOGNIZER_HEADER_RECOGNITION_TIMEOUT));
  // The field is kept among the other headers instead, under a name that is looked up without
  // regard to case.
  ASSERT_NE(mrcp_message_other_header_get(m, "sensitivity-level"), nullptr);
  // Both fields come out again in their old order, with the name, a colon and a blank but no
  // value, so the question can be passed on unchanged in meaning.
  EXPECT_NE(Render(m).find("Recognition-Timeout: \r\nSensitivity-Level: \r\n"), std::string::npos);
}

// GET-PARAMS may ask for vendor parameters by name alone; an answer sets them, possibly to "".
TEST_F(CodecTest, VendorParameterWithoutValueIsNotAnEmptyValue) {
  // The three parameters differ in kind. param1 is a bare name and gets a null buffer, param2 has
  // '=' with nothing behind it and gets a buffer of length 0, and param3 has a pair of quotes,
  // which are kept as two characters of text.
  mrcp_message_t *m =
      Parse(WireForm("MRCP/2.0 ... GET-PARAMS 8\n"
                     "Vendor-Specific-Parameters:com.example.param1;\n"
                     "  com.example.param2= ; com.example.param3=\"\"\n"
                     "\n",
                     pool_.get()));
  ASSERT_NE(m, nullptr);
  const apr_array_header_t *params = m->generic_header->vendor_specific_params;
  ASSERT_EQ(params->nelts, 3);
  const apt_str_t *asked = apt_pair_array_value_get(params, "com.example.param1");
  const apt_str_t *empty = apt_pair_array_value_get(params, "com.example.param2");
  ASSERT_NE(asked, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(asked->buf, nullptr);
  ASSERT_NE(empty->buf, nullptr);
  EXPECT_EQ(empty->length, 0u);
  std::string rendered = Render(m);
  // The fold and the loose blanks are gone, but the '=' of param2 remains. Without it a value set
  // to empty would read as a question when the text is parsed again.
  EXPECT_NE(rendered.find("Vendor-Specific-Parameters: com.example.param1;com.example.param2=;"
                          "com.example.param3=\"\"\r\n"),
            std::string::npos)
      << rendered;
  // A copy keeps the difference.
  const apr_array_header_t *copy = apt_pair_array_copy(params, pool_.get());
  EXPECT_EQ(apt_pair_array_value_get(copy, "com.example.param1")->buf, nullptr);
  EXPECT_NE(apt_pair_array_value_get(copy, "com.example.param2")->buf, nullptr);
}

TEST_F(CodecTest, ContentIdIsSpelledAsEachVersionSpellsIt) {
  for (mrcp_version_e version : {MRCP_VERSION_2, MRCP_VERSION_1}) {
    mrcp_message_t *m = mrcp_request_create(version, RECOGNIZER_DEFINE_GRAMMAR, 3, pool_.get());
    // The header is prepared and filled first and then marked as present; storing the text and
    // setting its presence are separate steps.
    apt_string_assign(&mrcp_generic_header_prepare(m)->content_id, "<g1@form-level.store>", pool_.get());
    mrcp_generic_header_property_add(m, GENERIC_HEADER_CONTENT_ID);
    std::string rendered = Render(m);
    // The line breaks around the expected text make it match one complete header line. The
    // comparison respects case, and the last letter is the difference: "ID" in version 2, "Id" in
    // version 1.
    const char *expected = version == MRCP_VERSION_2 ? "\r\nContent-ID: <g1@form-level.store>\r\n"
                                                     : "\r\nContent-Id: <g1@form-level.store>\r\n";
    EXPECT_NE(rendered.find(expected), std::string::npos) << rendered;
  }
}

// Rendering a parsed message and parsing it again gives the same text: nothing is lost or moved.
TEST_F(CodecTest, RoundTripsAreStable) {
  // The loop covers requests, responses and events, with and without a body, and includes folded
  // fields and fields without a value.
  for (const char *text :
       {kRecognize, kRecognizeInProgress, kStartOfInput, kRecognitionComplete, kDefineGrammarFailed, kStop,
        kStopResponse, kStartInputTimers, kGetResult, kInterpret, kGetParams, kAllFields}) {
    SCOPED_TRACE(text);
    mrcp_message_t *first = Parse(WireForm(text, pool_.get()));
    ASSERT_NE(first, nullptr);
    std::string rendered = Render(first);
    // Rendering updates the length in the message. The wire text has no blank after its colons
    // while the rendering adds one, so the length that was parsed no longer fits.
    EXPECT_EQ(first->start_line.length, rendered.size());
    mrcp_message_t *second = Parse(rendered);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Render(second), rendered);
    EXPECT_EQ(Str(second->body), Str(first->body));
    // The presence masks and the number of other headers must agree as well. A field that moved
    // from the parsed fields to the other headers could leave the text the same and would show
    // only here.
    EXPECT_EQ(second->resource_present, first->resource_present);
    EXPECT_EQ(second->generic_present, first->generic_present);
    EXPECT_EQ(second->other_headers->nelts, first->other_headers->nelts);
  }
}

TEST_F(CodecTest, RendersAResponseTheWayThePluginBuildsIt) {
  mrcp_message_t *request = Parse(WireForm(kRecognize, pool_.get()));
  ASSERT_NE(request, nullptr);
  // The event is derived from the request, which is where the request-id 543257, the version and
  // the channel identifier in the expected text come from; the test sets none of them.
  mrcp_message_t *event = mrcp_event_create(request, RECOGNIZER_RECOGNITION_COMPLETE, pool_.get());
  ASSERT_NE(event, nullptr);
  mrcp_recog_header_t *h = mrcp_resource_header_prepare(event);
  h->completion_cause = RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT;
  mrcp_resource_header_property_add(event, RECOGNIZER_HEADER_COMPLETION_CAUSE);
  apt_string_assign(&h->waveform_uri, "<file:///var/u1.wav>;size=32000;duration=1000", pool_.get());
  mrcp_resource_header_property_add(event, RECOGNIZER_HEADER_WAVEFORM_URI);
  mrcp_generic_header_t *g = mrcp_generic_header_prepare(event);
  apt_string_assign(&g->content_type, "application/x-nlsml", pool_.get());
  mrcp_generic_header_property_add(event, GENERIC_HEADER_CONTENT_TYPE);
  // The body is passed with its length, 9, and the Content-Length line below appears although the
  // test does not set that field.
  mrcp_message_body_set(event, "<result/>", 9);
  event->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
  std::string body =
      "RECOGNITION-COMPLETE 543257 COMPLETE\r\n"
      "Channel-Identifier: 32AECB23433801@speechrecog\r\n"
      "Completion-Cause: 002 no-input-timeout\r\n"
      "Waveform-URI: <file:///var/u1.wav>;size=32000;duration=1000\r\n"
      "Content-Type: application/x-nlsml\r\n"
      "Content-Length: 9\r\n"
      "\r\n"
      "<result/>";
  // "MRCP/2.0 " + length + " " + the rest; the length counts itself.
  std::string expected = "MRCP/2.0 " + std::to_string(9 + 4 + body.size()) + " " + body;
  EXPECT_EQ(Render(event), expected);
}

TEST_F(CodecTest, MessageLengthCountsItsOwnDigits) {
  // Bodies chosen so that the total crosses from 2 to 3 and from 3 to 4 digits.
  for (size_t body_size = 0; body_size < 1200; body_size += 1) {
    mrcp_message_t *m = mrcp_request_create(MRCP_VERSION_2, RECOGNIZER_STOP, 1, pool_.get());
    std::string body(body_size, 'x');
    mrcp_message_body_set(m, body.data(), body.size());
    std::string text = Render(m);
    // Asserts stop at the first size that fails, which is the one of interest, and do not repeat
    // the failure for the sizes above it. Parsing the text then checks the length a second time,
    // from the reader's side.
    ASSERT_EQ(m->start_line.length, text.size());
    ASSERT_NE(Parse(text), nullptr) << body_size;
  }
}

// A row for version 1 names just the type and the method, since the ids, states and status codes
// are already covered by the version 2 table.
struct MrcpV1Case {
  const char *name;
  const char *text;
  mrcp_message_type_e type;
  mrcp_method_id method;
};

void PrintTo(const MrcpV1Case &c, std::ostream *os) {
  *os << c.name;
}

// A separate class, because a parameterised test is tied to one parameter type and these rows have
// their own.
class CodecV1Test : public CodecTest, public ::testing::WithParamInterface<MrcpV1Case> {};

// The headers may change their spacing between wire and rendering, but the start line can be
// compared directly: in version 1 it holds no message length that would change with them.
TEST_P(CodecV1Test, ParsesAndRendersTheV1Form) {
  const MrcpV1Case &c = GetParam();
  std::string wire = WireForm(c.text, pool_.get());
  mrcp_codec_error_t error;
  mrcp_message_t *m = Parse(wire, &error);
  ASSERT_NE(m, nullptr) << error.text;
  EXPECT_EQ(m->start_line.version, MRCP_VERSION_1);
  EXPECT_EQ(m->start_line.message_type, c.type);
  if (c.type != MRCP_MESSAGE_TYPE_RESPONSE) {
    EXPECT_EQ(m->start_line.method_id, c.method);
  }
  std::string rendered = Render(m);
  mrcp_message_t *again = Parse(rendered);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Render(again), rendered);
  // The start line keeps its v1 layout.
  EXPECT_EQ(rendered.substr(0, rendered.find("\r\n")), wire.substr(0, wire.find("\r\n")));
}

// Several rows use names that differ from version 2 but lead to the same ids:
// RECOGNITION-START-TIMERS is RECOGNIZER_START_INPUT_TIMERS and START-OF-SPEECH is
// RECOGNIZER_START_OF_INPUT. Code behind the codec can therefore handle both versions by id.
INSTANTIATE_TEST_SUITE_P(
    Rfc4463, CodecV1Test,
    ::testing::Values(MrcpV1Case{"Recognize",
                                 "RECOGNIZE 543257 MRCP/1.0\n"
                                 "Confidence-Threshold:90\n"
                                 "Recognizer-Start-Timers:false\n"
                                 "Content-Type:text/uri-list\n"
                                 "Content-Length:...\n"
                                 "\n"
                                 "session:g1\n",
                                 MRCP_MESSAGE_TYPE_REQUEST, RECOGNIZER_RECOGNIZE},
                      MrcpV1Case{"StartTimers", "RECOGNITION-START-TIMERS 543257 MRCP/1.0\n\n",
                                 MRCP_MESSAGE_TYPE_REQUEST, RECOGNIZER_START_INPUT_TIMERS},
                      MrcpV1Case{"Response", "MRCP/1.0 543257 200 COMPLETE\n\n", MRCP_MESSAGE_TYPE_RESPONSE,
                                 0},
                      MrcpV1Case{"StartOfSpeech", "START-OF-SPEECH 543257 IN-PROGRESS MRCP/1.0\n\n",
                                 MRCP_MESSAGE_TYPE_EVENT, RECOGNIZER_START_OF_INPUT},
                      MrcpV1Case{"RecognitionComplete",
                                 "RECOGNITION-COMPLETE 543257 COMPLETE MRCP/1.0\n"
                                 "Completion-Cause:004 gram-load-failure\n"
                                 "Waveform-URL:http://x/u.wav\n"
                                 "\n",
                                 MRCP_MESSAGE_TYPE_EVENT, RECOGNIZER_RECOGNITION_COMPLETE}),
    [](const ::testing::TestParamInfo<MrcpV1Case> &param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(CodecTest, V1ScalesAndNamesDiffer) {
  mrcp_message_t *m =
      Parse(WireForm("RECOGNIZE 1 MRCP/1.0\nConfidence-Threshold:90\nSensitivity-Level:25\n"
                     "Recognizer-Start-Timers:false\n\n",
                     pool_.get()));
  ASSERT_NE(m, nullptr);
  // Version 1 writes these levels as 0 to 100, and the parser brings them to the 0 to 1 scale of
  // version 2: 90 becomes 0.9 and 25 becomes 0.25. Readers of the header need not look at the
  // version.
  EXPECT_FLOAT_EQ(m->resource_header->confidence_threshold, 0.9f);
  EXPECT_FLOAT_EQ(m->resource_header->sensitivity_level, 0.25f);
  // The version 1 name Recognizer-Start-Timers fills the same field as Start-Input-Timers does in
  // version 2.
  ASSERT_TRUE(mrcp_resource_header_property_check(m, RECOGNIZER_HEADER_START_INPUT_TIMERS));
  EXPECT_FALSE(m->resource_header->start_input_timers);

  // An MRCPv1 event: no Input-Type (v1 has none), v1 cause names, Waveform-URL.
  mrcp_message_t *event = mrcp_event_create(m, RECOGNIZER_RECOGNITION_COMPLETE, pool_.get());
  mrcp_recog_header_t *h = mrcp_resource_header_prepare(event);
  apt_string_assign(&h->input_type, "speech", pool_.get());
  // The field is marked as present on purpose. Rendering must leave it out without failing, so
  // code that builds an event can set it for either version.
  mrcp_resource_header_property_add(event, RECOGNIZER_HEADER_INPUT_TYPE);
  h->completion_cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
  mrcp_resource_header_property_add(event, RECOGNIZER_HEADER_COMPLETION_CAUSE);
  apt_string_assign(&h->waveform_uri, "http://x/u.wav", pool_.get());
  mrcp_resource_header_property_add(event, RECOGNIZER_HEADER_WAVEFORM_URI);
  event->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
  // The whole text is compared, not a part of it, because the point is also what is absent: there
  // is no Input-Type line, no message length and no channel identifier.
  EXPECT_EQ(Render(event),
            "RECOGNITION-COMPLETE 1 COMPLETE MRCP/1.0\r\n"
            "Completion-Cause: 006 error\r\n"
            "Waveform-URL: http://x/u.wav\r\n"
            "\r\n");
  // A cause v1 lacks keeps its number and takes the v2 name.
  h->completion_cause = RECOGNIZER_COMPLETION_CAUSE_CANCELLED;
  // The same event is rendered again after a change of value. Its presence marks stay set, so no
  // second property_add is needed.
  EXPECT_NE(Render(event).find("Completion-Cause: 011 cancelled\r\n"), std::string::npos);
}

// The ends of each range are values like any other.
TEST_F(CodecTest, RangeEndsAreAccepted) {
  // The largest values are 100 in version 1 and 1.0 in version 2, and both are stored as 1.0. The
  // table of malformed messages holds the other side of the border, with 101 and 1.5 refused. The
  // rows also mix spellings such as "0", "0.0" and "1".
  struct Case {
    const char *text;
    float threshold;
    float sensitivity;
  } cases[] = {
      {"RECOGNIZE 1 MRCP/1.0\nConfidence-Threshold:100\nSensitivity-Level:0\n\n", 1.0f, 0.0f},
      {"MRCP/2.0 ... RECOGNIZE 1\nConfidence-Threshold:1.0\nSensitivity-Level:0.0\n\n", 1.0f, 0.0f},
      {"MRCP/2.0 ... RECOGNIZE 1\nConfidence-Threshold:0\nSensitivity-Level:1\n\n", 0.0f, 1.0f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    mrcp_message_t *m = Parse(WireForm(c.text, pool_.get()));
    ASSERT_NE(m, nullptr);
    EXPECT_FLOAT_EQ(m->resource_header->confidence_threshold, c.threshold);
    EXPECT_FLOAT_EQ(m->resource_header->sensitivity_level, c.sensitivity);
  }
}

// The text is a std::string because many rows build it with V2 at run time. The last member has a
// default, so rows that do not care about the wording can leave it out.
struct MalformedCase {
  const char *name;
  std::string text;  // wire form, used as is
  mrcp_codec_status_e status;
  const char *says = nullptr;  // part of the error text, when it matters
};

void PrintTo(const MalformedCase &c, std::ostream *os) {
  *os << c.name;
}

class CodecMalformedTest : public CodecTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(CodecMalformedTest, FailsNamingTheFault) {
  const MalformedCase &c = GetParam();
  mrcp_codec_error_t error;
  // Starts as a pointer that is not null and must not be followed, so that the null check below
  // proves that a failed parse clears the result and does not just leave it alone.
  mrcp_message_t *message = reinterpret_cast<mrcp_message_t *>(0x1);
  // The null in place of the consumed count shows that callers who do not need it may leave it
  // out.
  EXPECT_FALSE(mrcp_message_parse(c.text.data(), c.text.size(), pool_.get(), &message, nullptr, &error));
  EXPECT_EQ(message, nullptr);
  // The status is what tells the faults apart for a program. The text must at least not be empty,
  // and a row checks its wording only where it sets says.
  EXPECT_EQ(error.status, c.status) << mrcp_codec_status_name(error.status) << ": " << error.text;
  EXPECT_NE(error.text[0], '\0');
  if (c.says) {
    EXPECT_NE(std::string(error.text).find(c.says), std::string::npos) << error.text;
  }
}

std::string V2(const std::string &rest_after_length) {
  // Builds "MRCP/2.0 <len> <rest>" with a correct length, for cases that break something else.
  AprPool pool;
  // The dots are the placeholder that mrcp_message_length_fill replaces with the real length.
  std::string text = "MRCP/2.0 ... " + rest_after_length;
  apr_size_t size = 0;
  char *filled = mrcp_message_length_fill(text.data(), text.size(), pool.get(), &size);
  // The filled text is in the local pool, so it has to be copied into the returned string before
  // the pool is destroyed at the end of the function.
  return std::string(filled, size);
}

// Rows built with V2 have a correct length, so the parser gets past that check to the fault the
// row is about; rows on the length or the version write the line by hand. The numeric rows sit at
// a border: 12345678901 has eleven digits, while 4294967296 has ten but is one above the largest
// 32-bit value. Names of the wrong version are unknown, not tolerated, as with INTERPRET in
// version 1.
INSTANTIATE_TEST_SUITE_P(
    Table, CodecMalformedTest,
    ::testing::Values(
        MalformedCase{"Empty", "", MRCP_CODEC_ERROR_EMPTY},
        MalformedCase{"NoLineEnd", "MRCP/2.0 30 STOP 1", MRCP_CODEC_ERROR_INCOMPLETE},
        MalformedCase{"NoEmptyLine", V2("STOP 1\r\nChannel-Identifier: a@speechrecog\r\n"),
                      MRCP_CODEC_ERROR_INCOMPLETE},
        MalformedCase{"TwoTokens", "MRCP/2.0 20\r\n\r\n", MRCP_CODEC_ERROR_START_LINE},
        MalformedCase{"SixTokens", V2("STOP 1 COMPLETE extra\r\n\r\n"), MRCP_CODEC_ERROR_START_LINE},
        // As printed in RFC 6787 9.10 and 9.20: a status code where none belongs.
        MalformedCase{"RequestLineWithStatusCode", V2("STOP 543258 200\r\n\r\n"), MRCP_CODEC_ERROR_START_LINE,
                      "request line with [200] after the request-id"},
        MalformedCase{"EventLineWithStatusCode", V2("INTERPRETATION-COMPLETE 543266 200 COMPLETE\r\n\r\n"),
                      MRCP_CODEC_ERROR_START_LINE, "event line with a status code [200]"},
        MalformedCase{"ResponseMissingState", V2("1 200\r\n\r\n"), MRCP_CODEC_ERROR_START_LINE},
        MalformedCase{"UnknownVersion", "MRCP/3.0 20 STOP 1\r\n\r\n", MRCP_CODEC_ERROR_VERSION},
        MalformedCase{"V1LineWithV2Version", "STOP 1 MRCP/2.0\r\n\r\n", MRCP_CODEC_ERROR_START_LINE},
        MalformedCase{"LengthNotANumber", "MRCP/2.0 2x STOP 1\r\n\r\n", MRCP_CODEC_ERROR_MESSAGE_LENGTH},
        MalformedCase{"LengthTooLarge", "MRCP/2.0 999 STOP 1\r\n\r\n", MRCP_CODEC_ERROR_MESSAGE_LENGTH},
        MalformedCase{"LengthTooSmall", "MRCP/2.0 10 STOP 1\r\n\r\n", MRCP_CODEC_ERROR_MESSAGE_LENGTH},
        MalformedCase{"UnknownMethod", V2("SPEAK 1\r\n\r\n"), MRCP_CODEC_ERROR_UNKNOWN_METHOD},
        MalformedCase{"MethodNameIsCaseSensitive", V2("recognize 1\r\n\r\n"),
                      MRCP_CODEC_ERROR_UNKNOWN_METHOD},
        MalformedCase{"V1OnlyMethodInV2", V2("RECOGNITION-START-TIMERS 1\r\n\r\n"),
                      MRCP_CODEC_ERROR_UNKNOWN_METHOD},
        MalformedCase{"V2OnlyMethodInV1", "INTERPRET 1 MRCP/1.0\r\n\r\n", MRCP_CODEC_ERROR_UNKNOWN_METHOD},
        MalformedCase{"UnknownEvent", V2("SPEAK-COMPLETE 1 COMPLETE\r\n\r\n"),
                      MRCP_CODEC_ERROR_UNKNOWN_EVENT},
        MalformedCase{"BadState", V2("1 200 DONE\r\n\r\n"), MRCP_CODEC_ERROR_REQUEST_STATE},
        MalformedCase{"BadStatus", V2("1 20 COMPLETE\r\n\r\n"), MRCP_CODEC_ERROR_STATUS_CODE},
        MalformedCase{"RequestIdTooLong", V2("STOP 12345678901\r\n\r\n"), MRCP_CODEC_ERROR_REQUEST_ID},
        MalformedCase{"RequestIdOverflow", V2("STOP 4294967296\r\n\r\n"), MRCP_CODEC_ERROR_REQUEST_ID},
        MalformedCase{"HeaderWithoutColon", V2("STOP 1\r\nContent-Id 1\r\n\r\n"),
                      MRCP_CODEC_ERROR_HEADER_SYNTAX},
        MalformedCase{"HeaderWithoutName", V2("STOP 1\r\n: value\r\n\r\n"), MRCP_CODEC_ERROR_HEADER_SYNTAX},
        MalformedCase{"ContinuationFirst", V2("STOP 1\r\n  folded\r\n\r\n"), MRCP_CODEC_ERROR_HEADER_SYNTAX},
        MalformedCase{"BadTimeout", V2("RECOGNIZE 1\r\nNo-Input-Timeout: 5s\r\n\r\n"),
                      MRCP_CODEC_ERROR_HEADER_VALUE},
        MalformedCase{"NegativeTimeout", V2("RECOGNIZE 1\r\nRecognition-Timeout: -1\r\n\r\n"),
                      MRCP_CODEC_ERROR_HEADER_VALUE},
        MalformedCase{"ThresholdAboveOne", V2("RECOGNIZE 1\r\nConfidence-Threshold: 1.5\r\n\r\n"),
                      MRCP_CODEC_ERROR_HEADER_VALUE},
        MalformedCase{"BadBoolean", V2("RECOGNIZE 1\r\nSave-Waveform: yes\r\n\r\n"),
                      MRCP_CODEC_ERROR_HEADER_VALUE},
        MalformedCase{"TwoTermChars", V2("RECOGNIZE 1\r\nDTMF-Term-Char: ##\r\n\r\n"),
                      MRCP_CODEC_ERROR_HEADER_VALUE},
        // Read on, the open quote would take in "b=y"; rendered, the separators after it.
        MalformedCase{"UnterminatedQuoteInVendorParameters",
                      V2("RECOGNIZE 1\r\nVendor-Specific-Parameters: a=\"x;b=y\r\n\r\n"),
                      MRCP_CODEC_ERROR_HEADER_VALUE},
        MalformedCase{"UnknownCause", V2("1 200 COMPLETE\r\nCompletion-Cause: 017 x\r\n\r\n"),
                      MRCP_CODEC_ERROR_HEADER_VALUE},
        MalformedCase{"CauseNotANumber", V2("1 200 COMPLETE\r\nCompletion-Cause: success\r\n\r\n"),
                      MRCP_CODEC_ERROR_HEADER_VALUE},
        MalformedCase{"ChannelIdWithoutAt", V2("STOP 1\r\nChannel-Identifier: abc\r\n\r\n"),
                      MRCP_CODEC_ERROR_CHANNEL_ID},
        MalformedCase{"ChannelIdWithoutResource", V2("STOP 1\r\nChannel-Identifier: abc@\r\n\r\n"),
                      MRCP_CODEC_ERROR_CHANNEL_ID, "malformed Channel-Identifier"},
        MalformedCase{"BlankInFieldName", V2("STOP 1\r\nContent Id: 1\r\n\r\n"),
                      MRCP_CODEC_ERROR_HEADER_SYNTAX},
        MalformedCase{"V1ThresholdAboveHundred", "RECOGNIZE 1 MRCP/1.0\r\nConfidence-Threshold: 101\r\n\r\n",
                      MRCP_CODEC_ERROR_HEADER_VALUE},
        MalformedCase{"ChannelIdOfSynthesizer", V2("STOP 1\r\nChannel-Identifier: abc@speechsynth\r\n\r\n"),
                      MRCP_CODEC_ERROR_CHANNEL_ID},
        MalformedCase{"ContentLengthNotANumber", V2("RECOGNIZE 1\r\nContent-Length: ten\r\n\r\n0123456789"),
                      MRCP_CODEC_ERROR_CONTENT_LENGTH},
        MalformedCase{"ContentLengthNegative", V2("RECOGNIZE 1\r\nContent-Length: -4\r\n\r\nabcd"),
                      MRCP_CODEC_ERROR_CONTENT_LENGTH},
        MalformedCase{"ContentLengthMissing",
                      V2("RECOGNIZE 1\r\nContent-Type: text/uri-list\r\n\r\nsession:g1"),
                      MRCP_CODEC_ERROR_CONTENT_LENGTH_MISSING},
        MalformedCase{"BodyShorterThanAnnounced",
                      "RECOGNIZE 1 MRCP/1.0\r\nContent-Length: 20\r\n\r\nsession:g1",
                      MRCP_CODEC_ERROR_BODY_TRUNCATED},
        MalformedCase{"V2BodyShorterThanAnnounced",
                      std::string("MRCP/2.0 58 RECOGNIZE 1\r\nContent-Length: 20\r\n\r\nsession:g1"),
                      MRCP_CODEC_ERROR_BODY_TRUNCATED},
        MalformedCase{"BodyLongerThanMessageLength", V2("RECOGNIZE 1\r\nContent-Length: 4\r\n\r\nabcdefgh"),
                      MRCP_CODEC_ERROR_MESSAGE_LENGTH}),
    [](const ::testing::TestParamInfo<MalformedCase> &param_info) {
      return std::string(param_info.param.name);
    });

// Every prefix of a valid message is an incomplete message: it must fail cleanly, never crash or
// read past the end (the sanitizer builds check the latter).
TEST_F(CodecTest, EveryTruncationFailsCleanly) {
  for (const char *text : {kRecognize, kRecognitionComplete, kAllFields}) {
    std::string wire = WireForm(text, pool_.get());
    // Starts at 0, the empty input, and stops one short of the full size, since the complete
    // message would parse. A cut inside the body counts as incomplete as well.
    for (size_t n = 0; n < wire.size(); n++) {
      // Parsing a prefix inside wire would hide an overread, because the following bytes are
      // there. With a copy of its own the memory ends where the prefix does.
      std::vector<char> copy(wire.begin(), wire.begin() + static_cast<long>(n));  // exact-size buffer
      mrcp_message_t *m = nullptr;
      mrcp_codec_error_t error;
      ASSERT_FALSE(mrcp_message_parse(copy.data(), n, pool_.get(), &m, nullptr, &error)) << n;
      // A refusal must also set a status, or a caller who looks at the error would take the
      // failure for a success.
      ASSERT_NE(error.status, MRCP_CODEC_OK);
    }
  }
}

// Mutated messages (fixed seed, so a failure repeats): the parser never crashes or reads outside
// the input, and whatever it accepts renders and parses back to the same text.
TEST_F(CodecTest, MutatedInputNeverBreaksTheParser) {
  std::vector<std::string> seeds;
  for (const char *text : {kRecognize, kRecognitionComplete, kAllFields, kStopResponse}) {
    seeds.push_back(WireForm(text, pool_.get()));
  }
  // A version 1 message joins the seeds because its start line and its 0 to 100 scale take other
  // paths.
  seeds.push_back(
      WireForm("RECOGNIZE 1 MRCP/1.0\nConfidence-Threshold:90\nContent-Length:...\n\nab", pool_.get()));
  // Mostly characters that mean something to the grammar, such as separators, line ends, blanks,
  // quotes and digits, so that a small change is likely to touch the structure and not just some
  // text.
  const char alphabet[] = ":;=\r\n 0123456789@-\"<>MRCP/2.01ABCz";
  unsigned state = 12345;
  // A linear congruential generator in unsigned arithmetic, where overflow wraps by definition.
  // The low 8 bits are shifted out because they repeat after short periods. n must not be 0, since
  // it is used as a divisor.
  auto rnd = [&state](unsigned n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  int accepted = 0;
  for (int round = 0; round < 20000; round++) {
    std::string text = seeds[rnd(static_cast<unsigned>(seeds.size()))];
    // Makes 1 to 4 edits. The lengths are not corrected afterwards, so many of the results are
    // refused for their length, which is fine as long as enough others get through.
    for (unsigned k = 0, edits = 1 + rnd(4); k < edits; k++) {
      size_t at = rnd(static_cast<unsigned>(text.size()));
      switch (rnd(3)) {
        case 0:
          // The size is taken less 1 to leave out the terminator of the array.
          text[at] = alphabet[rnd(sizeof(alphabet) - 1)];
          break;
        case 1:
          // Removes 1 to 3 characters; near the end std::string cuts the count down to what is
          // left.
          text.erase(at, 1 + rnd(3));
          break;
        default:
          text.insert(at, 1, alphabet[rnd(sizeof(alphabet) - 1)]);
          break;
      }
      // The next edit draws a position below the text's size, which must therefore not be 0.
      if (text.empty()) text = "x";
    }
    // A vector of exactly the text's size, so that a sanitizer can notice a read past its end.
    std::vector<char> exact(text.begin(), text.end());
    apr_pool_t *round_pool = nullptr;
    apr_pool_create(&round_pool, pool_.get());
    // Each round gets a child pool, so memory does not pile up over 20000 rounds. The guard
    // destroys it on the ways out of the loop body that skip the end: the continue statements and
    // the return inside a failed ASSERT.
    struct PoolGuard {
      apr_pool_t *p;
      ~PoolGuard() { apr_pool_destroy(p); }
    } guard{round_pool};
    mrcp_message_t *m = nullptr;
    apr_size_t consumed = 0;
    mrcp_codec_error_t error;
    if (!mrcp_message_parse(exact.data(), exact.size(), round_pool, &m, &consumed, &error)) {
      ASSERT_NE(error.status, MRCP_CODEC_OK);
      ASSERT_EQ(m, nullptr);
      continue;
    }
    accepted++;
    // Less than the whole input may be consumed, since a change can leave bytes behind the
    // message, but it can never be more than there was.
    ASSERT_LE(consumed, exact.size());
    apt_str_t rendered;
    if (!mrcp_message_render(m, round_pool, &rendered, &error)) continue;  // e.g. a value now holding CR
    mrcp_message_t *again = nullptr;
    // From here on a failure is the codec's own: what the renderer wrote must be readable, and
    // rendering it again must change nothing. The mutated input itself is not compared, because
    // its spacing may differ.
    ASSERT_TRUE(mrcp_message_parse(rendered.buf, rendered.length, round_pool, &again, nullptr, &error))
        << error.text << "\n"
        << Str(rendered);
    apt_str_t twice;
    ASSERT_TRUE(mrcp_message_render(again, round_pool, &twice, &error));
    ASSERT_EQ(Str(twice), Str(rendered));
  }
  EXPECT_GT(accepted, 100);  // the mutations also exercise the accepting paths
}

TEST_F(CodecTest, ParsesOneMessageOfAStream) {
  std::string first = WireForm(kStop, pool_.get());
  std::string second = WireForm(kStartInputTimers, pool_.get());
  // Two messages stand back to back, as on a connection. The first must end at its own length and
  // not take the second for its body.
  std::string stream = first + second;
  mrcp_message_t *m = nullptr;
  apr_size_t consumed = 0;
  mrcp_codec_error_t error;
  ASSERT_TRUE(mrcp_message_parse(stream.data(), stream.size(), pool_.get(), &m, &consumed, &error))
      << error.text;
  EXPECT_EQ(consumed, first.size());
  EXPECT_EQ(m->start_line.method_id, (mrcp_method_id)RECOGNIZER_STOP);
  // The old value of consumed gives both the start and the remaining size here, before the call
  // overwrites it with the size of the second message.
  ASSERT_TRUE(mrcp_message_parse(stream.data() + consumed, stream.size() - consumed, pool_.get(), &m,
                                 &consumed, &error));
  EXPECT_EQ(m->start_line.method_id, (mrcp_method_id)RECOGNIZER_START_INPUT_TIMERS);
}

TEST_F(CodecTest, AcceptsBareLineFeedsAndSpacesAroundValues) {
  // Lengths are filled in without WireForm here, so the bare line feeds reach the parser as they
  // are. The field names are in the wrong case and the values have spaces or a tab around them,
  // which must not become part of the session id or the number.
  std::string text =
      "MRCP/2.0 ... RECOGNIZE 9\nchannel-identifier:   x1@speechrecog  \nNO-INPUT-TIMEOUT:\t700\n\n";
  apr_size_t size = 0;
  char *filled = mrcp_message_length_fill(text.data(), text.size(), pool_.get(), &size);
  mrcp_message_t *m = Parse(std::string(filled, size));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Str(m->channel_id.session_id), "x1");
  EXPECT_EQ(m->resource_header->no_input_timeout, 700u);
}

// A folded field whose value only starts on the continuation line reads as that value, as does the
// rendering of it read again.
TEST_F(CodecTest, ValueStartingOnAContinuationLineHasNoLeadingSpace) {
  // Both fields have nothing behind the colon on their own line. Joining with a space must not put
  // one in front of "x1" or "a", while the fold between "a" and "b" does leave one.
  std::string text =
      "MRCP/2.0 ... RECOGNIZE 9\r\nChannel-Identifier:\r\n\tx1@speechrecog\r\nLogging-Tag:\r\n  a\r\n "
      "b\r\n\r\n";
  apr_size_t size = 0;
  char *filled = mrcp_message_length_fill(text.data(), text.size(), pool_.get(), &size);
  mrcp_message_t *m = Parse(std::string(filled, size));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Str(m->channel_id.session_id), "x1");
  EXPECT_EQ(Str(m->generic_header->logging_tag), "a b");
  apt_str_t once;
  mrcp_codec_error_t error;
  ASSERT_TRUE(mrcp_message_render(m, pool_.get(), &once, &error)) << error.text;
  // The field comes out on a single line, so the fold is gone after the first reading.
  EXPECT_NE(std::string(once.buf, once.length).find("\r\nLogging-Tag: a b\r\n"), std::string::npos);
}

// A line folded with tabs, spaces or both joins its field with one space, whatever whitespace ends the
// line before it or starts the continuation.
TEST_F(CodecTest, TabFoldedLinesJoinWithOneSpace) {
  struct Case {
    const char *folded;
    const char *value;
  } cases[] = {
      {"Logging-Tag: a\r\n\tb", "a b"},
      {"Logging-Tag: a\t\r\n \t b \t", "a b"},
      {"Logging-Tag: a\r\n\t\tb\r\n\tc", "a b c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folded);
    // The timeout behind the folded field shows that joining stops at the right line: if the
    // parser went too far, it would be swallowed by the tag, and if it stopped too early, the rest
    // would be refused as a header.
    std::string text = std::string("MRCP/2.0 ... RECOGNIZE 9\r\nChannel-Identifier: x1@speechrecog\r\n") +
                       c.folded + "\r\nNo-Input-Timeout: 700\r\n\r\n";
    apr_size_t size = 0;
    char *filled = mrcp_message_length_fill(text.data(), text.size(), pool_.get(), &size);
    mrcp_message_t *m = Parse(std::string(filled, size));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Str(m->generic_header->logging_tag), c.value);
    EXPECT_EQ(m->resource_header->no_input_timeout, 700u);
  }
}

// A value with a line break would end its field early and smuggle in fields of its own.
TEST_F(CodecTest, RefusesToRenderLineBreaksInValues) {
  mrcp_message_t *request = mrcp_request_create(MRCP_VERSION_2, RECOGNIZER_RECOGNIZE, 5, pool_.get());
  mrcp_message_t *event = mrcp_event_create(request, RECOGNIZER_RECOGNITION_COMPLETE, pool_.get());
  mrcp_recog_header_t *h = mrcp_resource_header_prepare(event);
  // If this were written out as it is, a reader would see a Completion-Cause line with a success
  // that the event does not contain.
  apt_string_assign(&h->waveform_uri, "<a.wav>\r\nCompletion-Cause: 000 success", pool_.get());
  mrcp_resource_header_property_add(event, RECOGNIZER_HEADER_WAVEFORM_URI);
  apt_str_t text;
  mrcp_codec_error_t error;
  EXPECT_FALSE(mrcp_message_render(event, pool_.get(), &text, &error));
  EXPECT_EQ(error.status, MRCP_CODEC_ERROR_RENDER);
  // text was not initialised, so this shows that a refused rendering sets it to null. Callers get
  // no half-written message.
  EXPECT_EQ(text.buf, nullptr);
}

TEST_F(CodecTest, RefusesToRenderWhatHasNoWireForm) {
  struct Case {
    const char *name;
    // Each function damages a fresh STOP request that could otherwise be rendered, so the refusal
    // can have no other cause. The lambdas capture nothing, which is what lets them convert to a
    // plain function pointer.
    void (*spoil)(mrcp_message_t *);
  } cases[] = {
      {"version", [](mrcp_message_t *m) { m->start_line.version = MRCP_VERSION_UNKNOWN; }},
      {"method", [](mrcp_message_t *m) { m->start_line.method_id = RECOGNIZER_METHOD_COUNT; }},
      {"v1 method",
       [](mrcp_message_t *m) {
         // Both fields have to change for this row: INTERPRET has a name in version 2 but none in
         // version 1.
         m->start_line.version = MRCP_VERSION_1;
         m->start_line.method_id = RECOGNIZER_INTERPRET;
       }},
      {"type", [](mrcp_message_t *m) { m->start_line.message_type = MRCP_MESSAGE_TYPE_UNKNOWN; }},
  };
  for (const auto &c : cases) {
    mrcp_message_t *m = mrcp_request_create(MRCP_VERSION_2, RECOGNIZER_STOP, 5, pool_.get());
    c.spoil(m);
    apt_str_t text;
    mrcp_codec_error_t error;
    EXPECT_FALSE(mrcp_message_render(m, pool_.get(), &text, &error)) << c.name;
    EXPECT_EQ(error.status, MRCP_CODEC_ERROR_RENDER) << c.name;
  }
  mrcp_message_t *request = mrcp_request_create(MRCP_VERSION_2, RECOGNIZER_STOP, 5, pool_.get());
  mrcp_message_t *response = mrcp_response_create(request, pool_.get());
  // A status code has three digits on the wire. The parser's table refuses 20 in the same place,
  // so neither direction lets a shorter one through.
  response->start_line.status_code = 42;
  apt_str_t text;
  mrcp_codec_error_t error;
  EXPECT_FALSE(mrcp_message_render(response, pool_.get(), &text, &error));
}

}  // namespace
