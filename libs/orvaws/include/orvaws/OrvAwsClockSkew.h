/*
 * Correcting the signing time when the host clock is off.
 *
 * A SigV4 signature is refused when its time is more than five minutes from the service's. After
 * such a refusal the caller hands the answer's Date header to UpdateClockSkew, which keeps the
 * difference to the host clock; every signer that uses SkewCorrectedClockMs (the STS client, the
 * Lex client's event-stream signer) then signs with host time plus that offset, as the AWS SDKs
 * do. The offset is process-wide (there is one host clock) and read and written atomically, so any
 * thread may sign or update.
 */
#ifndef ORVAWS_CLOCK_SKEW_H
#define ORVAWS_CLOCK_SKEW_H

#include <cstdint>
#include <string>

#include "orvaws/OrvAwsSigv4.h"

namespace OrvAws {

/** Differences up to this are left alone: the service accepts them. */
constexpr int64_t kClockSkewToleranceMs = 4LL * 60 * 1000;

/** An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") to ms since the epoch; false if malformed. */
bool ParseHttpDate(const std::string &text, int64_t &epochMs);

/** Whether an error code is one the services give for a signature time out of range. */
bool IsClockSkewError(const std::string &errorCode);

/** The offset signers add to the host clock (0 until a skew was seen). */
int64_t ClockSkewMs();
void SetClockSkewMs(int64_t offsetMs);

/**
 * From a server's Date header, read at hostNowMs: when it differs from host time by more than the
 * tolerance, the offset becomes that difference, else 0. True when the offset changed, so a retry
 * may succeed; false for a missing or malformed date.
 */
bool UpdateClockSkew(const std::string &serverDate, int64_t hostNowMs = SystemClockMs());

/** Host time plus the offset: the Clock for signers. */
int64_t SkewCorrectedClockMs();

}  // namespace OrvAws

#endif
