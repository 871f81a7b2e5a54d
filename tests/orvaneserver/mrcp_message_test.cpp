/*
 * Builds requests, responses and events in memory and checks what the create calls fill in, what
 * they refuse and what the renderer then writes. A request comes first, and a response or event
 * takes its version, request-id and session from it. A header value is rendered once property_add
 * has marked it, so the tests set a value and mark it as two separate steps. The last two tests
 * compare the completion-cause, method and header names of both protocol versions with their ids.
 */
#include "orvaneserver/mrcp_message.h"

#include <gtest/gtest.h>

#include <string>

#include "HostTestUtil.h"
#include "orvaneserver/mrcp_codec.h"

using orv_test::AprPool;
using orv_test::Str;

namespace {

TEST(MrcpMessage, ResponseAndEventFollowTheRequest) {
  AprPool pool;
  for (mrcp_version_e version : {MRCP_VERSION_1, MRCP_VERSION_2}) {
    mrcp_message_t *request = mrcp_request_create(version, RECOGNIZER_RECOGNIZE, 77, pool.get());
    ASSERT_NE(request, nullptr);
    // The session id must carry over to the response, while the Content-Id set below must not.
    apt_string_assign(&request->channel_id.session_id, "s1", pool.get());
    mrcp_generic_header_t *g = mrcp_generic_header_prepare(request);
    apt_string_assign(&g->content_id, "g1", pool.get());
    // Without this mark the property check on the response would be false even if the request's
    // flags had been copied.
    mrcp_generic_header_property_add(request, GENERIC_HEADER_CONTENT_ID);

    mrcp_message_t *response = mrcp_response_create(request, pool.get());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->start_line.message_type, MRCP_MESSAGE_TYPE_RESPONSE);
    EXPECT_EQ(response->start_line.version, version);
    EXPECT_EQ(response->start_line.request_id, 77u);
    EXPECT_EQ(response->start_line.method_id, (mrcp_method_id)RECOGNIZER_RECOGNIZE);
    EXPECT_EQ(response->start_line.status_code, (apr_size_t)MRCP_STATUS_CODE_SUCCESS);
    EXPECT_EQ(response->start_line.request_state, MRCP_REQUEST_STATE_COMPLETE);
    EXPECT_EQ(Str(response->channel_id.session_id), "s1");
    // The request's fields are not the response's.
    EXPECT_EQ(mrcp_generic_header_get(response), nullptr);
    EXPECT_EQ(mrcp_resource_header_get(response), nullptr);
    // The check answers false even though the response has no generic header at all, so callers
    // need not fetch the header first.
    EXPECT_FALSE(mrcp_generic_header_property_check(response, GENERIC_HEADER_CONTENT_ID));

    mrcp_message_t *start = mrcp_event_create(request, RECOGNIZER_START_OF_INPUT, pool.get());
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->start_line.message_type, MRCP_MESSAGE_TYPE_EVENT);
    // A new event starts as IN-PROGRESS whichever event it is; the rendered RECOGNITION-COMPLETE
    // further down shows the same. A sender that ends the request has to set COMPLETE itself.
    EXPECT_EQ(start->start_line.request_state, MRCP_REQUEST_STATE_INPROGRESS);
    EXPECT_EQ(start->start_line.request_id, 77u);
    // One event id has two wire names, and the version taken from the request picks which.
    EXPECT_EQ(Str(start->start_line.method_name),
              version == MRCP_VERSION_2 ? "START-OF-INPUT" : "START-OF-SPEECH");
    // Making an event does not use up the request: a second one can be made from it.
    EXPECT_NE(mrcp_event_create(request, RECOGNIZER_RECOGNITION_COMPLETE, pool.get()), nullptr);
  }
}

TEST(MrcpMessage, EventCreateRefusesWhatCannotBe) {
  AprPool pool;
  mrcp_message_t *v2 = mrcp_request_create(MRCP_VERSION_2, RECOGNIZER_RECOGNIZE, 1, pool.get());
  mrcp_message_t *v1 = mrcp_request_create(MRCP_VERSION_1, RECOGNIZER_RECOGNIZE, 1, pool.get());
  // The count is one past the last event id, which makes it the smallest id out of range.
  EXPECT_EQ(mrcp_event_create(v2, RECOGNIZER_EVENT_COUNT, pool.get()), nullptr);
  EXPECT_EQ(mrcp_event_create(v1, RECOGNIZER_INTERPRETATION_COMPLETE, pool.get()), nullptr);  // v1 has none
  mrcp_message_t *response = mrcp_response_create(v2, pool.get());
  // Only a request can be the base of a response or an event, so both calls turn the response
  // down.
  EXPECT_EQ(mrcp_event_create(response, RECOGNIZER_START_OF_INPUT, pool.get()), nullptr);
  EXPECT_EQ(mrcp_response_create(response, pool.get()), nullptr);
  EXPECT_EQ(mrcp_event_create(nullptr, RECOGNIZER_START_OF_INPUT, pool.get()), nullptr);
  // An id inside the enum is still refused when the version has no such method, so the failure
  // shows at creation and not at rendering.
  EXPECT_EQ(mrcp_request_create(MRCP_VERSION_1, RECOGNIZER_INTERPRET, 1, pool.get()), nullptr);
}

TEST(MrcpMessage, PresentFlagsDecideWhatIsSentAndInWhichOrder) {
  AprPool pool;
  mrcp_message_t *request = mrcp_request_create(MRCP_VERSION_2, RECOGNIZER_RECOGNIZE, 3, pool.get());
  mrcp_message_t *event = mrcp_event_create(request, RECOGNIZER_RECOGNITION_COMPLETE, pool.get());
  mrcp_recog_header_t *h = mrcp_resource_header_prepare(event);
  // A prepared header starts at UNKNOWN because zero is a real cause, the one rendered as "000
  // success".
  EXPECT_EQ(h->completion_cause, RECOGNIZER_COMPLETION_CAUSE_UNKNOWN);
  h->completion_cause = RECOGNIZER_COMPLETION_CAUSE_NO_MATCH;
  apt_string_assign(&h->speech_language, "en-US", pool.get());  // set but never marked: not sent
  mrcp_resource_header_property_add(event, RECOGNIZER_HEADER_COMPLETION_CAUSE);
  mrcp_generic_header_t *g = mrcp_generic_header_prepare(event);
  apt_string_assign(&g->logging_tag, "t1", pool.get());
  mrcp_generic_header_property_add(event, GENERIC_HEADER_LOGGING_TAG);
  // The second mark also leaves the field in its first place, ahead of Logging-Tag, as the text
  // below shows.
  mrcp_resource_header_property_add(event, RECOGNIZER_HEADER_COMPLETION_CAUSE);  // again: no duplicate
  EXPECT_TRUE(mrcp_resource_header_property_check(event, RECOGNIZER_HEADER_COMPLETION_CAUSE));
  EXPECT_FALSE(mrcp_resource_header_property_check(event, RECOGNIZER_HEADER_SPEECH_LANGUAGE));
  EXPECT_FALSE(mrcp_resource_header_property_add(event, RECOGNIZER_HEADER_COUNT));
  EXPECT_FALSE(mrcp_generic_header_property_add(event, GENERIC_HEADER_COUNT));

  apt_str_t text;
  mrcp_codec_error_t error;
  ASSERT_TRUE(mrcp_message_render(event, pool.get(), &text, &error)) << error.text;
  std::string s = Str(text);
  // The start line is cut off, since it holds the computed message-length. Fields follow in the
  // order they were marked, and the cause is written as three digits and its name. The request was
  // given no session id, so no Channel-Identifier line is expected.
  EXPECT_EQ(s.substr(s.find("\r\n") + 2), "Completion-Cause: 001 no-match\r\nLogging-Tag: t1\r\n\r\n");

  // Removing one mark drops that field alone, and the same message can be rendered again after the
  // change.
  mrcp_resource_header_property_remove(event, RECOGNIZER_HEADER_COMPLETION_CAUSE);
  ASSERT_TRUE(mrcp_message_render(event, pool.get(), &text, &error));
  s = Str(text);
  EXPECT_EQ(s.substr(s.find("\r\n") + 2), "Logging-Tag: t1\r\n\r\n");
}

TEST(MrcpMessage, BodyWithoutContentLengthFieldGetsOne) {
  AprPool pool;
  mrcp_message_t *request = mrcp_request_create(MRCP_VERSION_1, RECOGNIZER_RECOGNIZE, 3, pool.get());
  mrcp_message_t *event = mrcp_event_create(request, RECOGNIZER_RECOGNITION_COMPLETE, pool.get());
  // The length is passed in bytes: {"a":1} has 7, and the rendered Content-Length must say the
  // same.
  mrcp_message_body_set(event, "{\"a\":1}", 7);
  apt_str_t text;
  mrcp_codec_error_t error;
  ASSERT_TRUE(mrcp_message_render(event, pool.get(), &text, &error));
  EXPECT_EQ(Str(text), "RECOGNITION-COMPLETE 3 IN-PROGRESS MRCP/1.0\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
}

TEST(MrcpRecog, CompletionCauseNames) {
  // A null name means that the version has no such cause. The same enum value serves both
  // versions, and only the text differs.
  struct Case {
    mrcp_recog_completion_cause_e cause;
    const char *v2;
    const char *v1;
  } cases[] = {
      {RECOGNIZER_COMPLETION_CAUSE_SUCCESS, "success", "success"},
      {RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, "no-match", "no-match"},
      {RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT, "no-input-timeout", "no-input-timeout"},
      {RECOGNIZER_COMPLETION_CAUSE_HOTWORD_MAXTIME, "hotword-maxtime", "recognition-timeout"},
      {RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE, "grammar-load-failure", "gram-load-failure"},
      {RECOGNIZER_COMPLETION_CAUSE_GRAM_COMP_FAILURE, "grammar-compilation-failure", "gram-comp-failure"},
      {RECOGNIZER_COMPLETION_CAUSE_ERROR, "recognizer-error", "error"},
      {RECOGNIZER_COMPLETION_CAUSE_SPEECH_TOO_EARLY, "speech-too-early", "speech-too-early"},
      {RECOGNIZER_COMPLETION_CAUSE_SUCCESS_MAXTIME, "success-maxtime", "too-much-speech-timeout"},
      {RECOGNIZER_COMPLETION_CAUSE_URI_FAILURE, "uri-failure", "uri-failure"},
      {RECOGNIZER_COMPLETION_CAUSE_LANGUAGE_UNSUPPORTED, "language-unsupported", "language-unsupported"},
      {RECOGNIZER_COMPLETION_CAUSE_CANCELLED, "cancelled", nullptr},
      {RECOGNIZER_COMPLETION_CAUSE_SEMANTICS_FAILURE, "semantics-failure", nullptr},
      {RECOGNIZER_COMPLETION_CAUSE_PARTIAL_MATCH, "partial-match", nullptr},
      {RECOGNIZER_COMPLETION_CAUSE_PARTIAL_MATCH_MAXTIME, "partial-match-maxtime", nullptr},
      {RECOGNIZER_COMPLETION_CAUSE_NO_MATCH_MAXTIME, "no-match-maxtime", nullptr},
      {RECOGNIZER_COMPLETION_CAUSE_GRAM_DEFINITION_FAILURE, "grammar-definition-failure", nullptr},
      {RECOGNIZER_COMPLETION_CAUSE_UNKNOWN, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    const char *v2 = mrcp_recog_completion_cause_get(c.cause, MRCP_VERSION_2);
    const char *v1 = mrcp_recog_completion_cause_get(c.cause, MRCP_VERSION_1);
    // EXPECT_STREQ takes two null pointers as equal, so the rows without a name need no branch of
    // their own.
    EXPECT_STREQ(v2, c.v2) << c.cause;
    EXPECT_STREQ(v1, c.v1) << c.cause;
    EXPECT_EQ(mrcp_recog_completion_cause_get(c.cause, MRCP_VERSION_UNKNOWN), nullptr);
  }
}

TEST(MrcpRecog, NamesAndIdsAgreeBothWays) {
  for (mrcp_version_e version : {MRCP_VERSION_1, MRCP_VERSION_2}) {
    for (apr_size_t id = 0; id < RECOGNIZER_METHOD_COUNT; id++) {
      const char *name = mrcp_recog_method_name_get(id, version);
      // Ids with no name in this version are skipped, such as RECOGNIZER_HEADER_INPUT_TYPE in
      // version 1.
      if (!name) continue;
      apt_str_t s;
      apt_string_set(&s, name);
      EXPECT_EQ(mrcp_recog_method_id_find(&s, version), id) << name;
    }
    for (apr_size_t id = 0; id < RECOGNIZER_HEADER_COUNT; id++) {
      const char *name = mrcp_recog_header_name_get(id, version);
      if (!name) continue;
      std::string lower(name);
      // Header names are looked up in lower case to show that the search ignores case; method
      // names above are tried only as spelled.
      for (char &c : lower) c = static_cast<char>(tolower(c));
      apt_str_t s;
      apt_string_set(&s, lower.c_str());
      EXPECT_EQ(mrcp_recog_header_id_find(&s, version), id) << name;
    }
  }
  // The methods the channel dispatches on have the ids it relies on.
  apt_str_t s;
  // The loops above would still pass if names and ids were renumbered together, so these ids are
  // pinned as plain numbers.
  apt_string_set(&s, "DEFINE-GRAMMAR");
  EXPECT_EQ(mrcp_recog_method_id_find(&s, MRCP_VERSION_2), 2u);
  apt_string_set(&s, "RECOGNIZE");
  EXPECT_EQ(mrcp_recog_method_id_find(&s, MRCP_VERSION_2), 3u);
  apt_string_set(&s, "START-INPUT-TIMERS");
  EXPECT_EQ(mrcp_recog_method_id_find(&s, MRCP_VERSION_2), 6u);
  apt_string_set(&s, "STOP");
  EXPECT_EQ(mrcp_recog_method_id_find(&s, MRCP_VERSION_1), 7u);
  EXPECT_STREQ(mrcp_recog_header_name_get(RECOGNIZER_HEADER_WAVEFORM_URI, MRCP_VERSION_1), "Waveform-URL");
  EXPECT_EQ(mrcp_recog_header_name_get(RECOGNIZER_HEADER_INPUT_TYPE, MRCP_VERSION_1), nullptr);
}

}  // namespace
