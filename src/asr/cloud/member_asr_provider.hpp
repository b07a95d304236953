// The registry entry "dovize_member": live sessions for dictation and the
// speed test, and the batch run for finished recordings (the batch road and
// the history's retry).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "asr/cloud/member_asr.hpp"
#include "asr/cloud/registry.hpp"

namespace dovize::asr::cloud {

class MemberAsrProvider : public CloudAsrProvider {
 public:
  explicit MemberAsrProvider(member::MemberAsrOptions options = {});
  Task<Result<std::unique_ptr<StreamingAsrSession>>> connect(LiveConnectRequest request) override;
  // Runs the batch run on the recognisers' own runtime and waits for it (the
  // front calls it on its blocking pool).
  Result<std::string> recognise_recorded(const RecordedAudioRequest& request) override;
  Task<Result<uint64_t>> send_recorded_audio_paced(StreamingAsrSession& session, std::span<const int16_t> samples,
                                                   uint32_t sample_rate) override;

 private:
  member::MemberAsrOptions options_;
};

// The correction context the front prepares ("revision", "organize_level",
// the context texts) as the record the socket's configuration carries.
std::optional<member::MemberCorrectionContext> member_context_from_front(
    const std::optional<nlohmann::ordered_json>& context);

// Adds the entry unless one of its key is there.
void register_member_asr_provider(CloudAsrRegistry& registry, member::MemberAsrOptions options = {});

}  // namespace dovize::asr::cloud
