/*
 * Keeps a failure record per region, turns it into advice on where a new conversation should go
 * first, and makes the other region's Lex clients on demand. A caller asks Check, announces a
 * probe with BeginProbe when told kProbe, and later reports how the conversation went, which
 * resets, opens or closes the record. Records appear with the first failure or probe, so a region
 * without one counts as healthy.
 */
#include "OvsLexFailover.h"

#include <chrono>

#include "OvsLexUtil.h"
#include "orvaneserver/apt_log.h"

namespace LEX {

RegionBreaker::RegionBreaker(Clock clock) : clock_(std::move(clock)) {}

int64_t RegionBreaker::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RegionBreaker::Configure(int64_t threshold, int64_t cooldown_ms) {
  threshold_ = threshold < 0 ? 0 : threshold;
  cooldown_ms_ = cooldown_ms < 0 ? 0 : cooldown_ms;
}

RegionBreaker::Verdict RegionBreaker::Check(const std::string &region) const {
  auto it = regions_.find(region);
  if (it == regions_.end() || !it->second.open) return Verdict::kUse;
  const State &state = it->second;
  // With a cool-down of 30000 ms, a region opened at 1000 gives kAvoid at 30999 and kProbe from
  // 31000 on. A running probe keeps others away however long it takes, so its end must be
  // reported.
  if (state.probing || Now() - state.opened_at < cooldown_ms_) return Verdict::kAvoid;
  return Verdict::kProbe;
}

void RegionBreaker::BeginProbe(const std::string &region) {
  State &state = regions_[region];
  if (!state.open || state.probing) return;
  state.probing = true;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_NOTICE, "Probe Region [%s] with One Conversation",
          region.c_str());
}

bool RegionBreaker::OnSuccess(const std::string &region) {
  auto it = regions_.find(region);
  if (it == regions_.end()) return false;
  State &state = it->second;
  state.failures = 0;
  if (!state.open) return false;
  state.open = false;
  state.probing = false;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
          "Region [%s] Taken Back: Lex answered a conversation there; new conversations go there first",
          region.c_str());
  return true;
}

void RegionBreaker::OnAnswer(const std::string &region) {
  auto it = regions_.find(region);
  if (it != regions_.end() && !it->second.open) it->second.failures = 0;
}

bool RegionBreaker::OnFailure(const std::string &region, const std::string &reason) {
  State &state = regions_[region];
  if (state.open) {
    // A failed probe, or a conversation that started before the region opened: a new cool-down either way.
    if (state.probing) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_NOTICE, "Probe of Region [%s] Failed (%s)", region.c_str(),
              reason.c_str());
    }
    // The failure count stands still while the region is open; OnSuccess clears it.
    state.probing = false;
    state.opened_at = Now();
    return false;
  }
  ++state.failures;
  // With a threshold of 3, two failures in a row return false and the third opens the region. A
  // threshold of 0 still counts but goes no further.
  if (threshold_ <= 0 || state.failures < threshold_) return false;
  state.open = true;
  state.probing = false;
  state.opened_at = Now();
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
          "Region [%s] Unavailable after %lld Consecutive Failures (last: %s); new conversations go to the "
          "other region first, probe in %lld ms",
          region.c_str(), static_cast<long long>(state.failures), reason.c_str(),
          static_cast<long long>(cooldown_ms_));
  return true;
}

void RegionBreaker::ReleaseProbe(const std::string &region) {
  auto it = regions_.find(region);
  // opened_at stays as it is, so the cool-down is still over and the next Check offers the probe
  // again at once.
  if (it != regions_.end()) it->second.probing = false;
}

bool RegionBreaker::IsOpen(const std::string &region) const {
  auto it = regions_.find(region);
  return it != regions_.end() && it->second.open;
}

int64_t RegionBreaker::ConsecutiveFailures(const std::string &region) const {
  auto it = regions_.find(region);
  return it == regions_.end() ? 0 : it->second.failures;
}

// ---- RegionFailover ----

bool RegionFailover::SecondaryDescriptor(const ProfileDescriptor &primary, ProfileDescriptor &secondary) {
  if (primary.secondary_region.empty()) return false;
  secondary = primary;
  secondary.region = primary.secondary_region;
  secondary.endpoint_override = primary.secondary_endpoint_override;
  // Cleared so that the copy names no further region: passing it in as |primary| gives false.
  secondary.secondary_region.clear();
  secondary.secondary_endpoint_override.clear();
  return true;
}

OrvLexClient *RegionFailover::GetClient(const ProfileDescriptor &descriptor) {
  if (!clients_) {
    clients_ = std::make_unique<LexProfileManager>();
    clients_->SetCredentialsWaitMs(0);  // made for a request, on the worker: never wait there
  }
  // Looked up first, so later requests share the client; it stays owned by the manager.
  if (OrvLexClient *client = clients_->GetLexClient(descriptor)) return client;
  LexProfile *profile = clients_->CreateProfile(descriptor);
  return profile ? profile->GetClient() : nullptr;
}

std::string RegionFailover::RegionKey(const OrvLexClient &client) {
  // The URI is part of the key, so two endpoints of one region fail and recover separately.
  return client.GetConfiguration().region + " " + client.GetUri();
}

void RegionFailover::Destroy() {
  if (clients_) clients_->Destroy();
  clients_.reset();
}

}  // namespace LEX
