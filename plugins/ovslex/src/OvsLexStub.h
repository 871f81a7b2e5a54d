/*
 * The method framework between a recognizer channel and Lex.
 *
 * A channel holds one stub per Lex API version (made at open) and, for each RECOGNIZE, a method: one Lex
 * call in progress, bound to the channel. The channel feeds the method the caller's input (speech chunks,
 * DTMF, timer and stop notifications); the method answers through the channel's CompleteInput,
 * ProcessInterimResult, CompleteRecognition, ProcessError and ProcessPendingClose.
 *
 * Threads: stubs and methods are used only on the engine's worker. The one way in from another thread is
 * PostEvent, which hands an event to the worker's queue.
 *
 * Ownership: stubs and methods are held by shared pointers (the channel's); they keep plain pointers to the
 * channel and the stub, which outlive them. Audio travels in DataChunk records whose buffer belongs to
 * whoever holds the record last (see DataChunk).
 */
#ifndef OVSLEX_STUB_H
#define OVSLEX_STUB_H

#include <cstdint>
#include <string>

#include "orvedpf/OrvEdpfAsyncEvent.h"

namespace LEX {

class Channel;

/**
 * Linear 16-bit audio in a malloc block. Whoever ends up with the buffer frees it, once: a consumer that
 * frees it calls Free(), which also empties the record it was handed. A copy of the record (a chunk parked
 * in the channel's list) owns the buffer from then on; the original must then be emptied or forgotten.
 */
struct DataChunk {
  uint8_t *data = nullptr;
  uint64_t size = 0;

  bool IsEmpty() const { return size == 0; }
  /** Frees the buffer (if any) and empties the record. */
  void Free();
};

/** A factory of methods for one Lex API version, bound to a channel. */
class StubBase {
 public:
  explicit StubBase(Channel *channel) : channel_(channel) {}
  StubBase(const StubBase &) = delete;
  StubBase &operator=(const StubBase &) = delete;
  virtual ~StubBase() = default;

  /** Prepares the stub after construction; false fails the channel's open. */
  virtual bool CreateStub() = 0;

  Channel *GetChannel() const { return channel_; }

 protected:
  Channel *channel_;  // not owned
};

/**
 * One Lex API call serving a recognition. The defaults below are what a method that does not talk to Lex
 * on that input does: speech chunks are parked in the channel's list, DTMF is stored in the channel's
 * digit string, and no-input or stop cancel the call while a recognition context exists.
 */
class MethodBase {
 public:
  MethodBase(Channel *channel, StubBase *stub) : channel_(channel), stub_(stub) {}
  MethodBase(const MethodBase &) = delete;
  MethodBase &operator=(const MethodBase &) = delete;
  virtual ~MethodBase() = default;

  /** Starts the call for the channel's current request; false fails the RECOGNIZE. */
  virtual bool Invoke() = 0;
  /** The channel has completed the recognition; called only while the context is active. */
  virtual void Clear() = 0;
  /**
   * The detector's no-input or stop. True: the method completes the request later. False: the channel
   * completes it at once with empty results. Default: Cancel() while the context is active, else false.
   */
  virtual bool ProcessNoInput();
  virtual bool ProcessStop();
  /** START-INPUT-TIMERS arrived. Default: nothing, false. */
  virtual bool ProcessStartTimers();
  /** The detector found the start of speech. Default: nothing, false. */
  virtual bool ProcessStartOfSpeechInput();
  /**
   * One speech chunk; |last| for the final one of the input. The method takes the buffer over. Default:
   * a non-empty chunk is parked at the end of the channel's list (which then owns the buffer, and |chunk|
   * is emptied); with |last| the channel's CompleteInput() is called. True.
   */
  virtual bool ProcessSpeechInput(DataChunk &chunk, bool last);
  /** The DTMF input is complete. Default: the channel's digit string becomes |digits|. True. */
  virtual bool ProcessDtmfInput(const std::string &digits, bool flag);
  /** One DTMF digit. Default: appended to the channel's digit string. True. */
  virtual bool ProcessDtmfDigit(char digit);
  virtual const std::string &GetName() const = 0;
  /** Forgets the recognition context. */
  virtual void ClearContext();
  /** Gives up the call in progress; true when the method will still complete the request. */
  virtual bool Cancel() = 0;

  /** Hands |event| (one reference) to the engine's worker; false when it is not running (event dropped). */
  bool PostEvent(OrvEdpf::AsyncEvent *event);

  bool IsContextActive() const { return context_active_; }
  Channel *GetChannel() const { return channel_; }
  StubBase *GetStub() const { return stub_; }

 protected:
  Channel *channel_;  // not owned
  StubBase *stub_;    // not owned
  bool context_active_ = false;
};

}  // namespace LEX

#endif
