#pragma once
// The softphone and the manager that runs the softphones of this location.
//
// Part of the service's contracts (internal/types/types.hpp gathers them all).
#include "internal/types/sip.hpp"
#include "internal/types/webrtc.hpp"

namespace calvox::types {

class Manager {
 public:
  virtual ~Manager() = default;
  // The softphones running here, by user hash.
  virtual std::map<std::string, std::shared_ptr<CalVox>> GetRunningCalVoxs() = 0;
  // The SIP ports of all running softphones.
  virtual std::vector<int64_t> GetUsedSipPorts() = 0;
  // One reconciliation cycle.
  virtual void ManageCalVoxs(const base::Context& ctx) = 0;
  // Stops the user's softphone and reconciles again.
  virtual base::Result<void> RestartCalVox(const base::Context& ctx, const std::string& userHash) = 0;
  // Runs the manager until it stops.
  virtual void Start(const base::Context& ctx) = 0;
  // Stops the manager and all its softphones.
  virtual void Stop(const base::Context& ctx) = 0;
};

// One user's softphone.
class CalVox {
 public:
  virtual ~CalVox() = default;
  virtual base::Result<void> CloseWebRtc(const base::Context& ctx) = 0;
  virtual std::shared_ptr<MediaRouter> CreateBridge(const base::Context& ctx, const std::string& callId) = 0;
  virtual base::Result<void> Dial(const base::Context& ctx, const std::string& number) = 0;
  virtual base::Result<std::string> FinishTransfer(const base::Context& ctx) = 0;
  virtual std::shared_ptr<SipCall> GetActiveCall() = 0;
  virtual std::shared_ptr<MediaRouter> GetBridge(const std::string& callId) = 0;
  virtual std::shared_ptr<SipCall> GetCall(const std::string& callId) = 0;
  // The named call, or the active call when the id is empty.
  virtual std::shared_ptr<SipCall> GetCallOrActive(const std::string& callId) = 0;
  virtual std::shared_ptr<const SipConfig> GetConfig() = 0;
  virtual std::shared_ptr<SipStack> GetSipStack() = 0;
  virtual std::shared_ptr<SipCall> GetTransferCall() = 0;
  virtual std::shared_ptr<WebRtc> GetWebRtc() = 0;
  virtual void OnCallStateChange(CallCallback cb) = 0;
  virtual base::Result<void> Restart(const base::Context& ctx) = 0;
  virtual void SetWebRtc(std::shared_ptr<WebRtc> webrtc) = 0;
  virtual base::Result<void> Start(const base::Context& ctx, const std::vector<int64_t>& excludedSipPorts) = 0;
  // Start for callers that hold no thread while the PBX answers: done gets
  // Start's outcome once. By default Start runs on the calling task.
  virtual void StartThen(const base::Context& ctx, const std::vector<int64_t>& excludedSipPorts,
                         std::function<void(base::Result<void>)> done) {
    done(Start(ctx, excludedSipPorts));
  }
  virtual base::Result<std::string> StartTransfer(const base::Context& ctx, const std::string& number) = 0;
  virtual void Stop(const base::Context& ctx) = 0;
  // Stop for callers that hold no thread while the PBX answers the
  // unregistration: done runs once the softphone has stopped. By default
  // Stop runs on the calling task.
  virtual void StopThen(const base::Context& ctx, std::function<void()> done) {
    Stop(ctx);
    done();
  }
  virtual void WebRtcStateChanged(const base::Context& ctx, const std::string& state) = 0;
};

}  // namespace calvox::types
