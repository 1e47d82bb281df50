// In-memory virtual link: the camera side injects frames that reach the engine
// on the injecting thread; the engine's frames reach the camera-side receiver.
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "path_counters.h"
#include "vexa/tarvod/packet_path.h"

namespace vexa::tarvod {

namespace {

class LinkImpl;

// Forwards every call to its link. Paths made by CreatePath share one link, and that link holds a
// single sink, so only one path can be open at a time.
class VirtualPath : public PacketPath {
 public:
  explicit VirtualPath(std::shared_ptr<LinkImpl> link) : link_(std::move(link)) {}
  ~VirtualPath() override { Close(); }
  const char* Kind() const override { return "virtual"; }
  bool Open(FrameSink* sink, std::string* error) override;
  void Close() override;
  bool Send(const uint8_t* frame, uint32_t length) override;
  void SetStreamEndpoints(const std::vector<StreamEndpoint>& endpoints) override;
  PathStats Stats() const override;

 private:
  std::shared_ptr<LinkImpl> link_;
};

class LinkImpl : public VirtualLink, public std::enable_shared_from_this<LinkImpl> {
 public:
  // shared_from_this needs the link to be owned by a shared_ptr, which Create provides.
  std::unique_ptr<PacketPath> CreatePath() override { return std::make_unique<VirtualPath>(shared_from_this()); }

  // The shared lock lets several threads inject at once, while Close's exclusive lock waits for
  // them. A frame that Deliver does not accept goes to the upper receiver, and Inject then returns
  // false.
  bool Inject(const uint8_t* frame, uint32_t length) override {
    std::shared_lock lk(pathLock_);
    if (!sink_) return false;
    if (counters_.Deliver(sink_, frame, length)) return true;
    Receiver up;
    {
      std::lock_guard rl(receiverLock_);
      // The receiver is copied under the lock and called outside it, so a receiver that sets a
      // receiver itself does not deadlock.
      up = upper_;
    }
    if (up) up(frame, length);
    return false;
  }

  void SetCameraReceiver(Receiver r) override {
    std::lock_guard rl(receiverLock_);
    camera_ = std::move(r);
  }
  void SetUpperReceiver(Receiver r) override {
    std::lock_guard rl(receiverLock_);
    upper_ = std::move(r);
  }
  std::vector<StreamEndpoint> Endpoints() const override {
    std::lock_guard rl(receiverLock_);
    return endpoints_;
  }
  bool IsOpen() const override {
    std::shared_lock lk(pathLock_);
    return sink_ != nullptr;
  }

  bool Open(FrameSink* sink, std::string* error) {
    std::unique_lock lk(pathLock_);
    if (sink_) {
      if (error) *error = "virtual link already bound";
      return false;
    }
    sink_ = sink;
    return true;
  }
  void Close() {
    std::unique_lock lk(pathLock_);  // waits for injections in progress
    sink_ = nullptr;
  }
  // pathLock_ is not taken, so frames reach the camera even while no path is open. The send counts
  // as successful even when no camera receiver is set.
  bool Send(const uint8_t* frame, uint32_t length) {
    Receiver cam;
    {
      std::lock_guard rl(receiverLock_);
      cam = camera_;
    }
    if (cam) cam(frame, length);
    return counters_.Sent(true);
  }
  // The endpoints are only stored for Endpoints(). Inject does not filter by them.
  void SetEndpoints(const std::vector<StreamEndpoint>& e) {
    std::lock_guard rl(receiverLock_);
    endpoints_ = e;
  }
  PathStats Stats() const { return counters_.Snapshot(); }

 private:
  mutable std::shared_mutex pathLock_;
  // Guarded by pathLock_. The receivers and endpoints are guarded by receiverLock_.
  FrameSink* sink_ = nullptr;
  mutable std::mutex receiverLock_;
  Receiver camera_, upper_;
  std::vector<StreamEndpoint> endpoints_;
  PathCounters counters_;
};

bool VirtualPath::Open(FrameSink* sink, std::string* error) { return link_->Open(sink, error); }
void VirtualPath::Close() { link_->Close(); }
bool VirtualPath::Send(const uint8_t* frame, uint32_t length) { return link_->Send(frame, length); }
void VirtualPath::SetStreamEndpoints(const std::vector<StreamEndpoint>& e) { link_->SetEndpoints(e); }
PathStats VirtualPath::Stats() const { return link_->Stats(); }

}  // namespace

std::shared_ptr<VirtualLink> VirtualLink::Create() { return std::make_shared<LinkImpl>(); }

}  // namespace vexa::tarvod
