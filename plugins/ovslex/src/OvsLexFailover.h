/*
 * Regional failover of Lex conversations: a circuit breaker per region shared by every channel of the
 * engine, and the Lex clients of the secondary regions.
 *
 * A conversation whose opening fails in one region before Lex has answered anything is opened again in the
 * other region by the same recognition (StartConversationMethod); the breaker decides which region a new
 * conversation tries first. A result timeout or a lost connection under a conversation opened before counts
 * as a failure of its region too. After |threshold| consecutive failures a region is open: new conversations
 * go to the other region first. Once |cooldown| has passed, one conversation at a time probes it again; the
 * first probe that gets an answer from Lex closes it, a probe that fails starts the cool-down again.
 *
 * Threads: everything runs on the engine's worker, except Destroy(), which runs on the host thread after
 * the worker has ended (as LexProfileManager::Destroy does). No locks.
 */
#ifndef OVSLEX_FAILOVER_H
#define OVSLEX_FAILOVER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "OvsLexProfile.h"
#include "OvsLexSettings.h"

namespace LEX {

class RegionBreaker {
 public:
  /** Milliseconds on a monotonic clock. */
  typedef std::function<int64_t()> Clock;

  enum class Verdict {
    kUse,    // healthy: conversations go there first
    kProbe,  // open, cool-down over, no probe running: one conversation may try it first
    kAvoid,  // open: conversations go elsewhere first
  };

  explicit RegionBreaker(Clock clock = Clock());

  /** |threshold| 0 never opens a region. */
  void Configure(int64_t threshold, int64_t cooldown_ms);
  int64_t GetThreshold() const { return threshold_; }
  int64_t GetCooldown() const { return cooldown_ms_; }

  /** What a new conversation should do with |region| now; changes nothing. */
  Verdict Check(const std::string &region) const;
  /** The conversation about to open in |region| after Check gave kProbe is its probe. */
  void BeginProbe(const std::string &region);
  /**
   * Lex answered a conversation of |region|. True when that closed the region (logged at WARNING): new
   * conversations go there first again.
   */
  bool OnSuccess(const std::string &region);
  /**
   * Lex answered a conversation of |region| that had been opened before: the failures counted so far are no
   * longer consecutive. An open region stays open: only its probe takes it back.
   */
  void OnAnswer(const std::string &region);
  /**
   * A conversation of |region| failed for |reason|: before Lex answered, or later by a result timeout or a
   * connection that stopped answering. True when that opened the region
   * (logged at WARNING with the reason): new conversations go elsewhere first.
   */
  bool OnFailure(const std::string &region, const std::string &reason);
  /** A probe of |region| ended without telling either way (no input, a stop, a closed channel). */
  void ReleaseProbe(const std::string &region);

  bool IsOpen(const std::string &region) const;
  int64_t ConsecutiveFailures(const std::string &region) const;

 private:
  struct State {
    int64_t failures = 0;  // consecutive
    bool open = false;
    bool probing = false;
    int64_t opened_at = 0;  // start of the current cool-down
  };

  int64_t Now() const;

  Clock clock_;
  int64_t threshold_ = 3;
  int64_t cooldown_ms_ = 30000;
  std::map<std::string, State> regions_;
};

/** The breaker and the secondary regions' Lex clients of one engine. */
class RegionFailover {
 public:
  explicit RegionFailover(RegionBreaker::Clock clock = RegionBreaker::Clock()) : breaker_(std::move(clock)) {}
  RegionFailover(const RegionFailover &) = delete;
  RegionFailover &operator=(const RegionFailover &) = delete;

  RegionBreaker &GetBreaker() { return breaker_; }

  /**
   * |primary| with its region and endpoint override replaced by the secondary's; false when |primary|
   * names no secondary region.
   */
  static bool SecondaryDescriptor(const ProfileDescriptor &primary, ProfileDescriptor &secondary);
  /**
   * The client of |descriptor| (the secondary region's), made on first use without waiting for its
   * credentials. NULL when no profile can be made.
   */
  OrvLexClient *GetClient(const ProfileDescriptor &descriptor);
  /** The breaker's name of the region a client signs for and sends to. */
  static std::string RegionKey(const OrvLexClient &client);

  /** Host thread, after the worker has ended: deletes the clients. */
  void Destroy();

 private:
  RegionBreaker breaker_;
  // Keyed by credentials, region and endpoint, like the engine's; made for requests, on the worker.
  std::unique_ptr<LexProfileManager> clients_;
};

}  // namespace LEX

#endif
